#include "Automation/EasyAutomationReplaySessionSummary.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <cmath>

namespace velmora {

std::string EasyAutomationReplaySessionSummary::displayTitle() const {
  const auto ms = static_cast<qint64>(std::isfinite(startedAt) ? startedAt * 1000.0 : 0);
  const QTime time = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().time();
  // The medium style is the locale's long time format (hours, minutes and
  // seconds) without its time zone.
  QString format = QLocale().timeFormat(QLocale::LongFormat);
  format.remove(QRegularExpression(QStringLiteral("\\s*t+\\s*$|^\\s*t+\\s*")));
  return QLocale().toString(time, format).toStdString();
}

}  // namespace velmora
