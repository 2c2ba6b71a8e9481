#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/AvahiService.h"
#include "support/TestSupport.h"

namespace velmora::test {

// What airplay_phone.py mirrors and how it learns the PIN. It finds the
// receiver as a phone does, writes WORK/sent once its picture is out, and
// keeps the session until WORK/HOLDUNTIL exists.
struct MirrorPhoneOptions {
  std::filesystem::path work;
  std::vector<std::string> pinCommand;
  std::filesystem::path stream;
  int width = 0;
  int height = 0;
  std::string holdUntil = "done";
  nlohmann::json extra = nlohmann::json::object();  // further keys of the peer's configuration
};

std::unique_ptr<ServiceProcess> startMirrorPhone(const AvahiService& avahi, const MirrorPhoneOptions& options);

// The PIN commands: read off the screen by OCR, or from the PIN panel's
// accessible label.
std::vector<std::string> screenPinCommand(const std::filesystem::path& work);
std::vector<std::string> accessiblePinCommand();

}  // namespace velmora::test
