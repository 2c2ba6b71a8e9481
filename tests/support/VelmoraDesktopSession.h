#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/XDesktop.h"

namespace velmora::test {

// Every text an application shows to a screen reader, read with pyatspi (empty when none could be read);
// with `within`, only those under the showing object of that accessibility identifier.
std::vector<std::string> atspiTexts(const std::string& application, const std::string& within = {});

// The real velmora on a desktop of its own, seen as a screen-reader user's
// tools see it: controls are found over AT-SPI by accessible name and role
// (a python3 peer), clicked and typed into through the X server, and the
// stored preferences read back from the defaults file with python3's
// plistlib. Velmora's folders are in a temporary home.
class VelmoraDesktopSession {
 public:
  explicit VelmoraDesktopSession(const std::string& screen = "1600x1400x24");
  ~VelmoraDesktopSession();

  bool ready() const;
  std::string failure() const;
  // The session bus velmora talks to (its accessibility bus and any Secret Service).
  const SessionBus& bus() const { return accessibility_.bus(); }
  const std::filesystem::path& home() const { return home_.path(); }
  std::string defaultsFile() const { return (home_ / "config" / "defaults.plist").string(); }
  std::filesystem::path eventLogFile() const;

  // Starts velmora (the executable given) and waits for its main window; false when none showed.
  bool launch(const std::string& executable);
  // The same for a program with arguments and further environment, whose window is titled "Velmora".
  bool launch(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
              bool captureStdout = false);
  // The launched program's standard output, when it was captured.
  ServiceProcess* process() const { return velmora_.get(); }
  const std::string& window() const { return window_; }
  void resize(int width, int height);
  // The control's screen rectangle, by accessible name and role.
  std::optional<nlohmann::json> find(const std::string& name, const std::string& role, int seconds = 20);
  bool click(const std::string& name, const std::string& role);
  // Waits until velmora's window is viewable and holds still. False when it did not within the limit.
  bool settled(std::chrono::seconds limit = std::chrono::seconds(30));
  // Clicks a control of velmora's window once the window has settled and the
  // control holds its place, at its place in the window as the X server has
  // the window: after a restyle makes a new native window, the toolkit's
  // cached origin of it can stay behind, and so do the screen coordinates
  // it gives over AT-SPI.
  bool clickInWindow(const std::string& name, const std::string& role);
  bool type(const std::string& text);
  // Key names separated by blanks, pressed one after the other.
  bool key(const std::string& keys);
  // The stored value of a key as python3's plistlib reads the file, as JSON ("null" when absent).
  std::string stored(const std::string& key) const;
  // Writes a defaults file holding only "appAppearanceMode", with python3's
  // plistlib, as a returning user has it before velmora starts.
  bool storeAppearanceMode(const std::string& mode) const;
  // The same for a returning user who has also been through the pairing
  // tutorial, so that Easy mode's start-up does not begin it again.
  bool storeReturningUser(const std::string& mode) const;
  // Adds these preferences (booleans, numbers, strings) to the defaults file,
  // as a user who changed them in an earlier session has them.
  bool storePreferences(const nlohmann::json& values) const;
  const std::string& lastMiss() const { return lastMiss_; }

 private:
  XDesktop desktop_;
  AccessibilityBus accessibility_;
  TempDir home_{"velmora-desktop"};
  std::unique_ptr<ServiceProcess> velmora_;
  std::string window_;
  std::string lastMiss_;
};

}  // namespace velmora::test
