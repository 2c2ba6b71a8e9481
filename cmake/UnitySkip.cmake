# Sources, relative to the project root, that compile alone rather than in a
# batch because a file-local name of theirs is also defined by another source
# of the same target. Where the two differ in parameters or namespace, one
# batch would compile and quietly call the other's, so those stay out too,
# whichever batch they fall in today.
set(VELMORA_UNITY_SKIP
  src/Agent/EasyAgentEndpointServer.cpp
  src/AirPlay/AirPlayGStreamerAACELDDecoderSupport.cpp
  src/AirPlay/AirPlayStreamCipher.cpp
  src/App/Easy/EasyVideoSourceCoordinator.cpp
  src/Automation/EasyAutomationReplayManifest.cpp
  src/Bluetooth/BluetoothHIDPanelController.cpp
  src/Bluetooth/BluetoothHIDPanelControllerInput.cpp
  src/Bluetooth/HIDPointerReportWriter.cpp
  src/Bluetooth/MouseEventDispatcher.cpp
  src/Bluetooth/HIDInputSurface.cpp
  src/Bluetooth/BluetoothHIDPreparation.cpp
  src/Bluetooth/BluetoothSavedDevice.cpp
  src/Bluetooth/MousePassthrough.cpp
  src/Device/DeviceManager.cpp
  src/Device/IOSScreenCaptureDeviceMonitor.cpp
  src/Device/SigningTeamDetector.cpp
  src/Device/USBTunnel.cpp
  src/Device/WDALauncher.cpp
  src/Device/WDALauncherBuildOutput.cpp
  src/Display/MJPEGStreamManager.cpp
  src/Display/ScreenshotStreamManager.cpp
  src/Onboarding/InteractiveTutorialSelectorSequence.cpp
  src/Onboarding/VelmoraSetupTutorialModel.cpp
  src/Utilities/FrameDropDiagnostics.cpp
  src/Views/Chrome/VelmoraWindowAccessor.cpp
  src/Views/Classic/AutoLaunchProgressView.cpp
  src/Views/Classic/DevicePickerView.cpp
  src/Views/Diagnostics/DiagnosticsView.cpp
  src/Views/Easy/EasyFloatingToolbarPanelContent.cpp
  src/Views/Easy/EasyVideoSourceCard.cpp
  src/Views/Easy/EasyWaitingView.cpp
  src/Views/Home/VelmoraHomeView.cpp
  src/Views/MenuBar/MenuBarPreviewSnapshot.cpp
  src/Views/Settings/SettingsChangeObservers.cpp
  src/Views/Settings/SettingsDetailHeader.cpp
  src/Views/Setup/VelmoraInternalVideoPlayerView.cpp
  src/Views/Setup/VelmoraSetupTutorialWindowController.cpp
  src/Views/Tutorial/InteractiveTutorialSystemInstructionView.cpp
  src/Views/Tutorial/TutorialLoopingVideoPlayer.cpp
  tests/AirPlay/AirPlayAudioSinkServerTest.cpp
  tests/AirPlay/AirPlayControlServerTest.cpp
  tests/AirPlay/AirPlayMirrorPacketTest.cpp
  tests/AirPlay/AirPlayPairingSessionTest.cpp
  tests/AirPlay/AirPlayReceiverToolTest.cpp
  tests/AirPlay/AirPlayScreenStreamManagerTest.cpp
  tests/AirPlay/AirPlayTimingServerTest.cpp
  tests/App/ConnectionMonitorTest.cpp
  tests/Bluetooth/BluetoothHIDMouseTest.cpp
  tests/Bluetooth/BluetoothRuntimeTest.cpp
  tests/Device/DeviceDetectorTest.cpp
  tests/Device/USBTunnelTest.cpp
  tests/Display/IOSScreenCaptureManagerTest.cpp
  tests/Display/MJPEGStreamManagerTest.cpp
  tests/Display/ScreenshotStreamManagerTest.cpp
  tests/Views/Classic/ClassicMainWindowTest.cpp
  tests/Views/Classic/ClassicMirrorDesktopTest.cpp
  tests/Views/Classic/ClassicMirrorViewTest.cpp
  tests/Views/Classic/ClassicWindowDesktopTest.cpp
  tests/Views/Easy/EasyModeDesktopTest.cpp
  tests/Views/Easy/EasyPhoneSurfaceGeometryTest.cpp
  tests/Views/Easy/EasyPictureFitDesktopTest.cpp
  tests/Views/Easy/EasyPlacementDesktopTest.cpp
  tests/Views/Easy/EasyVideoFrameLayerViewTest.cpp
  tests/Views/FocusLookTest.cpp
  tests/Views/MenuBarPopoverTest.cpp
  tests/Views/WindowRootTest.cpp
  tests/WDA/WDAInputSocketTest.cpp
  # The clang fuzzers compile it again and link the library beside it, so
  # it stays an archive member of its own that the linker can leave out.
  src/Platform/Core/Bytes.cpp
)
