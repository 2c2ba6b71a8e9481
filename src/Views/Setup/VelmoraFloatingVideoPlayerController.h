#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "Onboarding/VelmoraVideoLink.h"

namespace velmora {

// The owner of a floating guide-video panel: the panel and the link shown in
// it, both forgotten when that panel closes. Nothing opens such a panel yet.
class VelmoraFloatingVideoPlayerController : public QObject {
 public:
  VelmoraFloatingVideoPlayerController() = default;

  // Told by a closing window.
  void windowClosing(QObject* closingWindow);

  QPointer<QWidget> window;
  std::optional<VelmoraVideoLink> currentLink;
};

}  // namespace velmora
