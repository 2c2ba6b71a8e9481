#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

// What the user sees while a phone pairs during the pairing flow. The
// agent never accepts a pairing itself: the user confirms each one.
class BluetoothPairingPrompt {
 public:
  struct Request {
    std::string devicePath;
    std::string address;
    std::string name;
    std::optional<std::uint32_t> passkey;  // six digits to compare with the phone's
  };
  virtual ~BluetoothPairingPrompt() = default;
  // Asks the user to accept the pairing; `answer` is called once.
  virtual void confirmPairing(const Request& request, std::function<void(bool accepted)> answer) = 0;
  // Shows a code that the user types on the phone.
  virtual void showCode(const Request& request, const std::string& code) = 0;
  // The stack gave up on the request shown; close it.
  virtual void dismiss() = 0;
};

}  // namespace velmora
