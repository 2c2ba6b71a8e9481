/*
 * Runs one request from start() to a single report through finish(). Reply signals drive it:
 * headers are checked first, then body bytes are passed on or collected, then the reply's outcome
 * is turned into a response or an error. Timers on the queue can end it at any point, as can
 * cancel(). Whichever end comes first sets done_, and later signals and timers then do nothing.
 */
#include "Platform/HttpExchange.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <charconv>

#include "Platform/DispatchQueue.h"

namespace velmora {

namespace {

// Errors of the reply that only mirror an HTTP status; the status itself is
// the answer then.
bool isStatusError(QNetworkReply::NetworkError error) {
  // These are Qt's content and server error ranges; a 404, for example, arrives as
  // ContentNotFoundError, 203.
  int code = static_cast<int>(error);
  return (code >= 201 && code <= 299) || (code >= 401 && code <= 499);
}

}  // namespace

// The returned handle is weak: it turns null once the exchange has deleted itself, so callers must
// test it before use.
QPointer<HttpExchange> HttpExchange::start(QNetworkAccessManager& manager, DispatchQueue& queue, Request request,
                                           Completion completion) {
  auto* exchange = new HttpExchange(queue, std::move(request), std::move(completion));
  exchange->setParent(&manager);  // ends with the manager at the latest
  QPointer<HttpExchange> handle(exchange);
  exchange->begin(manager);
  return handle;
}

HttpExchange::HttpExchange(DispatchQueue& queue, Request request, Completion completion)
    : queue_(queue), request_(std::move(request)), completion_(std::move(completion)) {}

// Reached after finish() or abandon(), or when the manager deletes its children. The signals are
// disconnected before abort(), which would otherwise emit finished into a half-destroyed object.
// The completion is not called from here.
HttpExchange::~HttpExchange() {
  if (idleTimer_) idleTimer_->cancel();
  if (totalTimer_) totalTimer_->cancel();
  if (reply_) {
    QObject::disconnect(reply_, nullptr, this, nullptr);
    reply_->abort();
    reply_->deleteLater();
  }
}

void HttpExchange::begin(QNetworkAccessManager& manager) {
  QNetworkRequest request(request_.url);
  // The cap counts what arrives on the wire, so nothing may be inflated.
  request.setRawHeader("Accept-Encoding", "identity");
  // A redirect is therefore delivered as an ordinary response with its 3xx status.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setTransferTimeout(0);  // our own deadlines run on the queue's clock
  QByteArray body;
  if (request_.jsonBody) {
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    body = QByteArray::fromStdString(*request_.jsonBody);
  }
  reply_ = manager.sendCustomRequest(request, QByteArray::fromStdString(request_.method), body);
  // Qt keeps no more than this in its own buffer; the rest waits in the socket.
  reply_->setReadBufferSize(65536);
  connect(reply_, &QNetworkReply::metaDataChanged, this, &HttpExchange::onMetaData);
  connect(reply_, &QNetworkReply::readyRead, this, &HttpExchange::onReadyRead);
  connect(reply_, &QNetworkReply::finished, this, &HttpExchange::onFinished);
  armIdleTimer();
  if (request_.totalTimeout) {
    QPointer<HttpExchange> self(this);
    // The weak pointer makes a timer that fires after deletion harmless.
    totalTimer_ = queue_.asyncAfter(*request_.totalTimeout, [self] {
      if (self) self->finish(std::unexpected(Error{Error::Kind::timedOut, "The request timed out."}));
    });
  }
}

// Called again whenever data arrives, so idleTimeout measures the silence since the last bytes,
// not the length of the exchange.
void HttpExchange::armIdleTimer() {
  if (idleTimer_) idleTimer_->cancel();
  QPointer<HttpExchange> self(this);
  idleTimer_ = queue_.asyncAfter(request_.idleTimeout, [self] {
    if (self) self->finish(std::unexpected(Error{Error::Kind::timedOut, "The request timed out."}));
  });
}

// Has three outcomes: an empty optional for no header, a number, or an error. " 42 " gives 42;
// "+5", "1,2" and a blank value are errors, as is 9223372036854775808, one past the signed 64-bit
// maximum.
std::expected<std::optional<std::int64_t>, bool> HttpExchange::declaredContentLength(
    std::optional<std::string_view> header) {
  if (!header) return std::optional<std::int64_t>{};
  std::string_view text = *header;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::unexpected(false);
  // from_chars alone would accept a leading minus sign.
  for (char c : text)
    if (c < '0' || c > '9') return std::unexpected(false);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected(false);
  return std::optional<std::int64_t>(value);
}

void HttpExchange::onMetaData() {
  if (done_ || headersChecked_) return;
  QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // No status yet: headersChecked_ stays false so that a later signal tries again.
  if (!status.isValid()) return;
  headersChecked_ = true;
  response_.status = status.toInt();
  std::optional<std::string> raw;
  if (reply_->hasRawHeader("Content-Length")) raw = reply_->rawHeader("Content-Length").toStdString();
  auto declared = declaredContentLength(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  // An unreadable length is otherwise ignored, and the count in onReadyRead() still bounds a kept
  // body.
  if (!declared) {
    if (request_.requireReadableContentLength) finish(std::unexpected(Error{Error::Kind::tooLarge, {}}));
    return;
  }
  // The first star reaches the optional, the second the number. A length equal to the cap passes.
  if (*declared && request_.maximumBodyBytes &&
      static_cast<std::uint64_t>(**declared) > *request_.maximumBodyBytes)
    finish(std::unexpected(Error{Error::Kind::tooLarge, {}}));
}

void HttpExchange::onReadyRead() {
  // Makes sure the status and declared length are examined before any body byte is taken; that
  // check may itself end the exchange.
  if (!headersChecked_) onMetaData();
  if (done_) return;
  armIdleTimer();
  // done_ is tested before reply_ is touched because onData may call cancel(), which clears
  // reply_.
  while (!done_ && reply_->bytesAvailable() > 0) {
    QByteArray chunk = reply_->read(65536);
    if (chunk.isEmpty()) break;
    auto bytes = ByteSpan(reinterpret_cast<const std::uint8_t*>(chunk.constData()), chunk.size());
    if (request_.onData) {
      request_.onData(bytes);
      continue;
    }
    // Subtracting avoids an overflow in the sum, and cannot wrap because the kept body never
    // exceeds the cap. With a cap of 100 and 90 bytes kept, a chunk of 10 passes and one of 11
    // fails.
    if (request_.maximumBodyBytes && bytes.size() > *request_.maximumBodyBytes - response_.body.size()) {
      finish(std::unexpected(Error{Error::Kind::tooLarge, {}}));
      return;
    }
    if (response_.body.capacity() == 0) response_.body.reserve(65536);
    response_.body.insert(response_.body.end(), bytes.begin(), bytes.end());
  }
}

void HttpExchange::onFinished() {
  if (done_) return;
  // Takes bytes still buffered in the reply, and checks the headers of a response that had no
  // body.
  onReadyRead();
  if (done_) return;
  auto error = reply_->error();
  // An HTTP error status counts as a response, so the completion must look at `status` itself.
  if (error == QNetworkReply::NoError || (isStatusError(error) && headersChecked_)) {
    finish(std::move(response_));
    return;
  }
  auto kind = error == QNetworkReply::OperationCanceledError ? Error::Kind::cancelled : Error::Kind::transport;
  finish(std::unexpected(Error{kind, reply_->errorString().toStdString()}));
}

void HttpExchange::cancel() {
  finish(std::unexpected(Error{Error::Kind::cancelled, "cancelled"}));
}

// Only marks the exchange as done; the destructor, run later from the event loop, stops the timers
// and the reply.
void HttpExchange::abandon() {
  if (done_) return;
  done_ = true;
  completion_ = nullptr;
  deleteLater();
}

// Every reported end comes through here. done_ is set first so that anything re-entering during
// the teardown returns at once.
void HttpExchange::finish(std::expected<Response, Error> result) {
  if (done_) return;
  done_ = true;
  if (idleTimer_) idleTimer_->cancel();
  if (totalTimer_) totalTimer_->cancel();
  if (reply_) {
    // Disconnected before abort(), which emits finished synchronously.
    QObject::disconnect(reply_, nullptr, this, nullptr);
    if (reply_->isRunning()) reply_->abort();
    reply_->deleteLater();
    reply_ = nullptr;
  }
  // Moved to a local and called last, so nothing in this object is touched after the completion
  // runs.
  auto completion = std::move(completion_);
  deleteLater();
  if (completion) completion(std::move(result));
}

}  // namespace velmora
