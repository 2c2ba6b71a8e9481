#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace velmora {

// Turns SIGTERM (a session's logout) and SIGINT into a call on the main
// thread, so that they end the application through its normal quit path.
// One instance at a time.
class TerminationSignalWatcher : public QObject {
  Q_OBJECT

 public:
  explicit TerminationSignalWatcher(std::function<void(int signal)> onSignal, QObject* parent = nullptr);
  ~TerminationSignalWatcher() override;

 private:
  std::function<void(int)> onSignal_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace velmora
