#include "Platform/Storage/Keychain.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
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

void Keychain::readAsync(const std::string& service, const std::string& account, QObject* context,
                         std::chrono::milliseconds deadline, std::function<void(ReadResult)> done) {
  if (!QCoreApplication::instance() || !secretServiceReachable()) {
    done(ReadResult{notAvailable, std::nullopt});
    return;
  }
  auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(service));
  job->setKey(QString::fromStdString(account));
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  // The job goes when it ends, whether or not anyone still waits for it.
  QObject::connect(job, &QKeychain::Job::finished, job, &QObject::deleteLater);
  auto answered = std::make_shared<bool>(false);
  auto callback = std::make_shared<std::function<void(ReadResult)>>(std::move(done));
  QObject::connect(job, &QKeychain::Job::finished, context, [job, answered, callback] {
    if (std::exchange(*answered, true)) return;
    JobOutcome outcome = outcomeOf(*job);
    ReadResult result{outcome.status, std::nullopt};
    if (result.status == success) result.data = Bytes(outcome.data.begin(), outcome.data.end());
    outcome.data.fill('\0');
    (*callback)(std::move(result));
  });
  QTimer::singleShot(deadline, context, [answered, callback] {
    if (std::exchange(*answered, true)) return;
    (*callback)(ReadResult{timedOut, std::nullopt});
  });
  job->start();
}

std::optional<bool> Keychain::defaultCollectionLocked() {
  static std::atomic<int> probes{0};
  const QString name = QStringLiteral("velmora-secret-service-lock-probe-%1").arg(probes.fetch_add(1));
  std::optional<bool> locked;
  {
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    if (bus.isConnected()) {
      QDBusMessage get = QDBusMessage::createMethodCall(
          QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets/aliases/default"),
          QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
      get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
      // A short wait: this only chooses the sentence a failure is told with.
      const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
      if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        locked = qvariant_cast<QDBusVariant>(reply.arguments().front()).variant().toBool();
    }
  }
  QDBusConnection::disconnectFromBus(name);
  return locked;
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
