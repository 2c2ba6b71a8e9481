#pragma once

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QWidget>
#include <QWindow>
#include <optional>
#include <string>

#include "App/Easy/EasyFloatingToolbarPanelPort.h"
#include "Platform/Queues/NotificationCenter.h"

namespace velmora {

// Keeps one frameless toolbar panel centred above or below the Easy window
// (the host) and following it: moves, resizes, screen changes, minimise and
// restore, the sizing controller's own frames and the host's close. The
// panel is a tool window transient for the host, so that the window manager
// stacks it just above; it is never a child and moves only when this moves
// it. A press anywhere in it raises the host and activates Velmora; the
// command toolbar's drag surface moves the host through it. Main thread only.
class EasyFloatingToolbarPanelController : public QObject, public EasyFloatingToolbarPanelPort {
  Q_OBJECT

 public:
  static constexpr QSizeF fallbackContentSize{284, 44};
  static constexpr double minimumContentDimension = 44;
  // How long a restored host is left to the window manager before its panel returns.
  static constexpr int restoreSettleDelay = 200;

  explicit EasyFloatingToolbarPanelController(std::string panelTitle, QObject* parent = nullptr);
  ~EasyFloatingToolbarPanelController() override;

  void attachHostWindow(QWindow* window, const std::string& reason) override;
  void update(bool isVisible, bool toolbarAlwaysVisiblePreference, bool alwaysOnTop, const std::string& anchor,
              bool allowsDragging, const std::string& layoutLog, EasyToolbarRootView rootView, QSizeF contentSize,
              const std::string& reason) override;
  void setDesiredVisible(bool visible) override { desiredVisible_ = visible; }
  // Tab past the host's last control enters this panel's buttons, then the
  // follower's while it shows, and Tab past the last of them returns to the
  // host; Shift+Tab goes round the other way (one such panel per host).
  void setTakesKeyboardTurn(bool takes) { takesKeyboardTurn_ = takes; }
  void setKeyboardTurnFollower(EasyFloatingToolbarPanelController* follower);
  void orderOut(const std::string& reason) override;
  EasyFloatingToolbarNativeWindowControlState windowControlState(const std::string& reason) override;
  void performHostWindowClose(const std::string& reason) override;
  void performHostWindowMiniaturize(const std::string& reason) override;
  void performHostWindowZoom(const std::string& reason) override;
  void beginHostWindowDrag(const EasyToolbarDragEvent& event, const std::string& reason) override;
  void updateHostWindowDrag(const EasyToolbarDragEvent& event, const std::string& reason) override;
  void endHostWindowDrag(const EasyToolbarDragEvent& event, const std::string& reason) override;

  QWidget* panel() const { return panel_; }
  QWidget* content() const { return content_; }
  QWindow* hostWindow() const { return hostWindow_; }
  bool desiredVisible() const { return desiredVisible_; }
  const std::string& currentAnchor() const { return currentAnchor_; }
  bool currentAlwaysOnTop() const { return currentAlwaysOnTop_; }
  QSizeF lastContentSize() const { return lastContentSize_; }
  void positionVisiblePanel(const std::string& reason);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct HostWindowDragSession {
    std::int64_t hostWindowNumber = -1;
    QPointF startMouseLocation;
    QRectF startHostFrame;
    QRectF startPanelFrame;
  };

  QWidget* makePanel();
  void position(const std::string& anchor, const std::string& reason);
  void orderPanelAboveHost(const std::string& reason);
  void updateContentSize(QSizeF size, const std::string& reason);
  void configurePanelLevel(bool alwaysOnTop, const std::string& reason);
  void updateRootView(EasyToolbarRootView rootView, const std::string& reason);
  void installHostWindowObservers(const std::string& reason);
  void removeHostWindowObservers(const std::string& reason);
  void scheduleDeferredPosition(const std::string& reason);
  QWidget* hostWindowForControlAction(const std::string& action, const std::string& reason);
  void promoteHostWindowForToolbarInteraction(int eventType, const std::string& reason);
  void hostStateChanged(Qt::WindowState state);
  void showAfterDeminiaturize();
  void panelClosedByUser();
  void moveHost(const QPointF& mouse);
  bool hostMinimized() const;
  QRectF hostFrame() const;
  std::int64_t hostNumber() const;
  QWidget* hostWidget() const;
  bool panelVisible() const { return panel_ && panel_->isVisible(); }
  bool passKeyboardTurn(QWidget* to, bool backward);
  // From the end of the host (0), this panel (1) or the follower's (2).
  bool passKeyboardTurnOn(int from, bool backward);
  QWidget* panelEndStop(bool last) const;
  bool panelHasNextStop(bool backward) const;
  bool panelTakesTurn() const { return panelVisible() && panelEndStop(false); }

  std::string panelTitle_;
  QPointer<QWidget> panel_;
  QPointer<QWidget> content_;
  QPointer<QWindow> hostWindow_;
  std::vector<QMetaObject::Connection> hostConnections_;
  ObserverToken programmaticFrameObserver_;
  bool hostObserversInstalled_ = false;
  bool desiredVisible_ = false;
  QSizeF lastContentSize_{0, 0};
  std::string currentAnchor_ = "below";
  bool currentAlwaysOnTop_ = false;
  bool currentAllowsDragging_ = true;
  bool takesKeyboardTurn_ = false;
  QPointer<EasyFloatingToolbarPanelController> turnFollower_, turnLeader_;
  bool hostWasMinimized_ = false;
  bool restorePending_ = false, restoreSettled_ = false;
  std::optional<HostWindowDragSession> hostWindowDragSession_;
};

}  // namespace velmora
