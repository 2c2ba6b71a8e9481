#include "Platform/Keychain.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <memory>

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

// QtKeychain is asynchronous; each call here waits for its job in a local
// event loop so that callers on any thread get a synchronous answer.
template <typename JobT>
int runJob(JobT& job) {
  if (!QCoreApplication::instance()) return Keychain::notAvailable;
  job.setAutoDelete(false);
  // Never store in a plain file when no Secret Service answers.
  job.setInsecureFallback(false);
  QEventLoop loop;
  bool finished = false;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
    finished = true;
    loop.quit();
  });
  // A Secret Service that never answers must not hang the caller.
  QTimer::singleShot(kJobTimeoutMs, &loop, &QEventLoop::quit);
  job.start();
  if (!finished) loop.exec();
  return finished ? statusFor(job.error()) : Keychain::notAvailable;
}

}  // namespace

Keychain::ReadResult Keychain::read(const std::string& service, const std::string& account) {
  QKeychain::ReadPasswordJob job(QString::fromStdString(service));
  job.setKey(QString::fromStdString(account));
  ReadResult result;
  result.status = runJob(job);
  if (result.status == success) {
    QByteArray data = job.binaryData();
    result.data = Bytes(data.begin(), data.end());
  }
  return result;
}

int Keychain::update(const std::string& service, const std::string& account, ByteSpan data) {
  ReadResult existing = read(service, account);
  if (existing.status != success) return existing.status;
  if (existing.data) secureWipe(*existing.data);
  return add(service, account, data);
}

int Keychain::add(const std::string& service, const std::string& account, ByteSpan data) {
  QKeychain::WritePasswordJob job(QString::fromStdString(service));
  job.setKey(QString::fromStdString(account));
  QByteArray raw(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
  // Text is stored as text, so that the Secret Service's own tools show it
  // as it is; other bytes go in QtKeychain's encoded form.
  if (isValidUtf8(std::string_view(raw.constData(), static_cast<std::size_t>(raw.size())))) {
    job.setTextData(QString::fromUtf8(raw));
  } else {
    job.setBinaryData(raw);
  }
  return runJob(job);
}

int Keychain::remove(const std::string& service, const std::string& account) {
  QKeychain::DeletePasswordJob job(QString::fromStdString(service));
  job.setKey(QString::fromStdString(account));
  return runJob(job);
}

}  // namespace velmora
