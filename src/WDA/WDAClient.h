#pragma once

#include <QPointF>
#include <QSizeF>
#include <QUrl>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Queues/TimeSource.h"
#include "WDA/AutoUnlockGate.h"
#include "WDA/WDAError.h"
#include "WDA/WDAResponses.h"

class QObject;

namespace velmora {

class DispatchQueue;
class SerialQueue;

// The client of the on-phone automation server's REST interface. Requests
// run on the client's own queue, one connection to the server at a time in
// the order asked; each result is posted to the caller's queue given at
// construction. Every reply is read with a hard
// size cap and two deadlines, then decoded into its record.
class WDAClient : public std::enable_shared_from_this<WDAClient> {
 public:
  // What can go wrong: the client's own error, the transport's, or the JSON
  // reader's or writer's.
  struct Failure {
    enum class Kind { wda, transport, decoding, serialization };
    Kind kind = Kind::transport;
    WDAError wda;
    std::string description;
    // A transport failure with no reply at all: the server never took the request.
    bool unanswered = false;
    // No byte of a reply came back, a timeout included.
    bool noReply = false;

    std::string localizedDescription() const;
    static Failure of(WDAError error) { return {Kind::wda, std::move(error), {}}; }
  };
  template <typename T>
  using Result = std::expected<T, Failure>;
  template <typename T>
  using Completion = std::function<void(Result<T>)>;

  struct SessionConfiguration {
    Duration requestTimeout = std::chrono::seconds(10);   // longest wait for more data
    Duration resourceTimeout = std::chrono::seconds(30);  // longest whole exchange
  };
  static constexpr std::int64_t defaultMaximumResponseBytes = 16777216;

  // `callbackQueue` defaults to the main queue; `time` drives the deadlines.
  explicit WDAClient(QUrl baseURL, DispatchQueue* callbackQueue = nullptr);
  WDAClient(QUrl baseURL, SessionConfiguration sessionConfig, std::int64_t maximumResponseBytes,
            DispatchQueue* callbackQueue = nullptr, std::shared_ptr<TimeSource> time = nullptr);
  ~WDAClient();
  WDAClient(const WDAClient&) = delete;
  WDAClient& operator=(const WDAClient&) = delete;

  const QUrl& baseURL() const { return baseURL_; }
  void injectSessionID(std::string sessionID);
  // The session that commands go to, if any.
  std::optional<std::string> sessionID() const { return currentSessionID(); }
  // Shared by every automatic unlock on this connection.
  AutoUnlockGate& unlockGate() { return unlockGate_; }

  void createSession(Completion<std::string> completion);
  void status(Completion<WDAStatus> completion);
  void configureMJPEG(int framerate, int quality, int scalingFactor, Completion<void> completion);
  void configureH264(int resolutionScale, Completion<void> completion);
  // The page source; an empty one fails.
  void accessibilityTree(Completion<std::string> completion);
  void tap(double x, double y, Completion<void> completion);
  void drag(std::vector<QPointF> points, int totalDurationMs, Completion<void> completion);
  void swipe(double fromX, double fromY, double toX, double toY, int duration, Completion<void> completion);
  void pinch(QPointF finger1Start, QPointF finger1End, QPointF finger2Start, QPointF finger2End, int duration,
             Completion<void> completion);
  void typeText(const std::string& text, Completion<void> completion);
  void typeKeyWithModifiers(const std::string& key, int modifierFlags, Completion<void> completion);
  void pressButton(const std::string& name, Completion<void> completion);
  void isLocked(Completion<bool> completion);
  void windowSize(Completion<QSizeF> completion);

  // The pointer-action bodies, as sent.
  static nlohmann::ordered_json tapActions(double x, double y);
  // None when fewer than two points are given (nothing is sent then).
  static std::optional<nlohmann::ordered_json> dragActions(const std::vector<QPointF>& points, int totalDurationMs);
  static nlohmann::ordered_json swipeActions(double fromX, double fromY, double toX, double toY, int duration);
  static nlohmann::ordered_json pinchActions(QPointF finger1Start, QPointF finger1End, QPointF finger2Start,
                                             QPointF finger2End, int duration);
  // "/session/" and the id as one percent-encoded path segment.
  static std::string sessionPath(const std::string& sessionID, const std::string& rest);

 private:
  using Body = std::expected<std::string, Failure>;
  // Runs one exchange on the client queue and hands the checked body to `done` there.
  void send(const std::string& method, const std::string& path, std::optional<nlohmann::ordered_json> body,
            std::function<void(Body)> done);
  // A read lost on the way is asked once more (`again` marks the second ask).
  template <typename Record>
  void get(const std::string& path, Completion<Record> completion, bool again = false);
  template <typename Record>
  void post(const std::string& path, nlohmann::ordered_json body, Completion<Record> completion);
  void postCommand(const std::string& path, nlohmann::ordered_json body, Completion<void> completion);
  std::optional<std::string> currentSessionID() const;
  template <typename T>
  void deliver(Completion<T> completion, Result<T> result);

  const QUrl baseURL_;
  SessionConfiguration config_;
  std::int64_t maximumResponseBytes_;
  DispatchQueue& callbackQueue_;
  std::unique_ptr<SerialQueue> queue_;
  QObject* session_ = nullptr;  // owns the exchanges; lives on queue_
  mutable std::mutex sessionMutex_;
  std::optional<std::string> sessionID_;
  AutoUnlockGate unlockGate_;
};

}  // namespace velmora
