#pragma once

#include <QPointF>
#include <QSizeF>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "App/Easy/EasyToolbarCommandContext.h"
#include "App/EasyToolbarCommand.h"

class QWindow;

namespace velmora {

class EasyAgentEndpointPort;
class EasyAutomationRecorderPort;
class EasyAutomationReplayPort;
struct EasyAutomationReplaySessionSummary;

// Which of its window controls the host window allows.
struct EasyFloatingToolbarNativeWindowControlState {
  bool canClose = false;
  bool canMiniaturize = false;
  bool canZoom = false;
  bool operator==(const EasyFloatingToolbarNativeWindowControlState&) const = default;
};

// One mouse event of a toolbar drag, in global screen coordinates.
struct EasyToolbarDragEvent {
  QPointF globalPosition;
  long eventNumber = 0;
};

// The command toolbar's content: the row, its background and its drag surface.
struct EasyFloatingToolbarPanelContentValue {
  using DragAction = std::function<void(const EasyToolbarDragEvent&)>;
  std::vector<EasyToolbarCommand> visibleCommands;
  std::vector<EasyToolbarCommand> overflowCommands;
  // The HID controller, rotation, bindings and callbacks the row's commands run with.
  EasyToolbarCommandContext commands;
  std::string backgroundStyle = "solid";
  EasyFloatingToolbarNativeWindowControlState windowControlState;
  std::function<void()> closeHostWindow, miniaturizeHostWindow, zoomHostWindow;
  bool allowsHostWindowDragging = true;
  DragAction beginHostWindowDrag, updateHostWindowDrag, endHostWindowDrag;

  // "solid", "glass" or "minimal"; anything else reads as "solid".
  std::string sanitizedBackgroundStyle() const;
};

// The automation toolbar's content; the three objects are observed.
struct EasyAutomationToolbarValue {
  std::shared_ptr<EasyAutomationRecorderPort> recorder;
  std::shared_ptr<EasyAutomationReplayPort> replayEngine;
  std::shared_ptr<EasyAgentEndpointPort> agentEndpointServer;
  bool hasFrame = false;
  bool agentEndpointEnabled = false;
  std::function<void()> toggleRecording, refreshSessions, stopReplay, toggleAgentEndpoint, copyAgentAccessToken;
  std::function<void(const EasyAutomationReplaySessionSummary&, bool loop)> playSession;
};

using EasyToolbarRootView = std::variant<EasyFloatingToolbarPanelContentValue, EasyAutomationToolbarValue>;

// What the Easy page asks of one floating toolbar panel controller.
class EasyFloatingToolbarPanelPort {
 public:
  virtual ~EasyFloatingToolbarPanelPort() = default;
  virtual void attachHostWindow(QWindow* window, const std::string& reason) = 0;
  virtual void update(bool isVisible, bool toolbarAlwaysVisiblePreference, bool alwaysOnTop, const std::string& anchor,
                      bool allowsDragging, const std::string& layoutLog, EasyToolbarRootView rootView,
                      QSizeF contentSize, const std::string& reason) = 0;
  virtual void setDesiredVisible(bool visible) = 0;
  virtual void orderOut(const std::string& reason) = 0;
  virtual EasyFloatingToolbarNativeWindowControlState windowControlState(const std::string& reason) = 0;
  virtual void performHostWindowClose(const std::string& reason) = 0;
  virtual void performHostWindowMiniaturize(const std::string& reason) = 0;
  virtual void performHostWindowZoom(const std::string& reason) = 0;
  virtual void beginHostWindowDrag(const EasyToolbarDragEvent& event, const std::string& reason) = 0;
  virtual void updateHostWindowDrag(const EasyToolbarDragEvent& event, const std::string& reason) = 0;
  virtual void endHostWindowDrag(const EasyToolbarDragEvent& event, const std::string& reason) = 0;
};

}  // namespace velmora
