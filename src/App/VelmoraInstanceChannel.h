#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace velmora {

// One Velmora per user session: a second launch hands over to the running
// instance, which then behaves as after a click on its launcher icon. The
// socket lives in the user's private runtime folder.
class VelmoraInstanceChannel : public QObject {
  Q_OBJECT

 public:
  explicit VelmoraInstanceChannel(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);
  ~VelmoraInstanceChannel() override;

  static QString defaultSocketPath();
  const QString& socketPath() const { return socketPath_; }

  // True when a running instance took the reopen request.
  bool notifyRunningInstance(int timeoutMs = 2000) const;
  enum class ListenResult { listening, handedOver, unavailable };
  // Serves the socket. When another instance is serving it, that one has
  // taken the reopen request (handedOver) and this one should end. Without
  // handOver the socket is taken over from whoever holds it.
  ListenResult listen(bool handOver = true);

 signals:
  void reopenRequested();

 private:
  void serveConnection();

  QString socketPath_;
  QLocalServer* server_ = nullptr;
};

}  // namespace velmora
