// What the widget tests share: letting posted work and deferred deletes run,
// and finding a control that a person could see.
#pragma once

#include <QApplication>
#include <QWidget>

#include "Platform/MainQueue.h"

namespace velmora::test {

inline void settle(int rounds = 4) {
  for (int i = 0; i < rounds; ++i) {
    QApplication::processEvents();
    MainQueue::shared().drain();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// A control that a person could see and press.
template <typename T = QWidget>
T* shown(QWidget& root, const char* identifier) {
  for (T* w : root.findChildren<T*>(identifier))
    if (w->isVisibleTo(&root)) return w;
  return nullptr;
}

}  // namespace velmora::test
