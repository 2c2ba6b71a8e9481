#pragma once

#include <QImage>
#include <QObject>
#include <QSizeF>
#include <memory>
#include <optional>
#include <string>

#include "App/ClassicStreamsPort.h"
#include "Device/ConnectionState.h"
#include "Shared/AccessibilityElement.h"
#include "Shared/DisplayMode.h"
#include "Shared/VelmoraVideoSourceKind.h"

namespace velmora {

class KeyboardExtSocket;
class NotificationCenter;
class RunningSources;
class VideoSource;
class WDAClient;
class WDAInputSocket;

// The one state object the whole application shares: the connection, the
// picture and the active video source. Main thread only. Every setter
// announces a change through the property's signal when the value changed.
class AppState : public QObject {
  Q_OBJECT

 public:
  explicit AppState(NotificationCenter& center, QObject* parent = nullptr);
  explicit AppState(QObject* parent = nullptr);  // the default notification centre

  const ConnectionState& connectionState() const { return connectionState_; }
  void setConnectionState(ConnectionState value);
  DisplayMode displayMode() const { return displayMode_; }
  void setDisplayMode(DisplayMode value);
  QSizeF phoneScreenSize() const { return phoneScreenSize_; }
  void setPhoneScreenSize(QSizeF value);
  const std::optional<QImage>& lastScreenshot() const { return lastScreenshot_; }
  void setLastScreenshot(std::optional<QImage> value);
  // The phone's accessibility tree, stored by the classic mirror view.
  const std::optional<AccessibilityElement>& accessibilityTree() const { return accessibilityTree_; }
  void setAccessibilityTree(std::optional<AccessibilityElement> value);
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  void setErrorMessage(std::optional<std::string> value);
  bool isReconnecting() const { return isReconnecting_; }
  void setIsReconnecting(bool value);
  const std::optional<std::string>& reconnectBanner() const { return reconnectBanner_; }
  void setReconnectBanner(std::optional<std::string> value);
  bool inputWSConnected() const { return inputWSConnected_; }
  void setInputWSConnected(bool value);
  bool keyboardExtConnected() const { return keyboardExtConnected_; }
  void setKeyboardExtConnected(bool value);
  const std::optional<std::string>& macWiFiIP() const { return macWiFiIP_; }
  void setMacWiFiIP(std::optional<std::string> value);
  VelmoraVideoSourceKind activeVideoSource() const { return activeVideoSource_; }
  void setActiveVideoSource(VelmoraVideoSourceKind value);
  const std::optional<std::string>& lastVideoFallbackReason() const { return lastVideoFallbackReason_; }
  void setLastVideoFallbackReason(std::optional<std::string> value);
  // The source whose picture is shown, compared by identity; released, not stopped, by disconnect().
  VideoSource* activeSource() const { return activeSource_.get(); }
  void setActiveSource(std::shared_ptr<VideoSource> value);
  // The managers a mode keeps running beside the active source, compared by
  // identity: the menu-bar preview and the diagnostics read them through
  // their own ports.
  const std::shared_ptr<const RunningSources>& runningSources() const { return runningSources_; }
  void setRunningSources(std::shared_ptr<const RunningSources> value);
  // The Easy page's privacy blur switch, so that other views of the picture blur it too.
  bool mirrorPrivacyBlurEnabled() const { return mirrorPrivacyBlurEnabled_; }
  void setMirrorPrivacyBlurEnabled(bool value);
  // The classic path's streams: the classic libraries install them on first
  // use (App/Classic/ClassicStreams) and announce their own changes.
  ClassicStreamsPort* classicStreams() const { return classicStreams_.get(); }
  void adoptClassicStreams(std::unique_ptr<ClassicStreamsPort> streams) { classicStreams_ = std::move(streams); }
  // Plain references, not announced.
  std::shared_ptr<WDAClient> wdaClient;
  const std::shared_ptr<WDAInputSocket>& inputSocket() const { return inputSocket_; }
  void setInputSocket(std::shared_ptr<WDAInputSocket> value);
  const std::shared_ptr<KeyboardExtSocket>& keyboardExtSocket() const { return keyboardExtSocket_; }
  void setKeyboardExtSocket(std::shared_ptr<KeyboardExtSocket> value);

  // Stops and drops every video source and socket, resets the published
  // connection state and posts "velmoraMirroringDidDisconnect"; observers of
  // that notification have run when it returns.
  void disconnect();

 signals:
  void connectionStateChanged();
  void displayModeChanged();
  void phoneScreenSizeChanged();
  void lastScreenshotChanged();
  void accessibilityTreeChanged();
  void errorMessageChanged();
  void isReconnectingChanged();
  void reconnectBannerChanged();
  void inputWSConnectedChanged();
  void keyboardExtConnectedChanged();
  void macWiFiIPChanged();
  void activeVideoSourceChanged();
  void lastVideoFallbackReasonChanged();
  void activeSourceChanged();
  void runningSourcesChanged();
  void mirrorPrivacyBlurEnabledChanged();

 private:
  NotificationCenter& center_;
  ConnectionState connectionState_ = ConnectionState::disconnected();
  DisplayMode displayMode_ = DisplayMode::automatic;
  QSizeF phoneScreenSize_{390, 844};
  std::optional<QImage> lastScreenshot_;
  std::optional<AccessibilityElement> accessibilityTree_;
  std::optional<std::string> errorMessage_;
  bool isReconnecting_ = false;
  std::optional<std::string> reconnectBanner_;
  bool inputWSConnected_ = false;
  bool keyboardExtConnected_ = false;
  std::optional<std::string> macWiFiIP_;
  VelmoraVideoSourceKind activeVideoSource_ = VelmoraVideoSourceKind::none;
  std::optional<std::string> lastVideoFallbackReason_;
  std::shared_ptr<VideoSource> activeSource_;
  std::shared_ptr<const RunningSources> runningSources_;
  bool mirrorPrivacyBlurEnabled_ = false;
  std::unique_ptr<ClassicStreamsPort> classicStreams_;
  std::shared_ptr<WDAInputSocket> inputSocket_;
  std::shared_ptr<KeyboardExtSocket> keyboardExtSocket_;

  // disconnect()'s steps for the classic path's sockets. Their types are in
  // the classic libraries, which velmora does not link; the setters that
  // store them (App/Classic/AppStateClassic.cpp) set these.
  struct ClassicSteps {
    void (*closeInputSocket)(AppState&);
    void (*closeKeyboardExtSocket)(AppState&);
  };
  static const ClassicSteps classicSteps;
  const ClassicSteps* classicSteps_ = nullptr;
  template <typename T>
  void assignClassic(std::shared_ptr<T>& field, std::shared_ptr<T> value);
};

}  // namespace velmora
