/*
 * Keeps one TCP connection open and writes input events to it, one JSON object per line. Public
 * calls pass their work to a serial queue, which is where the connection state is touched. A
 * failed or lost connection is dropped and tried again after 2 s, until disconnect is called. Each
 * socket has a generation number, so late signals from a dropped one are ignored. Events sent
 * while there is no connection are discarded, not kept for later.
 */
#include "WDA/WDAInputSocket.h"

#include <QTcpSocket>

#include "Platform/Queues/SerialQueue.h"
#include "Platform/Storage/JsonWriter.h"
#include "Utilities/VelmoraLogger.h"
#include "WDA/WDAText.h"

namespace velmora {

namespace {

// The logger is never deleted, so it stays usable while other statics are destroyed at exit.
const Logger& log() {
  static const Logger* logger = new Logger("com.velmora", "InputSocket");
  return *logger;
}

constexpr auto kReconnectDelay = std::chrono::seconds(2);

}  // namespace

WDAInputSocket::WDAInputSocket(std::string host, std::uint16_t port, std::shared_ptr<TimeSource> time)
    : host_(std::move(host)),
      port_(port),
      queue_(std::make_unique<SerialQueue>("com.velmora.inputsocket", time ? std::move(time) : TimeSource::system())) {}

WDAInputSocket::~WDAInputSocket() {
  queue_->sync([this] {
    // The delayed block captures `this`, so it is cancelled before the object goes away.
    if (reconnectWork_) reconnectWork_->cancel();
    reconnectWork_.reset();
    onStateChange_ = nullptr;
    delete connection_;
    connection_ = nullptr;
  });
  queue_.reset();
}

bool WDAInputSocket::isConnected() const {
  bool value = false;
  queue_->sync([&] { value = connected_; });
  return value;
}

void WDAInputSocket::setOnStateChange(std::function<void(bool)> callback) {
  queue_->sync([&] { onStateChange_ = std::move(callback); });
}

void WDAInputSocket::connect() {
  queue_->async([this] {
    disconnectRequested_ = false;
    connectOnQueue();
  });
}

// Does nothing while a socket exists, connecting or connected, so repeated calls to connect are
// harmless.
void WDAInputSocket::connectOnQueue() {
  if (connection_ || disconnectRequested_) return;
  auto* socket = new QTcpSocket(queue_->context());
  connection_ = socket;
  std::uint64_t generation = ++generation_;
  trace_.clear();
  QObject::connect(socket, &QTcpSocket::connected, socket, [this, generation] { handleReady(generation); });
  // Qt also raises this signal when the other end closes the connection, so a lost connection
  // takes the same path as a failed attempt.
  QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                   [this, generation, socket](QAbstractSocket::SocketError) {
                     handleFailure(generation, socket->errorString().toStdString());
                   });
  QObject::connect(socket, &QTcpSocket::bytesWritten, socket,
                   [this, generation](qint64 bytes) { handleBytesWritten(generation, bytes); });
  // Nothing is read from this channel; whatever arrives is thrown away.
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->skip(socket->bytesAvailable()); });
  socket->connectToHost(QString::fromStdString(host_), port_);
}

void WDAInputSocket::handleReady(std::uint64_t generation) {
  if (generation != generation_ || !connection_) return;
  // Turns off the delay TCP may add to small writes, which would hold back short event lines.
  connection_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  log().info("Connected to %s:%hu", host_, port_);
  bool was = connected_;
  connected_ = true;
  // If connect was called during the 2 s wait, the timer is still pending at this point.
  if (reconnectWork_) reconnectWork_->cancel();
  reconnectWork_.reset();
  if (!was && onStateChange_) onStateChange_(true);
}

void WDAInputSocket::handleFailure(std::uint64_t generation, const std::string& description) {
  if (generation != generation_ || !connection_) return;
  log().error("Connection failed: %s", description);
  handleDisconnect();
}

void WDAInputSocket::dropConnection() {
  if (!connection_) return;
  // Signals are cut first so that abort cannot call back into the handlers.
  QObject::disconnect(connection_, nullptr, nullptr, nullptr);
  connection_->abort();
  // This can run inside one of the socket's own signals, so the socket must not be deleted on the
  // spot.
  connection_->deleteLater();
  connection_ = nullptr;
  ++generation_;
  trace_.clear();
}

void WDAInputSocket::closeGracefully() {
  if (!connection_) return;
  // Lines already written still leave; the socket goes once it has closed.
  QTcpSocket* socket = connection_;
  QObject::disconnect(socket, nullptr, nullptr, nullptr);
  connection_ = nullptr;
  ++generation_;
  trace_.clear();
  QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  socket->disconnectFromHost();
  // A socket that was not yet connected may close without emitting disconnected, so it is released
  // here. A second deleteLater on the same object does no harm.
  if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
}

void WDAInputSocket::handleDisconnect() {
  bool was = connected_;
  dropConnection();
  connected_ = false;
  // A retry that is already pending serves this failure too, so two timers never run side by side.
  if (reconnectWork_ || disconnectRequested_) return;
  reconnectWork_ = queue_->asyncAfter(kReconnectDelay, [this] {
    // Cleared before connecting; otherwise a new failure would take this finished timer for a
    // pending one and schedule no retry.
    reconnectWork_.reset();
    connectOnQueue();
  });
  if (was) {
    log().info("Disconnected, will reconnect in 2s");
    if (onStateChange_) onStateChange_(false);
  } else {
    log().info("Connection failed, will retry in 2s");
  }
}

void WDAInputSocket::disconnect() {
  queue_->async([this] {
    // Stays set until connect is called, and keeps both handleDisconnect and connectOnQueue from
    // opening a new socket.
    disconnectRequested_ = true;
    if (reconnectWork_) reconnectWork_->cancel();
    reconnectWork_.reset();
    bool was = connected_;
    connected_ = false;
    closeGracefully();
    if (was && onStateChange_) onStateChange_(false);
  });
}

std::optional<std::string> WDAInputSocket::line(const nlohmann::ordered_json& message) {
  if (!WDAText::allNumbersFinite(message)) return std::nullopt;
  return JsonWriter::write(message) + "\n";
}

void WDAInputSocket::send(const nlohmann::ordered_json& message) {
  auto text = line(message);
  if (!text) return;
  queue_->async([this, text = std::move(*text)] {
    if (!connected_ || !connection_) return;
    // A line that would push the backlog past the cap is dropped whole, so the phone never gets
    // part of one; a later line goes out if it fits.
    if (connection_->bytesToWrite() + static_cast<std::int64_t>(text.size()) > maximumUnsentBytes) return;
    auto size = static_cast<std::int64_t>(text.size());
    TimePoint sentAt = queue_->now();
    // After a short write the stream could end in the middle of a line, so the connection is
    // dropped and not reused.
    if (connection_->write(text.data(), size) != size) {
      log().error("Send failed: %s", connection_->errorString().toStdString());
      handleDisconnect();
      return;
    }
    trace_.sent(size, sentAt);
  });
}

void WDAInputSocket::handleBytesWritten(std::uint64_t generation, std::int64_t bytes) {
  // Bytes reported by an earlier socket must not count towards the trace, which was cleared for
  // the new one.
  if (generation != generation_) return;
  trace_.written(bytes, queue_->now());
}

void WDAInputSocket::sendTap(double x, double y) { send({{"type", "tap"}, {"x", x}, {"y", y}}); }

void WDAInputSocket::sendKeys(const std::string& text, std::optional<int> frequency, std::optional<int> modifierFlags) {
  nlohmann::ordered_json value = nlohmann::ordered_json::array();
  for (auto& c : WDAText::characters(text)) value.push_back(std::move(c));
  nlohmann::ordered_json message = {{"type", "keys"}, {"value", std::move(value)}};
  // Options that are not given are left out of the message, not sent as null.
  if (frequency) message["frequency"] = *frequency;
  if (modifierFlags) message["modifierFlags"] = *modifierFlags;
  send(message);
}

void WDAInputSocket::sendTypeKey(const std::string& key, int modifierFlags) {
  send({{"type", "typeKey"}, {"key", key}, {"modifierFlags", modifierFlags}});
}

void WDAInputSocket::sendSwipe(double fromX, double fromY, double toX, double toY, int duration) {
  send({{"type", "swipe"}, {"fromX", fromX}, {"fromY", fromY}, {"toX", toX}, {"toY", toY}, {"duration", duration}});
}

void WDAInputSocket::sendButtonPress(const std::string& name) { send({{"type", "button"}, {"name", name}}); }

}  // namespace velmora
