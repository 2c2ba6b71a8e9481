#pragma once

#include <QByteArray>
#include <QObject>
#include <cstdint>
#include <span>
#include <string>

class QSocketNotifier;

namespace velmora {

// One open HID channel: a connected non-blocking SOCK_SEQPACKET socket (one
// packet per HIDP message), served by QSocketNotifiers on the thread it was
// created on (the main thread). Owns the socket; close() or destruction
// closes it and no signal follows.
class BluetoothL2CAPChannel final : public QObject {
  Q_OBJECT
 public:
  BluetoothL2CAPChannel(int fd, std::string remoteAddress, std::uint16_t psm, QObject* parent = nullptr);
  ~BluetoothL2CAPChannel() override;

  const std::string& remoteAddress() const { return remoteAddress_; }
  std::uint16_t psm() const { return psm_; }
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends one message without blocking: 0 when the socket took it (then
  // writeComplete follows), EAGAIN when it has no room now (then
  // queueSpaceAvailable follows once it has), another errno on failure,
  // ENOTCONN after close. At most 65535 bytes.
  int write(std::span<const std::uint8_t> bytes);
  void close();

 signals:
  void dataReceived(const QByteArray& message);
  void writeComplete(int status);
  void queueSpaceAvailable();
  // The peer hung up or the link failed; the socket is closed by then.
  void closed(int error);

 private:
  void readReady();
  void writeReady();
  void closeWithError(int error);

  int fd_ = -1;
  std::string remoteAddress_;
  std::uint16_t psm_ = 0;
  QSocketNotifier* readNotifier_ = nullptr;
  QSocketNotifier* writeNotifier_ = nullptr;
};

}  // namespace velmora
