#pragma once

#include <QUrl>
#include <expected>
#include <functional>
#include <string>
#include <variant>

#include "Platform/Core/Bytes.h"
#include "Platform/Network/HttpExchange.h"
#include "Platform/Queues/TimeSource.h"

namespace velmora {

class DispatchQueue;

// The cap that a probe's answer went beyond (not the size that came).
struct BoundedHTTPProbeError {
  int maximumBytes = 0;
  bool operator==(const BoundedHTTPProbeError&) const = default;
};

// Reads one HTTP answer with a hard cap on its size, so that a probe of the
// automation server cannot be made to read an answer of any length.
struct BoundedHTTPProbeResponseReader {
  struct Request {
    QUrl url;
    Duration timeout = std::chrono::seconds(60);
  };
  struct Response {
    int status = 0;
    Bytes body;
  };
  using Failure = std::variant<BoundedHTTPProbeError, HttpExchange::Error>;
  using Result = std::expected<Response, Failure>;

  // Runs on `queue`'s thread, with `session` (living there) owning the
  // exchange; `done` is called there once. A cap below 1 counts as 1. A
  // declared length that is malformed or beyond the cap is refused before
  // any body byte is read; a body that grows past the cap at its first
  // extra byte.
  static void data(const Request& request, QObject& session, DispatchQueue& queue, int maximumBytes,
                   std::function<void(Result)> done);
};

}  // namespace velmora
