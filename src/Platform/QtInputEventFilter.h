#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>
#include <functional>

#include "Platform/DesktopInputEvent.h"

namespace velmora {

// An application event filter on the GUI thread: each key event that Qt
// delivers to one of the application's windows becomes a DesktopInputEvent
// at once, as do changes of the active window and of the application's
// state. The handler answers whether it consumed a key event; a consumed one
// reaches no widget.
class QtInputEventFilter final : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<bool(const DesktopInputEvent&)>;

  explicit QtInputEventFilter(Handler handler, QObject* parent = nullptr);
  ~QtInputEventFilter() override;

  // The window-system number of a window (its native id).
  static std::int64_t windowNumber(const QWindow* window);
  // Reports the application's state and the active window as they are now.
  void reportCurrentState();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void focusWindowChanged(QWindow* window);
  DesktopInputEvent stamped(DesktopInputEvent event);

  Handler handler_;
  QPointer<QWindow> focusWindow_;
  std::uint64_t count_ = 0;
};

}  // namespace velmora
