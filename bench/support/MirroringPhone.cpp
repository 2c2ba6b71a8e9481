/*
 * Starts the python sender as a child process and steers it through files in a temporary folder:
 * its settings go in as mirror.json, go() creates the file named there as goFile, and pinReads()
 * returns what pin-reads.log holds.
 */
#include "support/MirroringPhone.h"

#include <nlohmann/json.hpp>

#include "support/AvahiService.h"
#include "support/ScreenNumberProbe.h"

namespace velmora::bench {

using test::AvahiService;

// A bufsize of 1M at 12M per second holds a twelfth of a second, or five pictures at 60 per
// second, which limits how far picture sizes can swing.
VideoStream numberedStream(int frames) {
  return encodeStream(frames,
                      {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-g", "60",
                       "-b:v", "12M", "-maxrate", "12M", "-bufsize", "1M", "-x264-params", "slices=8"},
                      numberedPictureFilters(kStreamWidth, kStreamHeight));
}

MirroringPhone::MirroringPhone(const AvahiService& avahi, const std::filesystem::path& streamFile, int fps, int leadIn,
                               double heartbeatSeconds, int repeat) {
  test::writeFile(work_ / "pin-checked", "");
  nlohmann::json config = {
      {"browse", avahi.resolveCommand("_airplay._tcp")},
      {"pinCommand", {"/bin/sh", test::sourcePath("tests/peers/read_screen_pin.sh"), work_.path().string()}},
      {"file", streamFile.string()},
      {"width", kStreamWidth},
      {"height", kStreamHeight},
      {"fps", fps},
      {"leadIn", leadIn},
      {"goFile", (work_ / "go").string()}};
  if (heartbeatSeconds > 0) config["heartbeatSeconds"] = heartbeatSeconds;
  if (repeat > 1) config["repeat"] = repeat;
  test::writeFile(work_ / "mirror.json", config.dump());
  // Started last, since the sender gets the path of mirror.json as an argument and the file has to
  // be there by then.
  process_ = std::make_unique<test::ServiceProcess>(
      std::vector<std::string>{test::python(), test::sourcePath("tests/peers/airplay_live_sender.py"), "mirror",
                               (work_ / "mirror.json").string()},
      test::ServiceProcess::Options{});
}

void MirroringPhone::go() { test::writeFile(work_ / "go", ""); }

std::string MirroringPhone::pinReads() const { return test::readFile(work_ / "pin-reads.log"); }

}  // namespace velmora::bench
