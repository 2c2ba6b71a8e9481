#pragma once

#include <signal.h>
#include <sys/signalfd.h>

#include <cstdio>
#include <string>

namespace velmora::tools {

// SIGTERM and SIGINT as a descriptor read on the main thread. Call before
// any other thread exists, so that none of them takes a signal. -1 (with
// the reason on standard error) when no descriptor could be made.
inline int stopSignalDescriptor(const char* tool) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  int descriptor = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (descriptor < 0) std::perror((std::string(tool) + ": signalfd").c_str());
  return descriptor;
}

}  // namespace velmora::tools
