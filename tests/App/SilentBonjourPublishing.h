#pragma once

#include <QUuid>

#include "AirPlay/AirPlayBonjourPublishing.h"

namespace velmora::test {

// Publishes nothing: no Bonjour service may leave this machine.
class SilentBonjourPublishing final : public AirPlayBonjourPublishing {
 public:
  void start(const AirPlayBonjourPublisher::Configuration&) override {}
  bool stop() override { return false; }
  const QUuid& identifier() const override { return id_; }

 private:
  QUuid id_ = QUuid::createUuid();
};

}  // namespace velmora::test
