#pragma once

#include <QtGlobal>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

// A log line as a test expects it, by what stays when the line is reworded:
// its category ("UI", without the subsystem), its leading "[Tag]", its
// key=value fields, keys that must be there with any value, and values a
// line without fields carries in its prose (each a whole word). Parts left
// empty match anything.
struct LogLine {
  std::string category{};
  std::string tag{};
  std::vector<std::pair<std::string, std::string>> fields{};
  std::vector<std::string> keys{};
  std::vector<std::string> values{};

  bool matches(const std::string& qtCategory, const std::string& message) const;
};

// Collects log lines while it lives (one at a time per process).
class LogCapture {
 public:
  struct Line {
    std::string category;
    QtMsgType type;
    std::string message;
  };
  LogCapture();
  ~LogCapture();
  std::vector<Line> lines() const;
  std::vector<std::string> messages(const std::string& category = {}) const;
  bool contains(const std::string& text) const;
  // How many lines hold `text`.
  std::size_t count(const std::string& text) const;
  bool has(const LogLine& line) const;
  std::size_t countLines(const LogLine& line) const;
  // Every line, one a row, for a failed expectation's message.
  std::string dump() const;
  void clear();

 private:
  static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);
  QtMessageHandler previous_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace velmora::test
