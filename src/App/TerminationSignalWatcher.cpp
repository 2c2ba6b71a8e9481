/*
 * The signal handler only writes the signal's number as one byte into a socket pair; a notifier on
 * the other end reads it from the event loop and calls the handler there, where ordinary code may
 * run.
 */
#include "App/TerminationSignalWatcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

namespace velmora {

namespace {

int signalFds[2] = {-1, -1};
struct sigaction previousTerm, previousInt;

void onSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // write may be called in a signal handler; errno is put back because the interrupted code may
  // still need it.
  [[maybe_unused]] auto written = ::write(signalFds[1], &byte, 1);
  errno = saved;
}

}  // namespace

TerminationSignalWatcher::TerminationSignalWatcher(std::function<void(int)> handler, QObject* parent)
    : QObject(parent), onSignal_(std::move(handler)) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalFds) != 0) return;
  notifier_ = new QSocketNotifier(signalFds[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    unsigned char byte = 0;
    // Reads until the non-blocking socket is empty, since several signals may wait behind one
    // activation.
    while (::read(signalFds[0], &byte, 1) == 1)
      if (onSignal_) onSignal_(byte);
  });
  // Installed last, so that a signal finds the socket and its reader ready.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, &previousTerm);
  ::sigaction(SIGINT, &action, &previousInt);
}

TerminationSignalWatcher::~TerminationSignalWatcher() {
  if (!notifier_) return;
  ::sigaction(SIGTERM, &previousTerm, nullptr);
  ::sigaction(SIGINT, &previousInt, nullptr);
  delete notifier_;
  ::close(signalFds[0]);
  ::close(signalFds[1]);
  signalFds[0] = signalFds[1] = -1;
}

}  // namespace velmora
