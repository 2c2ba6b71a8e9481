#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Queues/DispatchQueue.h"
#include "Platform/Queues/TimeSource.h"

namespace velmora {

// What an entry of the HID controller's log is about. The Bluetooth panel
// shows every category but trace; trace entries reach only the diagnostics
// file.
enum class BluetoothLogCategory {
  trace,
  steps,        // the numbered setup steps and the panel's own plain lines
  panel,        // the panel's buttons and the toolbar's Bluetooth actions
  preparation,  // readying the adapter for the HID device role
  pairing,      // pairing, the saved phone and its stabilisation
  connection,   // auto-connect, ACL and L2CAP, the HID handshake and the link state
  pointer,      // the input surface, pointer reports and their performance
};

// What every part of the HID controller is handed by the controller that
// owns it: the panel's log, the injected clock, and work on the main queue
// that is dropped once the owner is gone. Nothing else of the owner is
// reachable through it.
class BluetoothHIDServices {
 public:
  using Log = std::function<void(BluetoothLogCategory, const std::string&)>;

  BluetoothHIDServices(QObject& owner, DispatchQueue& main, std::shared_ptr<TimeSource> time, Log log)
      : owner_(&owner), main_(main), time_(std::move(time)), log_(std::move(log)) {}

  // A trace entry, kept out of the panel.
  void log(const std::string& line) const { log_(BluetoothLogCategory::trace, line); }
  void log(BluetoothLogCategory category, const std::string& line) const { log_(category, line); }
  // The log for the runtime's callbacks, each line after the prefix in the
  // category; a line that arrives once the owner is gone is dropped.
  std::function<void(const std::string&)> logFunction(BluetoothLogCategory category = BluetoothLogCategory::trace,
                                                      std::string prefix = {}) const;
  // Seconds on the injected clock.
  double now() const;
  // Runs work after a delay on the main queue while the owner lives.
  WorkItemHandle after(double seconds, std::function<void()> work) const;
  // Runs work soon on the main queue while the owner lives.
  void async(std::function<void()> work) const;
  // Whether a redispatch is written to the panel's log or only to the UI
  // category.
  enum class PanelLog { yes, no };
  // Off the main thread the operation runs again there while the owner
  // lives, the log saying so; true when it was posted.
  bool redispatchedToMain(const char* name, std::function<void()> again, PanelLog panelLog = PanelLog::yes) const;
  DispatchQueue& main() const { return main_; }
  // Null once the owner is gone: a callback that may outlive the parts
  // checks it first.
  QPointer<QObject> ownerGuard() const { return owner_; }

 private:
  QPointer<QObject> owner_;
  DispatchQueue& main_;
  std::shared_ptr<TimeSource> time_;
  Log log_;
};

}  // namespace velmora
