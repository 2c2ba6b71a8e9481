/*
 * Writes a JSON configuration into the work folder and starts the Python phone peer on it. The
 * caller owns the returned process, and destroying it ends the peer. The two PIN helpers build
 * command lines meant for the options' pinCommand.
 */
#include "support/MirrorPhone.h"

namespace velmora::test {

std::unique_ptr<ServiceProcess> startMirrorPhone(const AvahiService& avahi, const MirrorPhoneOptions& options) {
  nlohmann::json config = {
      {"browse", avahi.resolveCommand("_airplay._tcp")},
      {"pinCommand", options.pinCommand},
      {"streams",
       {{{"codec", "h264"}, {"file", options.stream.string()}, {"width", options.width}, {"height", options.height}}}},
      {"sentFile", (options.work / "sent").string()},
      {"holdUntilFile", (options.work / options.holdUntil).string()}};
  // Applied last, so an extra key replaces a default of the same name, such as the whole streams
  // array.
  for (const auto& [key, value] : options.extra.items()) config[key] = value;
  const auto file = options.work / "mirror.json";
  // Must be written before the process starts, which gets only its path.
  writeFile(file, config.dump());
  return std::make_unique<ServiceProcess>(
      std::vector<std::string>{python(), sourcePath("tests/peers/airplay_phone.py"), "mirror", file.string()},
      ServiceProcess::Options{});
}

std::vector<std::string> screenPinCommand(const std::filesystem::path& work) {
  return {"/bin/sh", sourcePath("tests/peers/read_screen_pin.sh"), work.string()};
}

std::vector<std::string> accessiblePinCommand() { return {python(), sourcePath("tests/peers/atspi_pin.py")}; }

}  // namespace velmora::test
