// The python phone of tests/peers/airplay_live_sender.py mirroring into the
// real velmora on a desktop: numbered pictures (see ScreenNumberProbe.h)
// that the screen can be read for.
#pragma once

#include <filesystem>
#include <memory>

#include "support/BenchVideoStreams.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

namespace velmora::test {
class AvahiService;
}

namespace velmora::bench {

// `frames` numbered pictures at the stream's size, encoded as a phone's
// live H.264 (no reordering, eight slices).
VideoStream numberedStream(int frames);

// Finds velmora through `avahi`'s daemon, pairs with the PIN read off the
// screen, sends the first `leadIn` access units of `streamFile` paced at
// `fps`, then waits for go() (at most 120 s) before the rest and TEARDOWN,
// with a keepalive heartbeat every `heartbeatSeconds` meanwhile when that is
// not 0 (a phone whose screen holds still). With `repeat` the file's access
// units go that many times over. Its report (the send times) is the one
// line it prints at the end.
class MirroringPhone {
 public:
  MirroringPhone(const test::AvahiService& avahi, const std::filesystem::path& streamFile, int fps, int leadIn,
                 double heartbeatSeconds = 0, int repeat = 1);
  void go();
  // What the PIN reader saw at each look.
  std::string pinReads() const;
  test::ServiceProcess& process() { return *process_; }

 private:
  test::TempDir work_{"velmora-phone"};
  std::unique_ptr<test::ServiceProcess> process_;
};

}  // namespace velmora::bench
