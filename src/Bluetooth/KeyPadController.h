#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class BluetoothBackend;

// Publishes Velmora's HID service record (a resource in BlueZ's SDP XML
// form) once; a failed publication is tried again at the next call.
class KeyPadController {
 public:
  static constexpr const char* recordResource = ":/Bluetooth/HIDServiceRecord.xml";

  // Reads the record; a missing or unreadable resource leaves none.
  explicit KeyPadController(const QString& resource = recordResource);

  const std::optional<std::string>& sdpRecord() const { return sdpRecord_; }
  std::size_t attributeCount() const { return attributeCount_; }
  bool isPublished() const { return state_->published; }

  // Calls `done` once: true at once when the record is already published,
  // false at once without a record, otherwise when the stack has answered.
  // Calls made while a publication is under way wait for its answer.
  void publishSDPWithoutHostLookup(BluetoothBackend& backend, std::function<void(bool published)> done);

 private:
  std::optional<std::string> sdpRecord_;
  std::size_t attributeCount_ = 0;
  struct State {
    bool published = false;
    std::vector<std::function<void(bool)>> waiting;
    bool publishing = false;
  };
  // Shared with the stack's answer, which may outlive this object.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmora
