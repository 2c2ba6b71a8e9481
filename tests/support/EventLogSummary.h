#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <filesystem>

namespace velmora::test {

// An event-log file as tests/peers/read_event_log.py reads it: {"events",
// "records", "problems"}; empty when the reader failed.
QJsonObject readEventLogSummary(const std::filesystem::path& file);

}  // namespace velmora::test
