#pragma once

#include <QPointer>

#include "Platform/Queues/DispatchQueue.h"
#include "Platform/Queues/NotificationCenter.h"

namespace velmora {

// Observes `name` for a view: a post on the main queue reaches the view at
// once, one from elsewhere is carried over; a gone view gets nothing.
template <typename View>
[[nodiscard]] ObserverToken observeOnMainQueue(NotificationCenter& center, DispatchQueue& main, const char* name,
                                               View* view, void (View::*step)(const Notification&)) {
  QPointer<View> weak(view);
  return center.addObserver(name, [weak, main = &main, step](const Notification& n) {
    if (main->isCurrent()) {
      if (weak) (weak.data()->*step)(n);
      return;
    }
    main->async([weak, step, n] {
      if (weak) (weak.data()->*step)(n);
    });
  });
}

}  // namespace velmora
