#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Core/Bytes.h"

class QObject;

namespace velmora {

// Generic passwords in the Secret Service. Statuses use the numbering of the
// platform's keychain, which callers log: 0 is success and -25300 "item not
// found". There is deliberately no file fallback: without a Secret Service
// every call fails with `notAvailable`.
struct Keychain {
  enum Status : int {
    success = 0,
    itemNotFound = -25300,
    notAvailable = -25291,
    authFailed = -25293,
    userCanceled = -128,
    unimplemented = -4,
    internalError = -26276,
    // Velmora's own: no answer before the deadline.
    timedOut = -1,
    // Velmora's own: the default collection is locked.
    locked = -2,
  };

  struct ReadResult {
    int status = internalError;
    std::optional<Bytes> data;
  };

  static ReadResult read(const std::string& service, const std::string& account);
  // The same without waiting, on the main thread: `done` is called there
  // once, through `context` (never after it is gone), with timedOut when no
  // answer came within `deadline`, and as soon as the bus answers with
  // notAvailable when no Secret Service is on it, or with locked when its
  // default collection is locked (the read is then not tried: it would wait
  // on the unlock prompt).
  static void readAsync(const std::string& service, const std::string& account, QObject* context,
                        std::chrono::milliseconds deadline, std::function<void(ReadResult)> done);
  // Replaces an existing item's data; itemNotFound when there is none.
  static int update(const std::string& service, const std::string& account, ByteSpan data);
  static int add(const std::string& service, const std::string& account, ByteSpan data);
  static int remove(const std::string& service, const std::string& account);

  // Whether anything answers for the Secret Service on the session bus, now
  // or when first called (a D-Bus activatable keyring counts).
  static bool secretServiceReachable();
};

}  // namespace velmora
