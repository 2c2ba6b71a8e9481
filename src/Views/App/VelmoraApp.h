#pragma once

#include <memory>

namespace velmora {

class AppDelegate;
class VelmoraAppCommands;

// The application: the delegate, the main window group's first window, the
// menu commands, the menu-bar extra, the hand-over from a second launch and
// the termination signals. Needs a QApplication.
class VelmoraApp {
 public:
  VelmoraApp();
  ~VelmoraApp();
  // Runs until Quit; returns the exit status. A second launch hands over to
  // the running instance and returns 0 at once.
  int run();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace velmora
