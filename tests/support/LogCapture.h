#pragma once

#include <QtGlobal>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::test {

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
  void clear();

 private:
  static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);
  QtMessageHandler previous_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace velmora::test
