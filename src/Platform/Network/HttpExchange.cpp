/*
 * Runs one HTTP/1.x request on a TCP socket of its own and reports at most one result through the
 * completion. start() either begins at once or joins a line in which exchanges with the same
 * server take turns. begin() connects, onConnected() sends the request, and onReadyRead() feeds
 * the bytes to consume(), a state machine over head, body and chunks. Success, failure, timeout
 * and cancellation meet in finish(), which gives up the turn and schedules deletion. The lines and
 * the active count are shared between queues, the lines under a mutex.
 */
#include "Platform/Network/HttpExchange.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "Platform/Queues/DispatchQueue.h"

namespace velmora {

namespace {

// Bounds the size line with its extensions, so that a line that never ends cannot keep growing
// pending_.
constexpr std::size_t kMaximumChunkLine = 1024;
// Counts exchanges from construction to markDone(). One that has its reply and is just waiting for
// the server to close is no longer counted.
std::atomic<int> activeExchanges{0};
constexpr int kMaximumInterimReplies = 8;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts matter: std::tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The end of the first line in `data` (the index of its "\n"), if complete.
std::optional<std::size_t> lineEnd(const Bytes& data, std::size_t from = 0) {
  auto it = std::find(data.begin() + static_cast<std::ptrdiff_t>(from), data.end(), '\n');
  if (it == data.end()) return std::nullopt;
  return static_cast<std::size_t>(it - data.begin());
}

// Accepts both "\r\n" and a bare "\n" as the line end. The result is a view into data, so it must
// not be used after the buffer is erased or grown.
std::string_view lineText(const Bytes& data, std::size_t from, std::size_t newline) {
  std::string_view line(reinterpret_cast<const char*>(data.data()) + from, newline - from);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The exchanges of each server taking turns; shared by every queue.
struct ExchangeInLine {
  HttpExchange* exchange;
  QPointer<HttpExchange> handle;  // checked on `queue` only
  DispatchQueue* queue;
};
// busy means that one exchange holds the turn, even if it has not begun yet. An entry with no
// holder and nobody waiting is erased from the map by leaveLine().
struct ServerLine {
  bool busy = false;
  std::deque<ExchangeInLine> waiting;
};
// Never destroyed: an exchange may end after static destruction began.
struct ServerLines {
  std::mutex mutex;
  std::map<std::string, ServerLine> byServer;
};
ServerLines& serverLines() {
  static auto* lines = new ServerLines;
  return *lines;
}

}  // namespace

// The owner becomes the QObject parent, so destroying it destroys the exchange without calling the
// completion. The returned handle turns null once the exchange is deleted.
QPointer<HttpExchange> HttpExchange::start(QObject& owner, DispatchQueue& queue, Request request,
                                           Completion completion) {
  auto* exchange = new HttpExchange(queue, std::move(request), std::move(completion));
  exchange->setParent(&owner);
  QPointer<HttpExchange> handle(exchange);
  if (exchange->request_.oneConnectionAtATime) exchange->enterLine();
  else exchange->begin();
  return handle;
}

void HttpExchange::enterLine() {
  // "localhost" and the loopback addresses reach one listener.
  QString host = request_.url.host();
  if (host.compare("localhost", Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback()) host = "loopback";
  lineKey_ = host.toStdString() + ":" + std::to_string(request_.url.port(80));
  {
    std::lock_guard lock(serverLines().mutex);
    ServerLine& line = serverLines().byServer[lineKey_];
    // An exchange turned away here keeps turn_ at none, so when it fails leaveLine() takes nobody
    // out of line and wakes nobody.
    if (line.busy && line.waiting.size() >= maximumWaitingPerServer) {
      QPointer<HttpExchange> self(this);
      queue_.async([self] {
        if (self) self->fail(Error::Kind::transport, "Too many requests are waiting for the server.");
      });
      return;
    }
    if (line.busy) {
      line.waiting.push_back({this, QPointer<HttpExchange>(this), &queue_});
      // Set under the mutex, because leaveLine() of another exchange, perhaps on another queue,
      // may change it to holding at any moment from here on.
      turn_ = Turn::waiting;
      return;
    }
    line.busy = true;
    turn_ = Turn::holding;
  }
  begin();
}

// Gives up a place or a turn, whichever this exchange has. finish(), endServerCloseWait() and the
// destructor may each call it; turn_ is none after the first call, so later ones change nothing.
void HttpExchange::leaveLine() {
  if (lineKey_.empty()) return;
  std::lock_guard lock(serverLines().mutex);
  auto found = serverLines().byServer.find(lineKey_);
  if (found == serverLines().byServer.end()) return;
  ServerLine& line = found->second;
  if (turn_ == Turn::waiting) {
    std::erase_if(line.waiting, [this](const ExchangeInLine& e) { return e.exchange == this; });
  } else if (turn_ == Turn::holding) {
    if (line.waiting.empty()) {
      // The flag is cleared just when nobody waits. Otherwise it stays set while the turn passes
      // on, so a newcomer cannot slip in before the next exchange begins.
      line.busy = false;
    } else {
      // The next one is alive: its destructor would have taken it out of line
      // under this mutex. Its queue outlives it.
      ExchangeInLine next = std::move(line.waiting.front());
      line.waiting.pop_front();
      // The turn is handed over before begin() runs. If the next exchange is cancelled or
      // destroyed in between, its own leaveLine() sees holding and passes the turn further.
      next.exchange->turn_ = Turn::holding;
      next.queue->async([handle = std::move(next.handle)] {
        if (handle) handle->begin();
      });
    }
  }
  turn_ = Turn::none;
  if (!line.busy && line.waiting.empty()) serverLines().byServer.erase(found);
}

HttpExchange::HttpExchange(DispatchQueue& queue, Request request, Completion completion)
    : queue_(queue), request_(std::move(request)), completion_(std::move(completion)) {
  ++activeExchanges;
}

int HttpExchange::activeCount() { return activeExchanges.load(); }

// Guarded by done_, so that the active count drops once for each exchange however many paths end
// it.
void HttpExchange::markDone() {
  if (done_) return;
  done_ = true;
  stage_ = Stage::done;
  --activeExchanges;
}

// Counted out, timers stopped and the socket dropped without another signal
// reaching this exchange.
void HttpExchange::tearDown() {
  markDone();
  if (idleTimer_) idleTimer_->cancel();
  if (totalTimer_) totalTimer_->cancel();
  if (socket_) {
    QObject::disconnect(socket_, nullptr, this, nullptr);
    socket_->abort();
  }
}

// Destroying an unfinished exchange drops the socket and frees its turn, but does not call the
// completion.
HttpExchange::~HttpExchange() {
  tearDown();
  if (closeTimer_) closeTimer_->cancel();
  leaveLine();
}

// Has three outcomes: an empty optional without a header, the value if it is readable, and
// unexpected if it is not. "12" gives 12; "12, 12", "-5" and an empty value are unreadable, and so
// is 9223372036854775808, one past the largest std::int64_t.
std::expected<std::optional<std::int64_t>, bool> HttpExchange::declaredContentLength(
    std::optional<std::string_view> header) {
  if (!header) return std::optional<std::int64_t>{};
  std::string_view text = trimmed(*header);
  if (text.empty()) return std::unexpected(false);
  // Needed besides from_chars, which would accept a leading minus for a signed type.
  for (char c : text)
    if (c < '0' || c > '9') return std::unexpected(false);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected(false);
  return std::optional<std::int64_t>(value);
}

void HttpExchange::begin() {
  if (done_) return;
  if (request_.url.scheme() != "http" || request_.url.host().isEmpty()) {
    // Reported after start() returns, like any other end.
    QPointer<HttpExchange> self(this);
    queue_.async([self] {
      if (self) self->fail(Error::Kind::transport, "unsupported URL");
    });
    return;
  }
  socket_ = new QTcpSocket(this);
  connect(socket_, &QTcpSocket::connected, this, &HttpExchange::onConnected);
  connect(socket_, &QTcpSocket::readyRead, this, &HttpExchange::onReadyRead);
  connect(socket_, &QTcpSocket::disconnected, this, &HttpExchange::onDisconnected);
  connect(socket_, &QTcpSocket::errorOccurred, this, &HttpExchange::onSocketError);
  socket_->connectToHost(request_.url.host(), static_cast<quint16>(request_.url.port(80)));
  // Covers the connection attempt as well. Both timers start here and not in start(), so time
  // spent waiting in line does not count against either.
  armIdleTimer();
  if (request_.totalTimeout) {
    QPointer<HttpExchange> self(this);
    totalTimer_ = queue_.asyncAfter(*request_.totalTimeout, [self] {
      if (self) self->fail(Error::Kind::timedOut, "The request timed out.");
    });
  }
}

void HttpExchange::onConnected() {
  if (done_) return;
  socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  QByteArray target = request_.url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
  if (target.isEmpty()) target = "/";
  QByteArray host = request_.url.host(QUrl::FullyEncoded).toUtf8();
  // An IPv6 host comes from QUrl without brackets, and its colons would be confused with the
  // port's. For port 8080 on ::1 the header reads "[::1]:8080"; a port is added only if the URL
  // spells one out.
  if (host.contains(':')) host = "[" + host + "]";
  if (request_.url.port() != -1) host += ":" + QByteArray::number(request_.url.port());
  // identity is asked for because the body is passed on as received, without decoding. Connection:
  // close fits the one request per socket, and lets the end of the connection mark the end of a
  // reply without a length.
  QByteArray head = QByteArray::fromStdString(request_.method) + " " + target + " HTTP/1.1\r\nHost: " + host +
                    "\r\nAccept-Encoding: identity\r\nAccept: */*\r\nConnection: close\r\n";
  QByteArray body;
  if (request_.jsonBody) {
    body = QByteArray::fromStdString(*request_.jsonBody);
    head += "Content-Type: application/json\r\n";
  }
  // A POST or PUT without a body still declares a length of 0, so the server does not wait for
  // one.
  if (request_.jsonBody || request_.method == "POST" || request_.method == "PUT")
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  socket_->write(head + "\r\n" + body);
  armIdleTimer();
}

// Each call replaces the running timer, so the limit applies to the gap between arrivals, not to
// the whole request. The guarded pointer makes a late timer harmless after deletion.
void HttpExchange::armIdleTimer() {
  if (idleTimer_) idleTimer_->cancel();
  QPointer<HttpExchange> self(this);
  idleTimer_ = queue_.asyncAfter(request_.idleTimeout, [self] {
    if (self) self->fail(Error::Kind::timedOut, "The request timed out.");
  });
}

void HttpExchange::onReadyRead() {
  if (done_) return;
  armIdleTimer();
  // Each read is consumed before the next, so at most one read's worth of
  // body waits here.
  while (!done_ && socket_->bytesAvailable() > 0) {
    QByteArray chunk = socket_->read(65536);
    if (chunk.isEmpty()) break;
    // From the first byte on, fail() no longer marks an error as one that came before any answer.
    answered_ = true;
    pending_.insert(pending_.end(), chunk.begin(), chunk.end());
    if (!consume()) return;
  }
}

// Works through pending_ until it runs short of bytes. True means that more are needed; false
// means that the exchange is done and the caller must stop reading.
bool HttpExchange::consume() {
  for (;;) {
    switch (stage_) {
      case Stage::head: {
        std::size_t before = pending_.size();
        if (!parseHead()) return false;
        // parseHead() also returns true after removing an interim reply. The shrunken buffer tells
        // that case apart, and the loop goes on, since the real head may have come in the same
        // read.
        if (stage_ == Stage::head && pending_.size() == before) return true;  // needs more bytes
        break;
      }
      case Stage::body: {
        if (pending_.empty()) return true;
        std::size_t take = pending_.size();
        // With 5 bytes left and 8 pending, 5 are taken and the other 3 are dropped below. Without
        // a declared length remaining_ is empty, and everything up to the close is body.
        if (remaining_) take = static_cast<std::size_t>(std::min<std::uint64_t>(take, *remaining_));
        if (!takeBody(ByteSpan(pending_.data(), take))) return false;
        pending_.clear();  // bytes beyond a declared length are not ours
        if (remaining_) {
          *remaining_ -= take;
          if (*remaining_ == 0) {
            finish(std::move(response_));
            return false;
          }
        }
        return true;
      }
      case Stage::chunkSize: {
        auto newline = lineEnd(pending_);
        if (!newline) {
          if (pending_.size() > kMaximumChunkLine) return fail(Error::Kind::transport, "malformed chunk"), false;
          return true;
        }
        // The same bound whether the line came in one read or in pieces.
        if (*newline > kMaximumChunkLine) return fail(Error::Kind::transport, "malformed chunk"), false;
        std::string_view line = lineText(pending_, 0, *newline);
        // Drops chunk extensions: "1a;name=x" becomes "1a", a chunk of 26 bytes.
        line = line.substr(0, line.find(';'));
        line = trimmed(line);
        std::uint64_t size = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        // The whole text must be hexadecimal digits. "0x1a" is refused because from_chars stops at
        // the x. A size above 2^62 is refused as well.
        if (line.empty() || ec != std::errc() || end != line.data() + line.size() || size > (1ull << 62))
          return fail(Error::Kind::transport, "malformed chunk"), false;
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(*newline + 1));
        remaining_ = size;
        stage_ = size == 0 ? Stage::trailers : Stage::chunkData;
        break;
      }
      case Stage::chunkData: {
        if (pending_.empty()) return true;
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(pending_.size(), *remaining_));
        if (take > 0 && !takeBody(ByteSpan(pending_.data(), take))) return false;
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
        *remaining_ -= take;
        // A chunk may span many reads; the stage changes only when its last byte has been taken.
        if (*remaining_ == 0) stage_ = Stage::chunkDataEnd;
        break;
      }
      case Stage::chunkDataEnd: {
        auto newline = lineEnd(pending_);
        if (!newline) {
          // Just a line break may follow the data. A lone "\r" is still waited on, but more than
          // two bytes without a "\n" cannot be one.
          if (pending_.size() > 2) return fail(Error::Kind::transport, "malformed chunk"), false;
          return true;
        }
        if (!lineText(pending_, 0, *newline).empty()) return fail(Error::Kind::transport, "malformed chunk"), false;
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(*newline + 1));
        stage_ = Stage::chunkSize;
        break;
      }
      case Stage::trailers: {
        auto newline = lineEnd(pending_);
        if (!newline) {
          if (trailerBytes_ + pending_.size() > maximumHeadBytes)
            return fail(Error::Kind::transport, "malformed chunk"), false;
          return true;
        }
        bool last = lineText(pending_, 0, *newline).empty();
        // Trailer fields are counted and thrown away. The count runs over all the lines, so many
        // short ones reach the head limit just as one long line does.
        trailerBytes_ += *newline + 1;
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(*newline + 1));
        if (last) {
          finish(std::move(response_));
          return false;
        }
        break;
      }
      case Stage::done: return false;
    }
  }
}

// Parses a head only once its blank line has arrived, starting over from the first byte on each
// call. Returns true both when bytes are missing and when a head was consumed, and false after the
// exchange has ended.
bool HttpExchange::parseHead() {
  // Find the blank line that ends the head.
  std::size_t from = 0;
  std::optional<std::size_t> headEnd;
  std::vector<std::pair<std::size_t, std::size_t>> lines;  // [start, newline)
  while (auto newline = lineEnd(pending_, from)) {
    if (lineText(pending_, from, *newline).empty()) {
      headEnd = *newline + 1;
      break;
    }
    lines.emplace_back(from, *newline);
    from = *newline + 1;
  }
  if (!headEnd) {
    if (pending_.size() > maximumHeadBytes) return fail(Error::Kind::transport, "The reply head is too large."), false;
    return true;
  }
  if (*headEnd > maximumHeadBytes) return fail(Error::Kind::transport, "The reply head is too large."), false;
  // A reply that opens with a blank line has no status line.
  if (lines.empty()) return fail(Error::Kind::transport, "cannot parse response"), false;

  // "HTTP/1.x NNN reason"
  std::string_view statusLine = lineText(pending_, lines[0].first, lines[0].second);
  // In "HTTP/1.1 200 OK" the blank is at index 8, the code at 9 to 11, and index 12 is a blank or
  // the end. The shortest valid line thus has 12 characters, with no reason text.
  if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || statusLine[8] != ' ' ||
      (statusLine.size() > 12 && statusLine[12] != ' '))
    return fail(Error::Kind::transport, "cannot parse response"), false;
  int status = 0;
  auto digits = statusLine.substr(9, 3);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + 3, status);
  if (ec != std::errc() || end != digits.data() + 3 || status < 100)
    return fail(Error::Kind::transport, "cannot parse response"), false;

  // Header fields; a line that begins with a blank continues the one before,
  // its line break kept, so that the length rule sees the value as it came.
  std::vector<std::pair<std::string, std::string>> fields;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view raw(reinterpret_cast<const char*>(pending_.data()) + lines[i].first,
                         lines[i].second - lines[i].first);
    if (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) {
      if (fields.empty()) return fail(Error::Kind::transport, "cannot parse response"), false;
      // A length of "12" continued by " 3" becomes "12\n 3", which declaredContentLength() refuses
      // instead of reading it as 12 or 123.
      fields.back().second += "\n";
      fields.back().second += raw;
      continue;
    }
    auto colon = raw.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return fail(Error::Kind::transport, "cannot parse response"), false;
    std::string value(raw.substr(colon + 1));
    if (!value.empty() && value.back() == '\r') value.pop_back();
    fields.emplace_back(std::string(raw.substr(0, colon)), std::move(value));
  }
  // The fields were copied into strings, so they survive this; statusLine and digits point into
  // pending_ and must not be used below.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(*headEnd));

  if (status < 200) {
    // An interim reply (100 Continue and the like): the real one follows.
    if (++interimReplies_ > kMaximumInterimReplies) return fail(Error::Kind::transport, "cannot parse response"), false;
    return true;
  }
  response_.status = status;

  std::optional<std::string> contentLength;
  bool chunked = false;
  for (const auto& [name, value] : fields) {
    if (equalsIgnoringCase(name, "Content-Length")) {
      // Several fields are one comma-joined value, which no digit run matches.
      contentLength = contentLength ? *contentLength + "," + value : value;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      std::string_view codings = trimmed(value);
      // The last coding decides where the body ends, so the name after the final comma has to be
      // chunked.
      auto comma = codings.rfind(',');
      chunked =
          equalsIgnoringCase(trimmed(comma == std::string_view::npos ? codings : codings.substr(comma + 1)), "chunked");
      if (!chunked) return fail(Error::Kind::transport, "unsupported transfer coding"), false;
    }
  }
  auto declared = declaredContentLength(contentLength ? std::optional<std::string_view>(*contentLength) : std::nullopt);
  if (!declared) {
    // An unreadable length counts as too large when the request insists on a readable one, even
    // for a chunked reply. Otherwise it is tolerated for chunked replies alone, whose end does not
    // depend on it.
    if (request_.requireReadableContentLength) return fail(Error::Kind::tooLarge, {}), false;
    if (!chunked) return fail(Error::Kind::transport, "cannot parse response"), false;
  } else if (*declared && request_.maximumBodyBytes &&
             static_cast<std::uint64_t>(**declared) > *request_.maximumBodyBytes) {
    return fail(Error::Kind::tooLarge, {}), false;
  }

  // These replies end with the head whatever length they declare, so waiting for a body would run
  // into the idle timeout.
  bool noBody = request_.method == "HEAD" || status == 204 || status == 304;
  if (noBody || (!chunked && declared && *declared && **declared == 0)) {
    finish(std::move(response_));
    return false;
  }
  if (chunked) {
    stage_ = Stage::chunkSize;
  } else if (declared && *declared) {
    remaining_ = static_cast<std::uint64_t>(**declared);
    stage_ = Stage::body;
  } else {
    // With neither chunks nor a length, the close is the regular end of the body: onDisconnected()
    // then finishes with success instead of reporting a lost connection.
    untilClose_ = true;
    stage_ = Stage::body;
  }
  return true;
}

bool HttpExchange::takeBody(ByteSpan bytes) {
  if (request_.onData) {
    request_.onData(bytes);
    // The handler may have called cancel(). The exchange still exists then, because finish()
    // deletes it later, and done_ stops the parsing.
    return !done_;
  }
  // The stored body never exceeds the limit, so the subtraction cannot wrap. With a limit of 10
  // and 8 bytes stored, 3 more are refused.
  if (request_.maximumBodyBytes && bytes.size() > *request_.maximumBodyBytes - response_.body.size()) {
    fail(Error::Kind::tooLarge, {});
    return false;
  }
  if (response_.body.capacity() == 0)
    response_.body.reserve(std::min<std::size_t>(65536, request_.maximumBodyBytes.value_or(65536)));
  response_.body.insert(response_.body.end(), bytes.begin(), bytes.end());
  return true;
}

void HttpExchange::onDisconnected() {
  if (done_) return;
  // Bytes that came just before the close may still be in the socket. They are consumed first, as
  // they may complete the reply.
  onReadyRead();
  if (done_) return;
  if (stage_ == Stage::body && untilClose_) {
    finish(std::move(response_));
    return;
  }
  fail(Error::Kind::transport, "The network connection was lost.");
}

void HttpExchange::onSocketError() {
  if (done_) return;
  if (socket_->error() == QAbstractSocket::RemoteHostClosedError) {
    onDisconnected();
    return;
  }
  fail(Error::Kind::transport, socket_->errorString().toStdString());
}

void HttpExchange::cancel() { fail(Error::Kind::cancelled, "cancelled"); }

// Ends the exchange without telling anyone. Signals that still arrive stop at done_, and the
// destructor drops the socket and leaves the line. After finish() it does nothing, so a wait for
// the server's close goes on.
void HttpExchange::abandon() {
  if (done_) return;
  markDone();
  completion_ = nullptr;
  if (idleTimer_) idleTimer_->cancel();
  if (totalTimer_) totalTimer_->cancel();
  deleteLater();
}

// The first flag marks a transport failure before any byte of a reply; the second also covers a
// timeout before one, but not cancellation. Does nothing if the exchange has already ended.
void HttpExchange::fail(Error::Kind kind, std::string description) {
  finish(std::unexpected(Error{kind, std::move(description), kind == Error::Kind::transport && !answered_,
                               kind != Error::Kind::cancelled && !answered_}));
}

void HttpExchange::finish(std::expected<Response, Error> result) {
  if (done_) return;
  bool holding = false;
  if (!lineKey_.empty()) {
    std::lock_guard lock(serverLines().mutex);
    holding = turn_ == Turn::holding;
  }
  // A turn is kept until the server has closed its side, but only after a success on a socket that
  // is still connected. In other cases the socket is aborted and the next exchange may start at
  // once.
  const bool waitForClose = result && holding && socket_ && socket_->state() == QAbstractSocket::ConnectedState;
  auto completion = std::move(completion_);
  if (waitForClose) {
    markDone();
    if (idleTimer_) idleTimer_->cancel();
    if (totalTimer_) totalTimer_->cancel();
    awaitServerClose();
  } else {
    tearDown();
    leaveLine();
    deleteLater();
  }
  // Runs last, from a local copy, when the exchange is already marked done; a cancel() or
  // abandon() made inside it has no effect.
  if (completion) completion(std::move(result));
}

// Holds the turn after the reply is complete. The parsing slots are disconnected first, so later
// bytes and the close reach the handlers below instead.
void HttpExchange::awaitServerClose() {
  awaitingClose_ = true;
  QObject::disconnect(socket_, nullptr, this, nullptr);
  connect(socket_, &QTcpSocket::disconnected, this, &HttpExchange::endServerCloseWait);
  connect(socket_, &QTcpSocket::errorOccurred, this, &HttpExchange::endServerCloseWait);
  // Bytes past the reply are not ours; reading them lets the close be seen.
  connect(socket_, &QTcpSocket::readyRead, this, [this] { socket_->readAll(); });
  socket_->readAll();
  QPointer<HttpExchange> self(this);
  closeTimer_ = queue_.asyncAfter(serverCloseWait, [self] {
    if (self) self->endServerCloseWait();
  });
  // If the socket has already left the connected state, no further signal may come, and the turn
  // would be held until the timer fires.
  if (socket_->state() != QAbstractSocket::ConnectedState) endServerCloseWait();
}

void HttpExchange::endServerCloseWait() {
  // The close, an error and the timer can each lead here; the flag lets the first one through.
  // Signals are disconnected before abort(), which would emit disconnected again.
  if (!awaitingClose_) return;
  awaitingClose_ = false;
  if (closeTimer_) closeTimer_->cancel();
  QObject::disconnect(socket_, nullptr, this, nullptr);
  socket_->abort();
  leaveLine();
  deleteLater();
}

}  // namespace velmora
