#pragma once

#include <QObject>
#include <QPointer>
#include <QNetworkReply>
#include <QUrl>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Bytes.h"
#include "Platform/TimeSource.h"

class QNetworkAccessManager;

namespace velmora {

class DispatchQueue;

// One HTTP exchange over a QNetworkAccessManager with hard limits that a
// hostile server cannot stretch: a body cap counted on the bytes as they
// arrive, a deadline for silence and one for the whole exchange (both on the
// queue's clock), no redirects and no content coding. Lives on the thread of
// `queue`, which must also be the manager's; reports once, on that thread.
class HttpExchange : public QObject {
 public:
  struct Error {
    enum class Kind { transport, timedOut, cancelled, tooLarge };
    Kind kind = Kind::transport;
    std::string description;
  };
  struct Response {
    int status = 0;
    Bytes body;  // empty when the body went to `onData`
  };
  struct Request {
    QUrl url;
    std::string method = "GET";
    std::optional<std::string> jsonBody;  // sent with "Content-Type: application/json"
    std::optional<std::size_t> maximumBodyBytes;
    // Refuses, as too large, a "Content-Length" that is not a plain run of digits.
    bool requireReadableContentLength = false;
    Duration idleTimeout = std::chrono::seconds(10);
    std::optional<Duration> totalTimeout;
    // When set, body bytes are handed over as they arrive instead of kept.
    std::function<void(ByteSpan)> onData;
  };
  using Completion = std::function<void(std::expected<Response, Error>)>;

  // Starts at once; the object deletes itself after reporting.
  static QPointer<HttpExchange> start(QNetworkAccessManager& manager, DispatchQueue& queue, Request request,
                                      Completion completion);

  // Ends the exchange with `cancelled` (reported like any other end).
  void cancel();
  // Ends the exchange without reporting.
  void abandon();

  // A "Content-Length" value: none when absent; an error (false) unless,
  // once trimmed, it is a run of ASCII digits within the signed 64-bit range.
  static std::expected<std::optional<std::int64_t>, bool> declaredContentLength(
      std::optional<std::string_view> header);

  ~HttpExchange() override;

 private:
  HttpExchange(DispatchQueue& queue, Request request, Completion completion);
  void begin(QNetworkAccessManager& manager);
  void onMetaData();
  void onReadyRead();
  void onFinished();
  void armIdleTimer();
  void finish(std::expected<Response, Error> result);

  DispatchQueue& queue_;
  Request request_;
  Completion completion_;
  QPointer<QNetworkReply> reply_;
  Response response_;
  bool headersChecked_ = false;
  bool done_ = false;
  WorkItemHandle idleTimer_, totalTimer_;
};

}  // namespace velmora
