/*
 * Turns each command into one HTTP request and its reply into a typed result or a Failure. A
 * command builds its path and JSON body on the calling thread and passes them through post or get
 * to send, which starts the exchange on the client queue. The outcome comes back on that queue, is
 * decoded there, and deliver posts it to the callback queue. Commands under a session path fail
 * with noSession while no usable id is stored; createSession and injectSessionID store one. A
 * mutex guards the id because calling threads and the client queue both use it.
 */
#include "WDA/WDAClient.h"

#include <QObject>
#include <algorithm>

#include "Platform/Network/HttpExchange.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/SerialQueue.h"
#include "Platform/Storage/JsonWriter.h"
#include "Utilities/VelmoraLogger.h"
#include "WDA/WDAText.h"

namespace velmora {

using ordered_json = nlohmann::ordered_json;

namespace {

// Durations are in milliseconds, as in WebDriver pointer actions; 0 puts the finger at the point
// at once, a longer one makes it glide there.
ordered_json move(int duration, double x, double y) {
  return {{"type", "pointerMove"}, {"duration", duration}, {"x", x}, {"y", y}};
}
ordered_json down() { return {{"type", "pointerDown"}, {"button", 0}}; }
ordered_json up() { return {{"type", "pointerUp"}, {"button", 0}}; }
ordered_json pause(int duration) { return {{"type", "pause"}, {"duration", duration}}; }

// `items` must be a JSON array. The braced lists of objects passed in below become one, because
// nlohmann reads a braced list as an object only when each element is a pair starting with a
// string.
ordered_json finger(const char* id, ordered_json items) {
  return {{"type", "pointer"}, {"id", id}, {"parameters", {{"pointerType", "touch"}}}, {"actions", std::move(items)}};
}

// WebDriver plays the sources in parallel, item by item, so the nth item of one finger runs
// together with the nth item of another.
ordered_json actions(std::initializer_list<ordered_json> sources) {
  ordered_json list = ordered_json::array();
  for (const auto& source : sources) list.push_back(source);
  return {{"actions", std::move(list)}};
}

}  // namespace

// Only the wda kind builds its text from the error; for the other kinds, whoever made the Failure
// has filled in `description`.
std::string WDAClient::Failure::localizedDescription() const {
  return kind == Kind::wda ? wda.localizedDescription() : description;
}

WDAClient::WDAClient(QUrl baseURL, DispatchQueue* callbackQueue)
    : WDAClient(std::move(baseURL), SessionConfiguration{}, defaultMaximumResponseBytes, callbackQueue) {}

// A negative size cap becomes 0. The callback queue is kept by reference, so a queue passed in
// must outlive the client.
WDAClient::WDAClient(QUrl baseURL, SessionConfiguration sessionConfig, std::int64_t maximumResponseBytes,
                     DispatchQueue* callbackQueue, std::shared_ptr<TimeSource> time)
    : baseURL_(std::move(baseURL)),
      config_(sessionConfig),
      maximumResponseBytes_(std::max<std::int64_t>(0, maximumResponseBytes)),
      callbackQueue_(callbackQueue ? *callbackQueue : MainQueue::shared()),
      queue_(std::make_unique<SerialQueue>("com.velmora.wdaclient", time ? std::move(time) : TimeSource::system())) {
  // A QObject belongs to the thread that creates it, so the parent of the exchanges is made on the
  // queue that will use it. Waiting here means it exists before the first request.
  queue_->sync([this] { session_ = new QObject(); });
}

// Tears down on the client queue, so no exchange callback can run in the middle of it.
WDAClient::~WDAClient() {
  queue_->sync([this] {
    // Exchanges are told to stop before the delete below destroys them along with their parent.
    for (QObject* child : session_->children())
      if (auto* exchange = dynamic_cast<HttpExchange*>(child)) exchange->abandon();
    delete session_;
    session_ = nullptr;
  });
  // Members are destroyed in reverse order of declaration, so without this line the session id and
  // its mutex would go before the queue whose callbacks use them.
  queue_.reset();
}

void WDAClient::injectSessionID(std::string sessionID) {
  std::lock_guard lock(sessionMutex_);
  sessionID_ = std::move(sessionID);
}

std::optional<std::string> WDAClient::currentSessionID() const {
  std::lock_guard lock(sessionMutex_);
  // Qt's URL handling would turn these into dot segments of the path, so
  // they name no session a request could be routed to.
  if (sessionID_ == "." || sessionID_ == "..") return std::nullopt;
  // The caller gets a copy, so an id replaced later does not change a command that is already
  // being built.
  return sessionID_;
}

// The id "a/b.c" with the rest "/actions" gives "/session/a%2Fb%2Ec/actions": the slash cannot
// split the id into two segments. `rest` is appended unencoded, so it must already be valid in a
// URL and start with a slash.
std::string WDAClient::sessionPath(const std::string& sessionID, const std::string& rest) {
  // Dots too, so that "." or ".." cannot name another route.
  QByteArray segment = QUrl::toPercentEncoding(QString::fromStdString(sessionID), {}, ".");
  return "/session/" + segment.toStdString() + rest;
}

// Failures found before any request, such as a missing session, take this route too, so a
// completion is posted to the callback queue and not called directly by the command. An empty
// completion is dropped, and its result with it.
template <typename T>
void WDAClient::deliver(Completion<T> completion, Result<T> result) {
  if (!completion) return;
  callbackQueue_.async(
      [completion = std::move(completion), result = std::move(result)]() mutable { completion(std::move(result)); });
}

void WDAClient::send(const std::string& method, const std::string& path, std::optional<ordered_json> body,
                     std::function<void(Body)> done) {
  HttpExchange::Request request;
  // The id inside `path` is already encoded; the text is taken as it stands.
  request.url = QUrl(baseURL_.toString(QUrl::FullyEncoded | QUrl::StripTrailingSlash) + QString::fromStdString(path),
                     QUrl::StrictMode);
  request.method = method;
  if (body) {
    // JSON has no form for NaN or infinity, so a tap at such a coordinate fails here and no
    // request leaves. `done` then runs on the calling thread instead of the client queue; the
    // functions passed as `done` in this client hand failures to deliver, so the caller's
    // completion still arrives on its own queue.
    if (!WDAText::allNumbersFinite(*body)) {
      done(std::unexpected(
          Failure{Failure::Kind::serialization, {}, "Invalid number value (NaN or infinity) in JSON write"}));
      return;
    }
    request.jsonBody = JsonWriter::write(*body);
  }
  // The constructor raised negative caps to 0, so this cast cannot wrap to a huge size.
  request.maximumBodyBytes = static_cast<std::size_t>(maximumResponseBytes_);
  request.requireReadableContentLength = true;
  request.idleTimeout = config_.requestTimeout;
  request.totalTimeout = config_.resourceTimeout;
  // The USB tunnel's iproxy loses a request now and then when connections overlap.
  request.oneConnectionAtATime = true;
  const std::int64_t maximum = maximumResponseBytes_;
  queue_->async([this, request = std::move(request), done = std::move(done), maximum]() mutable {
    // Once the destructor has cleared session_, a request still waiting here is dropped and its
    // completion is not called.
    if (!session_) return;
    HttpExchange::start(
        *session_, *queue_, std::move(request),
        [done = std::move(done), maximum](std::expected<HttpExchange::Response, HttpExchange::Error> r) {
          if (!r) {
            // An oversized reply becomes the client's own error, which names the cap. It is no
            // longer of the transport kind, so get does not ask for it again.
            if (r.error().kind == HttpExchange::Error::Kind::tooLarge)
              done(std::unexpected(Failure::of(WDAError::responseTooLarge(maximum))));
            else
              done(std::unexpected(Failure{
                  Failure::Kind::transport, {}, r.error().description, r.error().unanswered, r.error().noReply}));
            return;
          }
          // Only 2xx counts as success. A 404, for instance, becomes "HTTP 404", and the body sent
          // with it is not passed on.
          if (r->status < 200 || r->status > 299) {
            done(std::unexpected(Failure::of(WDAError::connectionFailed("HTTP " + std::to_string(r->status)))));
            return;
          }
          done(std::string(r->body.begin(), r->body.end()));
        });
  });
}

template <typename Record>
void WDAClient::get(const std::string& path, Completion<Record> completion, bool again) {
  send("GET", path, std::nullopt, [this, path, again, completion = std::move(completion)](Body body) mutable {
    // The USB tunnel can refuse or stall one connection now and then; a read
    // that got no byte back changes nothing on the phone, so it is asked once more.
    if (!body && body.error().kind == Failure::Kind::transport && body.error().noReply && !again) {
      // The second ask starts with fresh deadlines and waits its turn on the queue again, so a
      // stalled read can take about twice as long to fail.
      VelmoraLogger::network().error("[WDAClient] GET %s failed: %s, asking once more", path,
                                     body.error().localizedDescription());
      // The completion has moved into the second ask, so nothing after this may use it. Passing
      // true limits a read to two requests.
      return get<Record>(path, std::move(completion), true);
    }
    if (!body) return deliver<Record>(std::move(completion), std::unexpected(body.error()));
    auto record = decodeJSONBody<Record>(*body);
    if (!record)
      return deliver<Record>(std::move(completion),
                             std::unexpected(Failure{Failure::Kind::decoding, {}, record.error().description}));
    deliver<Record>(std::move(completion), std::move(*record));
  });
}

// Unlike get, this does not ask again after a failure: the phone may have carried out the command
// before the reply was lost, and a repeated tap or key press would count twice.
template <typename Record>
void WDAClient::post(const std::string& path, ordered_json body, Completion<Record> completion) {
  send("POST", path, std::move(body), [this, completion = std::move(completion)](Body reply) mutable {
    if (!reply) return deliver<Record>(std::move(completion), std::unexpected(reply.error()));
    auto record = decodeJSONBody<Record>(*reply);
    if (!record)
      return deliver<Record>(std::move(completion),
                             std::unexpected(Failure{Failure::Kind::decoding, {}, record.error().description}));
    deliver<Record>(std::move(completion), std::move(*record));
  });
}

// The reply's content is dropped, but it must still decode as a WDAGenericResponse; a 2xx reply
// that does not is reported as a decoding failure.
void WDAClient::postCommand(const std::string& path, ordered_json body, Completion<void> completion) {
  post<WDAGenericResponse>(path, std::move(body), [completion = std::move(completion)](Result<WDAGenericResponse> r) {
    // This wrapper is never empty itself, so the check in deliver does not cover the caller's
    // completion, and calling an empty std::function throws. The other wrappers below check for
    // the same reason.
    if (!completion) return;
    if (!r) completion(std::unexpected(r.error()));
    else completion({});
  });
}

// Commands ----------------------------------------------------------------------

void WDAClient::createSession(Completion<std::string> completion) {
  // object() is spelled out because empty braces would become null in nlohmann JSON. The body sent
  // is {"capabilities":{"alwaysMatch":{}}}, which asks for no particular capability.
  ordered_json body = {{"capabilities", {{"alwaysMatch", ordered_json::object()}}}};
  // Uses send directly, not post, because the id has to be stored between decoding the reply and
  // delivering it.
  send("POST", "/session", std::move(body), [this, completion = std::move(completion)](Body reply) mutable {
    if (!reply) return deliver<std::string>(std::move(completion), std::unexpected(reply.error()));
    auto record = decodeJSONBody<WDASessionResponse>(*reply);
    if (!record)
      return deliver<std::string>(std::move(completion),
                                  std::unexpected(Failure{Failure::Kind::decoding, {}, record.error().description}));
    // A present top-level id wins, even an empty one.
    std::string id = record->topLevelSessionId ? *record->topLevelSessionId : record->value.sessionId;
    injectSessionID(id);  // on the client queue, before the caller hears of it
    deliver<std::string>(std::move(completion), std::move(id));
  });
}

void WDAClient::status(Completion<WDAStatus> completion) { get<WDAStatus>("/status", std::move(completion)); }

// The three values travel in one settings request and are passed on without a range check.
void WDAClient::configureMJPEG(int framerate, int quality, int scalingFactor, Completion<void> completion) {
  auto id = currentSessionID();
  if (!id) return deliver<void>(std::move(completion), std::unexpected(Failure::of(WDAError::noSession())));
  postCommand(sessionPath(*id, "/appium/settings"),
              {{"settings",
                {{"mjpegServerFramerate", framerate},
                 {"mjpegServerScreenshotQuality", quality},
                 {"mjpegScalingFactor", scalingFactor}}}},
              std::move(completion));
}

// Posts to the same settings route as configureMJPEG, but with its own key only.
void WDAClient::configureH264(int resolutionScale, Completion<void> completion) {
  auto id = currentSessionID();
  if (!id) return deliver<void>(std::move(completion), std::unexpected(Failure::of(WDAError::noSession())));
  postCommand(sessionPath(*id, "/appium/settings"), {{"settings", {{"h264ResolutionScale", resolutionScale}}}},
              std::move(completion));
}

// Needs no session, since the path has no id in it. An empty tree is reported as connectionFailed
// even though the exchange itself succeeded.
void WDAClient::accessibilityTree(Completion<std::string> completion) {
  get<WDASourceResponse>("/source", [completion = std::move(completion)](Result<WDASourceResponse> r) {
    if (!completion) return;
    if (!r) return completion(std::unexpected(r.error()));
    if (r->value.empty())
      return completion(std::unexpected(Failure::of(WDAError::connectionFailed("Empty accessibility tree response"))));
    completion(std::move(r->value));
  });
}

// The finger stays down for 50 ms between touch and lift.
ordered_json WDAClient::tapActions(double x, double y) {
  return actions({finger("finger1", {move(0, x, y), down(), pause(50), up()})});
}

// Spreads the time left after the 60 ms hold at the start and the 20 ms rest at the end evenly
// over the moves. Five points in 480 ms leave 400 ms for four moves of 100 ms each.
std::optional<ordered_json> WDAClient::dragActions(const std::vector<QPointF>& points, int totalDurationMs) {
  if (points.size() < 2) return std::nullopt;
  // Computed in 64 bits so that a very negative duration cannot overflow. A total of 80 ms or less
  // leaves a budget of 1.
  std::int64_t budget = std::max<std::int64_t>(std::int64_t{totalDurationMs} - 60 - 20, 1);
  // Division drops the remainder: four points in 300 ms give 220 / 3 = 73 ms a move, 299 ms in
  // all. The floor of 1 ms lets a drag with many points run longer than asked.
  std::int64_t step = std::max<std::int64_t>(budget / static_cast<std::int64_t>(points.size() - 1), 1);
  ordered_json items = ordered_json::array({move(0, points[0].x(), points[0].y()), down(), pause(60)});
  for (std::size_t i = 1; i < points.size(); ++i)
    items.push_back(move(static_cast<int>(step), points[i].x(), points[i].y()));
  items.push_back(pause(20));
  items.push_back(up());
  return actions({finger("finger1", std::move(items))});
}

// One straight glide with no hold at either end, unlike dragActions; `duration` covers the move
// alone.
ordered_json WDAClient::swipeActions(double fromX, double fromY, double toX, double toY, int duration) {
  return actions({finger("finger1", {move(0, fromX, fromY), down(), move(duration, toX, toY), up()})});
}

// Both lists have the same items in the same order, so the two fingers touch, move and lift
// together. The ids must differ for them to count as two fingers.
ordered_json WDAClient::pinchActions(QPointF s1, QPointF e1, QPointF s2, QPointF e2, int duration) {
  return actions({finger("finger1", {move(0, s1.x(), s1.y()), down(), move(duration, e1.x(), e1.y()), up()}),
                  finger("finger2", {move(0, s2.x(), s2.y()), down(), move(duration, e2.x(), e2.y()), up()})});
}

void WDAClient::tap(double x, double y, Completion<void> completion) {
  auto id = currentSessionID();
  if (!id) return deliver<void>(std::move(completion), std::unexpected(Failure::of(WDAError::noSession())));
  postCommand(sessionPath(*id, "/actions"), tapActions(x, y), std::move(completion));
}

void WDAClient::drag(std::vector<QPointF> points, int totalDurationMs, Completion<void> completion) {
  auto id = currentSessionID();
  if (!id) return deliver<void>(std::move(completion), std::unexpected(Failure::of(WDAError::noSession())));
  auto body = dragActions(points, totalDurationMs);
  // Too few points is a success with nothing sent, but a missing session is reported first.
  if (!body) return deliver<void>(std::move(completion), Result<void>{});
  postCommand(sessionPath(*id, "/actions"), std::move(*body), std::move(completion));
}

void WDAClient::swipe(double fromX, double fromY, double toX, double toY, int duration, Completion<void> completion) {
  auto id = currentSessionID();
  if (!id) return deliver<void>(std::move(completion), std::unexpected(Failure::of(WDAError::noSession())));
  postCommand(sessionPath(*id, "/actions"), swipeActions(fromX, fromY, toX, toY, duration), std::move(completion));
}

void WDAClient::pinch(QPointF s1, QPointF e1, QPointF s2, QPointF e2, int duration, Completion<void> completion) {
  auto id = currentSessionID();
  if (!id) return deliver<void>(std::move(completion), std::unexpected(Failure::of(WDAError::noSession())));
  postCommand(sessionPath(*id, "/actions"), pinchActions(s1, e1, s2, e2, duration), std::move(completion));
}

void WDAClient::typeText(const std::string& text, Completion<void> completion) {
  auto id = currentSessionID();
  if (!id) return deliver<void>(std::move(completion), std::unexpected(Failure::of(WDAError::noSession())));
  ordered_json value = ordered_json::array();
  for (auto& c : WDAText::characters(text)) value.push_back(std::move(c));
  postCommand(sessionPath(*id, "/wda/keys"), {{"value", std::move(value)}}, std::move(completion));
}

// Uses the same route as typeText, but sends "keys" with one object instead of "value" with a list
// of text pieces.
void WDAClient::typeKeyWithModifiers(const std::string& key, int modifierFlags, Completion<void> completion) {
  auto id = currentSessionID();
  if (!id) return deliver<void>(std::move(completion), std::unexpected(Failure::of(WDAError::noSession())));
  // array() keeps the outer level a list. Key "a" with flags 2 gives
  // [{"key":"a","modifierFlags":2}].
  ordered_json keys = ordered_json::array({{{"key", key}, {"modifierFlags", modifierFlags}}});
  postCommand(sessionPath(*id, "/wda/keys"), {{"keys", std::move(keys)}}, std::move(completion));
}

void WDAClient::pressButton(const std::string& name, Completion<void> completion) {
  auto id = currentSessionID();
  if (!id) return deliver<void>(std::move(completion), std::unexpected(Failure::of(WDAError::noSession())));
  postCommand(sessionPath(*id, "/wda/pressButton"), {{"name", name}}, std::move(completion));
}

// As a GET, this question gets the one repeat that get allows; so does windowSize.
void WDAClient::isLocked(Completion<bool> completion) {
  auto id = currentSessionID();
  if (!id) return deliver<bool>(std::move(completion), std::unexpected(Failure::of(WDAError::noSession())));
  get<WDALockedResponse>(sessionPath(*id, "/wda/locked"),
                         [completion = std::move(completion)](Result<WDALockedResponse> r) {
                           if (!completion) return;
                           if (!r) return completion(std::unexpected(r.error()));
                           completion(r->value);
                         });
}

void WDAClient::windowSize(Completion<QSizeF> completion) {
  auto id = currentSessionID();
  if (!id) return deliver<QSizeF>(std::move(completion), std::unexpected(Failure::of(WDAError::noSession())));
  get<WDAWindowSizeResponse>(sessionPath(*id, "/window/size"),
                             [completion = std::move(completion)](Result<WDAWindowSizeResponse> r) {
                               if (!completion) return;
                               if (!r) return completion(std::unexpected(r.error()));
                               completion(QSizeF(r->value.width, r->value.height));
                             });
}

}  // namespace velmora
