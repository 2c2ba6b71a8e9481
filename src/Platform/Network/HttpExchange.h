#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Core/Bytes.h"
#include "Platform/Queues/TimeSource.h"

class QTcpSocket;

namespace velmora {

class DispatchQueue;

// One plain-HTTP/1.1 exchange over its own QTcpSocket, with hard limits that
// a hostile server cannot stretch: the reply head is read as it came off the
// wire (so a malformed "Content-Length" is judged as sent, not as a library
// re-framed it), a body cap counted on the bytes as they arrive, a deadline
// for silence and one for the whole exchange (both on the queue's clock), no
// redirects, no content coding, one request per connection. Lives on the
// thread of `queue`; reports once, on that thread.
class HttpExchange : public QObject {
 public:
  struct Error {
    enum class Kind { transport, timedOut, cancelled, tooLarge };
    Kind kind = Kind::transport;
    std::string description;
    // A transport failure before a single byte of reply came back: the
    // connection could not be made, or was closed on the request.
    bool unanswered = false;
    // No byte of a reply came back, whatever ended the exchange (a stalled
    // connection's timeout too); the request may still have been acted on.
    bool noReply = false;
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
    // Exchanges that set this and go to one host and port run one at a
    // time, in the order started, and the next connects only once the server
    // closed the last one's connection (or `serverCloseWait` passed): a port
    // tunnel that loses requests when its connections overlap sees one at a
    // time. The deadlines count from an exchange's own turn.
    bool oneConnectionAtATime = false;
  };
  using Completion = std::function<void(std::expected<Response, Error>)>;

  // The most a reply head (status line and header fields) may take.
  static constexpr std::size_t maximumHeadBytes = 65536;
  // Exchanges that may wait for their turn behind one server's current one;
  // more fail at once, so a server that stopped answering piles up no work.
  static constexpr std::size_t maximumWaitingPerServer = 32;
  // How long a finished exchange's turn waits for the server to close.
  static constexpr Duration serverCloseWait = std::chrono::seconds(2);

  // Starts at once; the object deletes itself after reporting, and at the
  // latest with `owner`, which must live on the queue's thread.
  static QPointer<HttpExchange> start(QObject& owner, DispatchQueue& queue, Request request, Completion completion);

  // Ends the exchange with `cancelled` (reported like any other end).
  void cancel();
  // Ends the exchange without reporting.
  void abandon();

  // A "Content-Length" value: none when absent; an error (false) unless,
  // once trimmed, it is a run of ASCII digits within the signed 64-bit range.
  static std::expected<std::optional<std::int64_t>, bool> declaredContentLength(std::optional<std::string_view> header);

  // Exchanges started and not yet ended, process-wide: lets a test on a
  // manual clock hold virtual time while real network work is in flight.
  static int activeCount();

  ~HttpExchange() override;

 private:
  enum class Stage { head, body, chunkSize, chunkData, chunkDataEnd, trailers, done };

  enum class Turn { none, waiting, holding };

  HttpExchange(DispatchQueue& queue, Request request, Completion completion);
  // Waits for this server's turn, or begins at once when it is free.
  void enterLine();
  // Gives the turn (or the place in line) to the next exchange.
  void leaveLine();
  // A finished exchange's turn ends once the server closed its connection.
  void awaitServerClose();
  void endServerCloseWait();
  void begin();
  void onConnected();
  void onReadyRead();
  void onDisconnected();
  void onSocketError();
  void armIdleTimer();
  // Each returns false once the exchange has ended.
  bool parseHead();
  bool takeBody(ByteSpan bytes);
  bool consume();
  void fail(Error::Kind kind, std::string description);
  void finish(std::expected<Response, Error> result);
  void markDone();
  void tearDown();

  DispatchQueue& queue_;
  Request request_;
  Completion completion_;
  QTcpSocket* socket_ = nullptr;
  Stage stage_ = Stage::head;
  Bytes pending_;                          // bytes read but not yet consumed
  std::optional<std::uint64_t> remaining_;  // of a declared body or of the current chunk
  bool untilClose_ = false;
  std::size_t trailerBytes_ = 0;
  int interimReplies_ = 0;
  Response response_;
  bool done_ = false;
  bool answered_ = false;  // a byte of reply has come in
  WorkItemHandle idleTimer_, totalTimer_, closeTimer_;
  std::string lineKey_;     // host and port, for oneConnectionAtATime
  Turn turn_ = Turn::none;  // under the lines' mutex
  bool awaitingClose_ = false;
};

}  // namespace velmora
