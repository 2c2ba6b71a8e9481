/*
 * Runs the Python event-log reader on a file and parses the JSON it prints; output that is no JSON
 * object also gives an empty result.
 */
#include "support/EventLogSummary.h"

#include <QJsonDocument>

#include "support/TestSupport.h"

namespace velmora::test {

QJsonObject readEventLogSummary(const std::filesystem::path& file) {
  const auto read = runCommand({python(), sourcePath("tests/peers/read_event_log.py"), file.string()});
  if (read.exitCode != 0) return {};
  return QJsonDocument::fromJson(QByteArray::fromStdString(read.out)).object();
}

}  // namespace velmora::test
