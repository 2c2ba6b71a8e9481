/*
 * Turns the bytes gathered so far from a connection into one HTTP request. Parsing has three
 * outcomes: a whole request, an empty optional while bytes are still missing, or an error carrying
 * the HTTP status to answer with. Nothing is remembered between calls, so each call reads the
 * buffer again from its first byte. The head is cut up as views into that buffer, and only the
 * finished method, path, headers and body are copied into the request.
 */
#include "Agent/EasyAgentHTTPRequest.h"

#include <QString>
#include <algorithm>
#include <charconv>
#include <vector>

namespace velmora {

namespace {

// Length of the UTF-8 white-space character at the start of `text`, or 0.
std::size_t whitespaceAtStart(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Reads past the end give 0, so a character cut short matches none of the sequences below.
  auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::size_t whitespaceAtEnd(std::string_view text) {
  // A suffix counts only when the white-space character fills it: " x" has white space of length
  // 1, not 2, and is left alone.
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length)
    if (whitespaceAtStart(text.substr(text.size() - length)) == length) return length;
  return 0;
}

std::string lowerCased(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

std::string upperCased(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUpper().toStdString();
}

enum class LengthReading { value, unreadable, negative, tooLarge };

// A decimal integer with an optional sign; an unreadable text counts as 0.
LengthReading readContentLength(std::string_view text, std::uint64_t& length) {
  length = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A lone sign or "12, 12" is unreadable. Since only digits remain after this, from_chars
  // consumes the whole text and `end` needs no check.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return LengthReading::unreadable;
  // "-0" and "-000" pass as 0, while "-5" is negative.
  if (negative)
    return text.find_first_not_of('0') == std::string_view::npos ? LengthReading::value : LengthReading::negative;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error == std::errc::result_out_of_range) return LengthReading::tooLarge;
  return LengthReading::value;
}

}  // namespace

// The result is a view into the caller's text and must not outlive it. Text that is all white
// space ends up empty, which stops both loops.
std::string_view trimmedWhitespace(std::string_view text) {
  while (std::size_t n = whitespaceAtStart(text)) text.remove_prefix(n);
  while (std::size_t n = whitespaceAtEnd(text)) text.remove_suffix(n);
  return text;
}

// Runs of white space yield no empty pieces: " a  b" gives "a" and "b", both views into `text`.
std::vector<std::string_view> splitAtWhitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    if (std::size_t n = whitespaceAtStart(text.substr(i))) {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

std::string EasyAgentHTTPRequest::pathWithoutQuery() const { return path.substr(0, path.find('?')); }

namespace {
constexpr std::string_view requestHeadEnd = "\r\n\r\n";
std::string_view requestBytesAsText(ByteSpan buffer) {
  return {reinterpret_cast<const char*>(buffer.data()), buffer.size()};
}
}  // namespace

bool EasyAgentHTTPRequest::hasCompleteHead(ByteSpan buffer) {
  return requestBytesAsText(buffer).find(requestHeadEnd) != std::string_view::npos;
}

std::expected<std::optional<EasyAgentHTTPRequest>, EasyAgentEndpointError> EasyAgentHTTPRequest::parse(
    ByteSpan buffer, std::size_t maximumTotalBytes) {
  const std::string_view bytes = requestBytesAsText(buffer);
  const std::size_t blank = bytes.find(requestHeadEnd);
  if (blank == std::string_view::npos) {
    // With no blank line yet, everything received is head, so the whole buffer counts against the
    // limit.
    if (bytes.size() > maximumHeaderBytes)
      return std::unexpected(EasyAgentEndpointError{431, "Request headers too large"});
    return std::nullopt;
  }
  const std::string_view head = bytes.substr(0, blank);
  // Only the head must be UTF-8, which the case conversions below rely on; the body may hold any
  // bytes.
  if (!isValidUtf8(head)) return std::unexpected(EasyAgentEndpointError{400, "Headers are not UTF-8"});

  std::vector<std::string_view> lines;
  // At least one line is pushed even for an empty head, so lines[0] exists below.
  for (std::size_t start = 0;;) {
    std::size_t end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }

  std::vector<std::string_view> tokens;
  // Splits at spaces only and drops empty tokens. In "GET  /a" the tokens end at 3 and 7, then
  // `start` becomes 8, past the size, and the loop ends.
  for (std::size_t start = 0; start <= lines[0].size();) {
    std::size_t end = std::min(lines[0].find(' ', start), lines[0].size());
    if (end > start) tokens.push_back(lines[0].substr(start, end - start));
    start = end + 1;
  }
  if (tokens.size() < 2) return std::unexpected(EasyAgentEndpointError{400, "Malformed request line"});

  EasyAgentHTTPRequest request;
  request.method = upperCased(tokens[0]);
  request.path = std::string(tokens[1]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    request.headers[lowerCased(trimmedWhitespace(lines[i].substr(0, colon)))] =
        std::string(trimmedWhitespace(lines[i].substr(colon + 1)));
  }

  std::uint64_t length = 0;
  auto found = request.headers.find("content-length");
  switch (readContentLength(found == request.headers.end() ? "0" : found->second, length)) {
    case LengthReading::negative: return std::unexpected(EasyAgentEndpointError{400, "Invalid Content-Length"});
    case LengthReading::unreadable: length = 0; break;
    case LengthReading::tooLarge: return std::unexpected(EasyAgentEndpointError{413, "Request too large"});
    case LengthReading::value: break;
  }
  const std::size_t bodyStart = blank + 4;
  // Testing `length` first keeps the subtraction from wrapping. With a maximum of 100 and a body
  // starting at 40, 60 passes and 61 is refused, before the body has to arrive.
  if (length > maximumTotalBytes || bodyStart > maximumTotalBytes - length)
    return std::unexpected(EasyAgentEndpointError{413, "Request too large"});
  // The blank line was found, so the size is at least `bodyStart`. Bytes beyond the declared
  // length are left out of the body.
  if (bytes.size() - bodyStart < length) return std::nullopt;
  request.body.assign(buffer.begin() + static_cast<std::ptrdiff_t>(bodyStart),
                      buffer.begin() + static_cast<std::ptrdiff_t>(bodyStart + length));
  return request;
}

}  // namespace velmora
