#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QTimer;

namespace velmora {

// One Velmora per user session: a second launch hands over to the running
// instance, which then behaves as after a click on its launcher icon. The
// socket lives in the user's private runtime folder; the instance that
// serves it holds a lock on a file beside it for as long as it runs, so that
// a stalled instance is told from one that is gone. Without a private
// runtime folder the socket goes to a private folder in the user's cache;
// without either there is no channel. Only this user's processes are
// answered or believed.
class VelmoraInstanceChannel : public QObject {
  Q_OBJECT

 public:
  explicit VelmoraInstanceChannel(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);
  ~VelmoraInstanceChannel() override;

  static QString defaultSocketPath();
  const QString& socketPath() const { return socketPath_; }
  QString lockPath() const { return socketPath_ + QStringLiteral(".lock"); }

  // True when a running instance took the reopen request.
  bool notifyRunningInstance(int timeoutMs = 2000) const;
  enum class ListenResult { listening, handedOver, unavailable, holderNotResponding };
  // Serves the socket. When another instance holds it, that one is asked to
  // reopen for up to `holderWaitMs`: handedOver when it did, and this one
  // should end; holderNotResponding when it is alive but stalled, and this
  // one must not start beside it. Without handOver (a relaunch while the old
  // instance ends) the socket is taken over once the holder is gone, or at
  // the end of the wait, and the lock follows when the holder lets it go.
  ListenResult listen(bool handOver = true, int holderWaitMs = 5000);
  bool holdsLock() const { return lockHeld_; }

 signals:
  void reopenRequested();

 private:
  bool tryLock();
  bool serve();
  void serveConnection();

  QString socketPath_;
  QLocalServer* server_ = nullptr;
  int lockFd_ = -1;
  bool lockHeld_ = false;
  QTimer* lockRetry_ = nullptr;
  int openConnections_ = 0;
};

}  // namespace velmora
