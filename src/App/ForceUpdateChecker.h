#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QNetworkAccessManager;
class QNetworkReply;

namespace velmora {

// Asks a published document for the lowest build that may still run and
// says whether this one is older. Any failure only logs: the application
// stays usable. A check never lowers `updateRequired` again. Main thread.
class ForceUpdateChecker : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* defaultMessage = "Please update Velmora to continue.";
  // The document is a few bytes; a server sending more is not answering.
  static constexpr qint64 maximumDocumentBytes = 65536;

  struct Configuration {
    std::optional<std::string> minimumVersionURL;  // the "VelmoraMinimumVersionURL" build setting
    std::optional<std::string> buildNumber;        // this build's number
    std::chrono::milliseconds timeout = std::chrono::seconds(5);
  };
  // The values this build was made with.
  static Configuration buildConfiguration();

  explicit ForceUpdateChecker(Configuration configuration = buildConfiguration(), QObject* parent = nullptr);
  ~ForceUpdateChecker() override;

  bool updateRequired() const { return updateRequired_; }
  const std::string& message() const { return message_; }

  // `done` runs when the check has ended, whatever its outcome.
  void checkConfiguredMinimumVersion(std::function<void()> done = {});

  // An optional sign, then ASCII digits only, within the signed 64-bit range.
  static std::optional<std::int64_t> strictDecimal(std::string_view text);
  // https anywhere, plain http only to a loopback host: anyone on the path
  // could otherwise lock the window for good.
  static bool isAllowedURL(const QUrl& url);

 signals:
  void updateRequiredChanged();
  void messageChanged();

 private:
  void finish(QNetworkReply* reply, std::function<void()> done);
  void evaluate(const QByteArray& body);

  Configuration configuration_;
  QNetworkAccessManager* network_ = nullptr;
  bool updateRequired_ = false;
  std::string message_;
};

}  // namespace velmora
