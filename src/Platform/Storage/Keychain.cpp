#include "Platform/Storage/Keychain.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusVariant>
#include <QEventLoop>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora {

namespace {

constexpr int kJobTimeoutMs = 25000;

int statusFor(QKeychain::Error error) {
  switch (error) {
    case QKeychain::NoError: return Keychain::success;
    case QKeychain::EntryNotFound: return Keychain::itemNotFound;
    case QKeychain::AccessDeniedByUser: return Keychain::userCanceled;
    case QKeychain::AccessDenied: return Keychain::authFailed;
    case QKeychain::NoBackendAvailable: return Keychain::notAvailable;
    case QKeychain::NotImplemented: return Keychain::unimplemented;
    case QKeychain::CouldNotDeleteEntry:
    case QKeychain::OtherError: return Keychain::internalError;
  }
  return Keychain::internalError;
}

struct JobOutcome {
  int status = Keychain::notAvailable;
  QByteArray data;  // a read's secret
};

JobOutcome outcomeOf(QKeychain::Job& job) {
  JobOutcome outcome{statusFor(job.error()), {}};
  if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(&job); read && outcome.status == Keychain::success)
    outcome.data = read->binaryData();
  return outcome;
}

// QtKeychain is asynchronous, and its Secret Service jobs complete only on
// the application's main thread. A call on the main thread waits for its job
// in a local event loop; a call on any other thread hands its job to the main
// thread and waits for the answer there, without blocking the main thread.
// Either way the caller gets a synchronous answer.
JobOutcome runJob(std::unique_ptr<QKeychain::Job> job) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return {};
  job->setAutoDelete(false);
  // Never store in a plain file when no Secret Service answers.
  job->setInsecureFallback(false);
  if (QThread::currentThread() == app->thread()) {
    QEventLoop loop;
    bool finished = false;
    QObject::connect(job.get(), &QKeychain::Job::finished, &loop, [&] {
      finished = true;
      loop.quit();
    });
    // A Secret Service that never answers must not hang the caller.
    QTimer::singleShot(kJobTimeoutMs, &loop, &QEventLoop::quit);
    job->start();
    if (!finished) loop.exec();
    return finished ? outcomeOf(*job) : JobOutcome{};
  }
  struct Handoff {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<JobOutcome> outcome;
  };
  auto handoff = std::make_shared<Handoff>();
  QKeychain::Job* handed = job.release();
  handed->moveToThread(app->thread());
  // The job ends its own life on the main thread, even after the caller stopped waiting.
  QObject::connect(handed, &QKeychain::Job::finished, handed, [handoff, handed] {
    {
      std::lock_guard lock(handoff->mutex);
      handoff->outcome = outcomeOf(*handed);
    }
    handoff->done.notify_all();
    handed->deleteLater();
  });
  QMetaObject::invokeMethod(
      handed, [handed] { handed->start(); }, Qt::QueuedConnection);
  std::unique_lock lock(handoff->mutex);
  if (!handoff->done.wait_for(lock, std::chrono::milliseconds(kJobTimeoutMs),
                              [&] { return handoff->outcome.has_value(); }))
    return {};
  JobOutcome outcome = std::move(*handoff->outcome);
  handoff->outcome.reset();
  return outcome;
}

}  // namespace

Keychain::ReadResult Keychain::read(const std::string& service, const std::string& account) {
  // Nothing to wait for when no Secret Service is on the bus.
  if (!secretServiceReachable()) return ReadResult{notAvailable, std::nullopt};
  auto job = std::make_unique<QKeychain::ReadPasswordJob>(QString::fromStdString(service));
  job->setKey(QString::fromStdString(account));
  JobOutcome outcome = runJob(std::move(job));
  ReadResult result;
  result.status = outcome.status;
  if (result.status == success) result.data = Bytes(outcome.data.begin(), outcome.data.end());
  outcome.data.fill('\0');
  return result;
}

namespace {

enum class KeyringLock { unlocked, locked, noService, noAnswer };

// Asks the Secret Service whether its default collection is locked, on the
// caller's event loop and never longer than `deadline`. A read of a locked
// collection waits on its unlock prompt, so this is asked first. The call
// starts an activatable keyring that is not running yet.
void askKeyringLock(QObject* context, std::chrono::milliseconds deadline, std::function<void(KeyringLock)> done) {
  static std::atomic<int> asks{0};
  // A connection of its own: the session bus may have changed since the last read.
  const QString name = QStringLiteral("velmora-secret-service-lock-%1").arg(asks.fetch_add(1));
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
  if (!bus.isConnected()) {
    QDBusConnection::disconnectFromBus(name);
    done(KeyringLock::noService);
    return;
  }
  QDBusMessage get = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets/aliases/default"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
  const int timeoutMs = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(deadline.count(), 1, 600000));
  // Not owned by `context`: the call always ends (at its timeout at the
  // latest), and its connection is let go then, whoever still waits.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(get, timeoutMs));
  QPointer<QObject> guard(context);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, name, guard, done] {
    const QDBusMessage reply = watcher->reply();
    watcher->deleteLater();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [name] { QDBusConnection::disconnectFromBus(name); }, Qt::QueuedConnection);
    if (!guard) return;
    if (reply.type() == QDBusMessage::ReplyMessage) {
      const bool locked =
          !reply.arguments().isEmpty() && qvariant_cast<QDBusVariant>(reply.arguments().front()).variant().toBool();
      return done(locked ? KeyringLock::locked : KeyringLock::unlocked);
    }
    const QString error = reply.errorName();
    if (error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        error == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
        error == QLatin1String("org.freedesktop.DBus.Error.Disconnected") ||
        error.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn.")))
      return done(KeyringLock::noService);
    if (error == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
        error == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
        error == QLatin1String("org.freedesktop.DBus.Error.TimedOut"))
      return done(KeyringLock::noAnswer);
    // No default collection, for one: the read itself tells.
    done(KeyringLock::unlocked);
  });
}

void runKeyringReadJob(const std::string& service, const std::string& account, QObject* context,
                       std::chrono::milliseconds deadline, std::function<void(Keychain::ReadResult)> done) {
  auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(service));
  job->setKey(QString::fromStdString(account));
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  // The job goes when it ends, whether or not anyone still waits for it.
  QObject::connect(job, &QKeychain::Job::finished, job, &QObject::deleteLater);
  auto answered = std::make_shared<bool>(false);
  auto callback = std::make_shared<std::function<void(Keychain::ReadResult)>>(std::move(done));
  QObject::connect(job, &QKeychain::Job::finished, context, [job, answered, callback] {
    if (std::exchange(*answered, true)) return;
    JobOutcome outcome = outcomeOf(*job);
    Keychain::ReadResult result{outcome.status, std::nullopt};
    if (result.status == Keychain::success) result.data = Bytes(outcome.data.begin(), outcome.data.end());
    outcome.data.fill('\0');
    (*callback)(std::move(result));
  });
  QTimer::singleShot(deadline, context, [answered, callback] {
    if (std::exchange(*answered, true)) return;
    (*callback)(Keychain::ReadResult{Keychain::timedOut, std::nullopt});
  });
  job->start();
}

}  // namespace

void Keychain::readAsync(const std::string& service, const std::string& account, QObject* context,
                         std::chrono::milliseconds deadline, std::function<void(ReadResult)> done) {
  if (!QCoreApplication::instance()) {
    done(ReadResult{notAvailable, std::nullopt});
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  auto left = [start, deadline] {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return std::max(deadline - spent, std::chrono::milliseconds(1));
  };
  QPointer<QObject> guard(context);
  askKeyringLock(context, deadline, [=, done = std::move(done)](KeyringLock lock) mutable {
    switch (lock) {
      case KeyringLock::noService: return done(ReadResult{notAvailable, std::nullopt});
      case KeyringLock::locked: return done(ReadResult{locked, std::nullopt});
      case KeyringLock::noAnswer: return done(ReadResult{timedOut, std::nullopt});
      case KeyringLock::unlocked: break;
    }
    if (!guard) return;
    runKeyringReadJob(service, account, guard, left(), [=, done = std::move(done)](ReadResult result) mutable {
      if (result.status == success || result.status == itemNotFound || result.status == timedOut || !guard)
        return done(std::move(result));
      // A refusal may come from a keyring locked or gone meanwhile, which
      // the job's own status does not tell.
      const int status = result.status;
      askKeyringLock(guard, left(), [status, done = std::move(done)](KeyringLock now) {
        if (now == KeyringLock::locked) return done(ReadResult{locked, std::nullopt});
        if (now == KeyringLock::noService) return done(ReadResult{notAvailable, std::nullopt});
        done(ReadResult{status, std::nullopt});
      });
    });
  });
}

int Keychain::update(const std::string& service, const std::string& account, ByteSpan data) {
  ReadResult existing = read(service, account);
  if (existing.status != success) return existing.status;
  if (existing.data) secureWipe(*existing.data);
  return add(service, account, data);
}

int Keychain::add(const std::string& service, const std::string& account, ByteSpan data) {
  auto job = std::make_unique<QKeychain::WritePasswordJob>(QString::fromStdString(service));
  job->setKey(QString::fromStdString(account));
  QByteArray raw(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
  // Text is stored as text, so that the Secret Service's own tools show it
  // as it is; other bytes go in QtKeychain's encoded form.
  if (isValidUtf8(std::string_view(raw.constData(), static_cast<std::size_t>(raw.size())))) {
    job->setTextData(QString::fromUtf8(raw));
  } else {
    job->setBinaryData(raw);
  }
  raw.fill('\0');
  return runJob(std::move(job)).status;
}

bool Keychain::secretServiceReachable() {
  // A connection of its own: the caller may be on any thread.
  static std::atomic<int> probes{0};
  const QString name = QStringLiteral("velmora-secret-service-probe-%1").arg(probes.fetch_add(1));
  bool reachable = false;
  {
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    if (bus.isConnected() && bus.interface()) {
      const QString secrets = QStringLiteral("org.freedesktop.secrets");
      QDBusReply<bool> registered = bus.interface()->isServiceRegistered(secrets);
      reachable = registered.isValid() && registered.value();
      if (!reachable) {
        QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
        reachable = activatable.isValid() && activatable.value().contains(secrets);
      }
    }
  }
  QDBusConnection::disconnectFromBus(name);
  return reachable;
}

int Keychain::remove(const std::string& service, const std::string& account) {
  auto job = std::make_unique<QKeychain::DeletePasswordJob>(QString::fromStdString(service));
  job->setKey(QString::fromStdString(account));
  return runJob(std::move(job)).status;
}

}  // namespace velmora
