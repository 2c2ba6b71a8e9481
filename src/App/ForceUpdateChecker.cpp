/*
 * Fetches a small JSON document, compares the build number in it with the configured one and
 * raises a flag when this build is lower. A check passes through address validation, one
 * asynchronous GET, a finish step that sorts out transport failures, and an evaluation step that
 * reads the JSON. Every early exit logs and leaves the flag as it was, so a failed check does not
 * block the application. The completion callback runs after evaluation, when the flag and message
 * are already up to date.
 */
#include "App/ForceUpdateChecker.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <charconv>
#include <nlohmann/json.hpp>

#include "Utilities/VelmoraLogger.h"

#ifndef VELMORA_MINIMUM_VERSION_URL
// A build that does not define the macro gets an empty string, which buildConfiguration() turns
// into an unset option.
#define VELMORA_MINIMUM_VERSION_URL ""
#endif
#ifndef VELMORA_BUILD_NUMBER
#define VELMORA_BUILD_NUMBER ""
#endif

namespace velmora {

namespace {

// Allocated once and never deleted, so logging still works while other static objects are being
// destroyed.
const Logger& log() {
  static const Logger* instance = new Logger(VelmoraLogger::subsystem, "ForceUpdate");
  return *instance;
}

constexpr const char* failedLine = "Force-update check failed (allowing launch): %s";

bool isLoopbackHost(const QString& host) {
  if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  return address.setAddress(host) && address.isLoopback();
}

}  // namespace

ForceUpdateChecker::Configuration ForceUpdateChecker::buildConfiguration() {
  Configuration c;
  if (std::string url = VELMORA_MINIMUM_VERSION_URL; !url.empty()) c.minimumVersionURL = url;
  if (std::string number = VELMORA_BUILD_NUMBER; !number.empty()) c.buildNumber = number;
  return c;
}

ForceUpdateChecker::ForceUpdateChecker(Configuration configuration, QObject* parent)
    : QObject(parent), configuration_(std::move(configuration)) {}

ForceUpdateChecker::~ForceUpdateChecker() = default;

std::optional<std::int64_t> ForceUpdateChecker::strictDecimal(std::string_view text) {
  std::size_t start = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    start = 1;
  }
  // The sign is taken off before the digit test, so "+-5" fails on its second sign and a lone "-"
  // fails as empty. A plus is not put back, because from_chars does not accept one: "+12" is
  // parsed as "12".
  const std::string_view digits = text.substr(start);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parsed with the sign so that the lowest value still fits.
  std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  // An out-of-range number is refused rather than clamped: 9223372036854775807 parses,
  // 9223372036854775808 gives nullopt.
  if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return value;
}

bool ForceUpdateChecker::isAllowedURL(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QStringLiteral("https")) return true;
  return scheme == QStringLiteral("http") && isLoopbackHost(url.host());
}

// When the address is missing or refused, the callback runs before this method returns; otherwise
// it runs later from finish(). Callers must cope with both.
void ForceUpdateChecker::checkConfiguredMinimumVersion(std::function<void()> done) {
  auto finished = [done] {
    if (done) done();
  };
  const QUrl url = configuration_.minimumVersionURL
                       ? QUrl(QString::fromStdString(*configuration_.minimumVersionURL), QUrl::StrictMode)
                       : QUrl();
  // An unset option leaves a default QUrl, which is invalid, so a missing setting and a malformed
  // one both end here.
  if (!url.isValid() || url.isRelative()) {
    log().error("VelmoraMinimumVersionURL not set in Info.plist — skipping force-update check");
    return finished();
  }
  if (!isAllowedURL(url)) {
    log().error(failedLine, "the address must use https (plain http only on this computer)");
    return finished();
  }
  if (!network_) {
    network_ = new QNetworkAccessManager(this);
    // Redirects are not followed, since their target would not have gone through isAllowedURL(). A
    // 302 reaches finish() as its own status and is rejected there as outside 200 to 299.
    network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  }
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setTransferTimeout(static_cast<int>(configuration_.timeout.count()));
  QNetworkReply* reply = network_->get(request);
  // The whole transfer shares one deadline, not only the silences in it.
  auto* deadline = new QTimer(reply);
  deadline->setSingleShot(true);
  connect(deadline, &QTimer::timeout, reply, [reply] { reply->abort(); });
  deadline->start(configuration_.timeout);
  // Stops an oversized download while it is still running instead of buffering it to the end.
  // Aborting makes the reply emit finished, so finish() still handles the outcome.
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
    if (received > maximumDocumentBytes) reply->abort();
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply, finished] { finish(reply, finished); });
}

void ForceUpdateChecker::finish(QNetworkReply* reply, std::function<void()> done) {
  // Deletion is deferred to the event loop, so the reply stays readable for the rest of this
  // method.
  reply->deleteLater();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Reading one byte past the limit tells an exact fit from an excess: 65536 bytes are accepted,
  // 65537 are not.
  const QByteArray body = reply->read(maximumDocumentBytes + 1);
  if (reply->error() == QNetworkReply::OperationCanceledError) {
    log().error(failedLine, body.size() > maximumDocumentBytes ? "The answer is too large." : "The request timed out.");
  } else if (reply->error() != QNetworkReply::NoError && status == 0) {
    log().error(failedLine, reply->errorString().toStdString());
  } else if (status < 200 || status > 299) {
    log().error(failedLine, "The server answered with status " + std::to_string(status) + ".");
  } else if (body.size() > maximumDocumentBytes) {
    log().error(failedLine, "The answer is too large.");
  } else {
    evaluate(body);
  }
  done();
}

void ForceUpdateChecker::evaluate(const QByteArray& body) {
  using Json = nlohmann::json;
  // With exceptions switched off, malformed input yields a discarded value that the next test
  // catches.
  const Json document = Json::parse(body.begin(), body.end(), nullptr, false);
  std::string decodeError;
  const Json* minimum = nullptr;
  const Json* text = nullptr;
  if (document.is_discarded() || !document.is_object()) {
    decodeError = "The data couldn’t be read because it isn’t in the correct format.";
  } else {
    auto m = document.find("minimumVersion");
    auto t = document.find("message");
    if (m == document.end()) {
      decodeError = "The data couldn’t be read because it is missing “minimumVersion”.";
    } else if (!m->is_string()) {
      decodeError = "“minimumVersion” is not a string.";
    } else if (t != document.end() && !t->is_null() && !t->is_string()) {
      decodeError = "“message” is not a string.";
    } else {
      // These pointers refer into the parsed document, which must therefore outlive their last use
      // below. A null message is treated like an absent one and leads to the default text.
      minimum = &*m;
      if (t != document.end() && t->is_string()) text = &*t;
    }
  }
  if (!minimum) {
    log().error(failedLine, decodeError);
    return;
  }
  const std::string minimumText = minimum->get<std::string>();
  const auto current = configuration_.buildNumber ? strictDecimal(*configuration_.buildNumber) : std::nullopt;
  const auto lowest = strictDecimal(minimumText);
  // Both numbers must parse before they are compared; a build without a number is never judged too
  // old.
  if (!current || !lowest) {
    log().error("Could not parse version strings — skipping force-update check");
    return;
  }
  // Equal is new enough: with a minimum of 120, build 120 returns here and build 119 goes on.
  if (*current >= *lowest) return;
  // The flag is announced only on its first rise, while a later check may still replace the
  // message.
  if (!updateRequired_) {
    updateRequired_ = true;
    emit updateRequiredChanged();
  }
  message_ = text ? text->get<std::string>() : defaultMessage;
  emit messageChanged();
  log().info("Force update required: current %s < minimum %s", *configuration_.buildNumber, minimumText);
}

}  // namespace velmora
