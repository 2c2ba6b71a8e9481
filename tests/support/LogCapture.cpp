/*
 * Records Qt log messages and checks them against expected lines. The static handler finds the
 * live capture through one atomic pointer and appends each message under that capture's mutex; the
 * queries take the same mutex. LogLine::matches does the structured comparison with small text
 * scanners that respect field and word borders, while contains() and count() look for plain
 * substrings.
 */
#include "support/LogCapture.h"

#include <QString>
#include <atomic>
#include <string_view>

namespace velmora::test {

namespace {
std::atomic<LogCapture*> current{nullptr};

constexpr std::string_view subsystemPrefix = "com.tamsel.Velmora.";

bool logWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// Keeps a key from matching the tail of a longer one: id= inside uuid=4 follows a u and is
// refused.
bool logFieldStartsAt(std::string_view message, std::size_t at) {
  return at == 0 || message[at - 1] == ' ' || message[at - 1] == ']' || message[at - 1] == '(' ||
         message[at - 1] == ',';
}

bool logValueEndsAt(std::string_view message, std::size_t at) {
  return at == message.size() || message[at] == ' ' || message[at] == ',' || message[at] == ')' || message[at] == ';';
}

// `key=value` as its own field; a value may hold spaces if the line's does.
bool hasLogField(std::string_view message, std::string_view key, const std::string* value) {
  const std::string needle = std::string(key) + "=";
  // The search goes on after a refused hit, since the same key may occur again later in the line.
  for (std::size_t at = message.find(needle); at != std::string_view::npos; at = message.find(needle, at + 1)) {
    if (!logFieldStartsAt(message, at)) continue;
    const std::size_t start = at + needle.size();
    if (!value) return true;
    // The expected value is compared at its own length and must then meet an end: for port=70, the
    // value 7 is refused because a 0 follows. This is also what lets a value contain spaces.
    if (message.substr(start, value->size()) == *value && logValueEndsAt(message, start + value->size())) return true;
  }
  return false;
}

bool hasLogWord(std::string_view message, std::string_view word) {
  for (std::size_t at = message.find(word); at != std::string_view::npos; at = message.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !logWordChar(message[at - 1])) && (end == message.size() || !logWordChar(message[end])))
      return true;
  }
  return false;
}
}  // namespace

bool LogLine::matches(const std::string& qtCategory, const std::string& message) const {
  if (!category.empty()) {
    const std::string_view name(qtCategory);
    // The category is compared without the prefix, and a message from outside the subsystem fails
    // as soon as a category is asked for.
    if (!name.starts_with(subsystemPrefix) || name.substr(subsystemPrefix.size()) != category) return false;
  }
  const std::string_view text(message);
  if (!tag.empty() && !text.starts_with("[" + tag + "]")) return false;
  for (const auto& [key, value] : fields)
    if (!hasLogField(text, key, &value)) return false;
  for (const auto& key : keys)
    if (!hasLogField(text, key, nullptr)) return false;
  for (const auto& value : values)
    if (!hasLogWord(text, value)) return false;
  return true;
}

LogCapture::LogCapture() {
  // Set before the handler is installed, so that the first message already finds its capture. The
  // destructor goes the other way round.
  current.store(this);
  previous_ = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture() {
  qInstallMessageHandler(previous_);
  current.store(nullptr);
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  LogCapture* self = current.load();
  if (!self) return;
  std::lock_guard lock(self->mutex_);
  // Qt may pass a null category, which is stored as an empty string. Nothing is forwarded to the
  // previous handler, so captured messages do not reach it.
  self->lines_.push_back({context.category ? context.category : "", type, message.toStdString()});
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Compares the full Qt category, prefix included, unlike LogLine; an empty one selects every line.
std::vector<std::string> LogCapture::messages(const std::string& category) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& l : lines_)
    if (category.empty() || l.category == category) out.push_back(l.message);
  return out;
}

bool LogCapture::contains(const std::string& text) const {
  std::lock_guard lock(mutex_);
  for (const auto& l : lines_)
    if (l.message.find(text) != std::string::npos) return true;
  return false;
}

std::size_t LogCapture::count(const std::string& text) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& l : lines_)
    if (l.message.find(text) != std::string::npos) ++n;
  return n;
}

// Takes no lock itself, because countLines() locks the same non-recursive mutex.
bool LogCapture::has(const LogLine& line) const { return countLines(line) > 0; }

std::size_t LogCapture::countLines(const LogLine& line) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& l : lines_)
    if (line.matches(l.category, l.message)) ++n;
  return n;
}

std::string LogCapture::dump() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& l : lines_) out += l.category + ": " + l.message + "\n";
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace velmora::test
