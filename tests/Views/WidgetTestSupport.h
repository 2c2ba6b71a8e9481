// What the widget tests share: letting posted work and deferred deletes run,
// and finding a control that a person could see.
#pragma once

#include <QApplication>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include "Platform/Queues/MainQueue.h"

namespace velmora::test {

inline void settle(int rounds = 4) {
  for (int i = 0; i < rounds; ++i) {
    QApplication::processEvents();
    MainQueue::shared().drain();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Makes a shown top-level window the active one and waits until it is.
inline bool activateWindow(QWidget& window) {
  window.activateWindow();
  window.windowHandle()->requestActivate();
  return QTest::qWaitFor([&] { return window.windowHandle()->isActive(); }, 5000);
}

// A control that a person could see and press.
template <typename T = QWidget>
T* shown(QWidget& root, const char* identifier) {
  for (T* w : root.findChildren<T*>(identifier))
    if (w->isVisibleTo(&root)) return w;
  return nullptr;
}

}  // namespace velmora::test
