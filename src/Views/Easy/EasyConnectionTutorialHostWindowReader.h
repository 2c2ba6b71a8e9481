#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>
#include <functional>
#include <string>

class QWidget;

namespace velmora {

// Reports the window that hosts a widget, or none, each time it changes.
class EasyConnectionTutorialHostWindowReader : public QObject {
  Q_OBJECT

 public:
  using Callback = std::function<void(QWindow* window, const std::string& reason)>;

  EasyConnectionTutorialHostWindowReader(QWidget* target, Callback onWindowChange);

  // Replaces the callback and reports on the next main-queue turn.
  void update(Callback onWindowChange);
  void report(const std::string& reason);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> target_;
  Callback onWindowChange_;
  QPointer<QWindow> lastWindow_;
  bool hadWindow_ = false;
};

}  // namespace velmora
