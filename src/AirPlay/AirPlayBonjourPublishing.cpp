/*
 * Puts the concrete publisher behind the AirPlayBonjourPublishing interface: a factory creates it
 * for a given queue, and a thin wrapper shares ownership and forwards each call.
 */
#include "AirPlay/AirPlayBonjourPublishing.h"

namespace velmora {

namespace {

class AvahiPublishing final : public AirPlayBonjourPublishing {
 public:
  explicit AvahiPublishing(std::shared_ptr<AirPlayBonjourPublisher> publisher) : publisher_(std::move(publisher)) {}
  void start(const AirPlayBonjourPublisher::Configuration& configuration) override { publisher_->start(configuration); }
  bool stop() override { return publisher_->stop(); }
  const QUuid& identifier() const override { return publisher_->identifier(); }

 private:
  std::shared_ptr<AirPlayBonjourPublisher> publisher_;
};

}  // namespace

AirPlayBonjourPublishing::Factory AirPlayBonjourPublishing::avahi(DispatchQueue& queue) {
  // Captured by reference, and the publisher keeps a reference too, so the queue must outlive
  // both.
  return [&queue](AirPlayBonjourPublisher::EventHandler onEvent) -> std::shared_ptr<AirPlayBonjourPublishing> {
    return std::make_shared<AvahiPublishing>(AirPlayBonjourPublisher::create(std::move(onEvent), queue));
  };
}

}  // namespace velmora
