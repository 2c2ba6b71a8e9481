#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Cuts a child process's output into lines at the byte level, whatever the
// reads' boundaries: a line split across reads stays one line, and each line
// is decoded as UTF-8 on its own (invalid sequences become U+FFFD), so one
// bad byte costs one line's fidelity rather than the whole read. A line that
// grows past `maxLineBytes` without a line feed is handed out as it stands.
class ChildOutputLineBuffer {
 public:
  static constexpr std::size_t defaultMaxLineBytes = 64 * 1024;

  explicit ChildOutputLineBuffer(std::size_t maxLineBytes = defaultMaxLineBytes) : maxLineBytes_(maxLineBytes) {}

  // The lines that `bytes` completes, without their line feeds.
  std::vector<std::string> append(std::string_view bytes);
  // The unterminated tail at the end of the output, if any.
  std::optional<std::string> finish();

  static std::string decodeLossy(std::string_view bytes);

 private:
  std::size_t maxLineBytes_;
  std::string pending_;
  bool cutAtCap_ = false;
};

}  // namespace velmora
