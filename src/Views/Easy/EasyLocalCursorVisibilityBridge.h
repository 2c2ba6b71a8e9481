#pragma once

#include <QMetaObject>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <string>


namespace velmora {

class CursorVisibility;

// Hides the local cursor while it is over the phone surface of the active
// window and the setting asks for it. It owes the cursor back-end at most
// one unhide at a time and pays it back on every path that ends the
// condition, its own destruction included. It takes no clicks; entry and
// exit are those of the surface it lies on.
class EasyLocalCursorVisibilityBridge : public QWidget {
  Q_OBJECT

 public:
  explicit EasyLocalCursorVisibilityBridge(QWidget* parent = nullptr);
  EasyLocalCursorVisibilityBridge(CursorVisibility& cursor, QWidget* parent);
  ~EasyLocalCursorVisibilityBridge() override;

  // Each re-evaluation of the surface: the setting, then a check.
  void update(bool hideCursor);
  void setHideCursor(bool hideCursor);
  bool hideCursor() const { return hideCursor_; }
  bool isMouseInside() const { return isMouseInside_; }
  bool isCursorHiddenByView() const { return isCursorHiddenByView_; }
  QWindow* observedWindow() const { return observedWindow_; }
  // The native window a widget shows in, through a turned surface's view too.
  static QWindow* hostWindow(const QWidget* widget);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void evaluate(const std::string& reason);
  void hideLocalCursor(const std::string& reason);
  void revealLocalCursor(const std::string& reason);
  void checkWindow();
  void removeWindowObservers();
  bool hideConditionHolds() const;

  CursorVisibility& cursor_;
  bool hideCursor_ = false;
  bool isMouseInside_ = false;
  bool isCursorHiddenByView_ = false;
  QPointer<QWindow> observedWindow_;
  QMetaObject::Connection activeObserver_;
  QPointer<QWidget> surface_;
};

}  // namespace velmora
