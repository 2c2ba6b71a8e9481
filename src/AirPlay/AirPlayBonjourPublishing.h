#pragma once

#include <QUuid>
#include <functional>
#include <memory>

#include "AirPlay/AirPlayBonjourPublisher.h"

namespace velmora {

class DispatchQueue;

// What the receiver session needs of a Bonjour publisher: the real one over
// Avahi, or a stand-in where nothing may be published on the network.
class AirPlayBonjourPublishing {
 public:
  using Factory = std::function<std::shared_ptr<AirPlayBonjourPublishing>(AirPlayBonjourPublisher::EventHandler)>;

  virtual ~AirPlayBonjourPublishing() = default;
  virtual void start(const AirPlayBonjourPublisher::Configuration& configuration) = 0;
  // True when didStop events are still to come.
  virtual bool stop() = 0;
  virtual const QUuid& identifier() const = 0;

  // Publishers over Avahi whose events arrive on `queue`.
  static Factory avahi(DispatchQueue& queue);
};

}  // namespace velmora
