/*
 * Turns the front of a receive buffer into a control request and answers questions about that
 * request. parseHead finds the end of the header block, splits it into start line and headers, and
 * works out from Content-Length where the body ends. parse adds the body once enough bytes are
 * there; a caller that reads the body in pieces can keep the Head and do that step itself. The
 * route methods work on the stored path on demand, and the log and error texts are built from the
 * parsed fields. An empty result means more bytes are needed, while an error means the header
 * block cannot be used.
 */
#include "AirPlay/AirPlayControlRequest.h"

#include <QUrl>
#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "AirPlay/AirPlayHeaderNames.h"
#include "AirPlay/AirPlayPeerPlist.h"

namespace velmora {
namespace {

// Its length of four also sets how far parseHead steps back when a search resumes.
constexpr std::string_view headerTerminator = "\r\n\r\n";
constexpr std::string_view lineSeparator = "\r\n";
// Kept in lower case because sanitizedHeadersForLog compares them with lowercased names; an entry
// with a capital letter would match nothing.
constexpr std::array<std::string_view, 4> redactedHeaderNames = {"authorization", "x-apple-session-id", "x-apple-hkp",
                                                                 "x-apple-etu"};

// The blank, the tab and the other Unicode space separators; line breaks are kept.
bool isTrimmedSpace(char32_t c) {
  return c == 0x20 || c == 0x09 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one scalar of valid UTF-8 starting at `at`; returns it and its length.
std::pair<char32_t, std::size_t> scalarAt(std::string_view s, std::size_t at) {
  // The cast matters where char is signed: without it a byte such as 0xC2 would turn negative and
  // fail the comparisons below.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = std::min<std::size_t>(lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2, s.size() - at);
  // Strips the length bits from the lead byte. For the bytes C2 A0 the length is 2 and the mask
  // 0x1F, so the value starts as 2; the loop then gives (2 << 6) | 0x20 = 0xA0, the no-break
  // space.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte(at + i) & 0x3F);
  return {value, length};
}

// Returns a view into the same text, so it lives no longer than its source. A text made up of
// spaces yields an empty view, because the first loop then runs to the end.
std::string_view trimmed(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [c, length] = scalarAt(s, begin);
    if (!isTrimmedSpace(c)) break;
    begin += length;
  }
  // Walking backwards, the inner loop skips continuation bytes (10xxxxxx) to reach the lead byte,
  // so a multi-byte space is dropped whole and a letter is not cut in half.
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!isTrimmedSpace(scalarAt(s, start).first)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// The result holds at least one entry: an empty block gives one empty line, and "a\r\nb" gives "a"
// and "b". The views point into the block.
std::vector<std::string_view> splitLines(std::string_view block) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t next = block.find(lineSeparator, start);
    if (next == std::string_view::npos) {
      lines.push_back(block.substr(start));
      return lines;
    }
    lines.push_back(block.substr(start, next - start));
    start = next + lineSeparator.size();
  }
}

// An optional sign and one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars reads a minus sign but not a plus sign, so the text is rebuilt: "+5" is read as "5"
  // and "-5" stays as it is. A number beyond 64 bits comes back as an error and ends as no value.
  std::string number = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// Quotes a payload text the way the platform prints strings inside an enumeration value.
std::string quotedText(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          constexpr char digits[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += digits[c >> 4];
          out += digits[c & 0xF];
          out += "}";
        } else {
          // Bytes from 0x80 up also pass here unchanged, which keeps multi-byte UTF-8 characters
          // intact.
          out += ch;
        }
    }
  }
  out += "\"";
  return out;
}

std::optional<QUrl> parsedAbsoluteURL(const std::string& path) {
  QUrl url(QString::fromStdString(path), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

}  // namespace

std::expected<std::optional<AirPlayControlRequest::Parsed>, AirPlayControlRequest::ParseError>
AirPlayControlRequest::parse(ByteSpan buffer) {
  auto head = parseHead(buffer);
  if (!head) return std::unexpected(head.error());
  // Two cases of waiting share this exit: the header block has no end yet, or it is whole but part
  // of the body is still to come.
  if (!*head || buffer.size() < (*head)->consumedBytes) return std::nullopt;
  Head& whole = **head;
  whole.request.body.assign(buffer.begin() + static_cast<std::ptrdiff_t>(whole.bodyStart),
                            buffer.begin() + static_cast<std::ptrdiff_t>(whole.consumedBytes));
  return Parsed{std::move(whole.request), whole.consumedBytes};
}

std::expected<std::optional<AirPlayControlRequest::Head>, AirPlayControlRequest::ParseError>
AirPlayControlRequest::parseHead(ByteSpan buffer, std::size_t scannedBytes) {
  std::string_view data(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  // A terminator may straddle the end of what was searched before.
  std::size_t from = scannedBytes > headerTerminator.size() ? scannedBytes - headerTerminator.size() + 1 : 0;
  // After 100 searched bytes the search starts at 97, since the last three of them may be the
  // beginning of a terminator.
  std::size_t terminator = data.find(headerTerminator, std::min(from, data.size()));
  if (terminator == std::string_view::npos) return std::nullopt;

  std::string_view block = data.substr(0, terminator);
  // This check must come before trimming, because scalarAt relies on valid UTF-8.
  if (!isValidUtf8(block)) return std::unexpected(ParseError::malformedStartLine("headers are not UTF-8"));

  std::vector<std::string_view> lines = splitLines(block);
  if (lines.empty()) return std::unexpected(ParseError::malformedStartLine("missing start line"));

  AirPlayControlRequest request;
  std::string_view startLine = lines.front();
  std::size_t firstBlank = startLine.find(' ');
  // The start line is cut at its first two blanks. Further blanks end up in the protocol version,
  // and a line with fewer than two is malformed.
  std::size_t secondBlank =
      firstBlank == std::string_view::npos ? std::string_view::npos : startLine.find(' ', firstBlank + 1);
  if (secondBlank == std::string_view::npos) {
    return std::unexpected(ParseError::malformedStartLine(std::string(startLine)));
  }
  request.method = startLine.substr(0, firstBlank);
  request.path = startLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);
  request.protocolVersion = startLine.substr(secondBlank + 1);

  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(ParseError::malformedHeader(std::string(line)));
    std::string_view name = trimmed(line.substr(0, colon));
    if (name.empty()) return std::unexpected(ParseError::malformedHeader(std::string(line)));
    // A name repeated in the same spelling keeps its last value; spellings that differ in case
    // stay separate entries. Later colons belong to the value, so "Host: a:1" gives "a:1".
    request.headers[std::string(name)] = trimmed(line.substr(colon + 1));
  }

  std::int64_t bodyLength = 0;
  for (const auto& [name, value] : request.headers) {
    if (lowercasedHeaderName(name) != "content-length") continue;
    std::optional<std::int64_t> length = parseSignedDecimal(value);
    if (!length || *length < 0) return std::unexpected(ParseError::invalidContentLength(value));
    // The limit itself is accepted: 1048576 passes and 1048577 is refused. It also keeps the sum
    // at the end of this method small.
    if (*length > maximumContentLength) {
      return std::unexpected(ParseError::contentLengthExceedsLimit(value, maximumContentLength));
    }
    bodyLength = *length;
    break;
  }

  std::size_t bodyStart = terminator + headerTerminator.size();
  // With a 30-byte block and Content-Length 5, the body starts at 34 and the request takes 39
  // bytes. Without a Content-Length header the body is empty and both numbers are equal.
  return Head{std::move(request), bodyStart, bodyStart + static_cast<std::size_t>(bodyLength)};
}

std::optional<std::string> AirPlayControlRequest::headerValue(std::string_view name) const {
  std::string wanted = lowercasedHeaderName(name);
  for (const auto& [key, value] : headers) {
    if (lowercasedHeaderName(key) == wanted) return value;
  }
  return std::nullopt;
}

std::string AirPlayControlRequest::routePath() const {
  std::size_t scheme = path.find("://");
  if (scheme == std::string::npos) return path;
  if (auto url = parsedAbsoluteURL(path)) {
    std::string decoded = url->path(QUrl::FullyDecoded).toStdString();
    return decoded.empty() ? "/" : decoded;
  }
  // Reached when QUrl refuses the text. The path is then cut out by hand, from the first slash
  // after the host up to a query or fragment, and percent escapes are left in place.
  std::string_view rest = std::string_view(path).substr(scheme + 3);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  std::string_view fromSlash = rest.substr(slash);
  return std::string(fromSlash.substr(0, fromSlash.find_first_of("?#")));
}

std::string AirPlayControlRequest::routePathWithoutQuery() const {
  std::string route = routePath();
  // When neither character occurs, npos is lowered to the length and nothing is erased.
  route.erase(std::min(route.find_first_of("?#"), route.size()));
  return route.empty() ? "/" : route;
}

std::optional<std::string> AirPlayControlRequest::routeQuery() const {
  // The query of an absolute URL is taken here because routePath drops it.
  if (path.find("://") != std::string::npos) {
    if (auto url = parsedAbsoluteURL(path); url && url->hasQuery()) {
      return url->query(QUrl::FullyEncoded).toStdString();
    }
  }
  std::string route = routePath();
  std::size_t question = route.find('?');
  if (question == std::string::npos) return std::nullopt;
  // "/info?a=1#top" gives "a=1", and "/info?" gives an empty text, which differs from no value.
  std::string query = route.substr(question + 1);
  query.erase(std::min(query.find('#'), query.size()));
  return query;
}

std::string AirPlayControlRequest::sanitizedHeadersForLog() const {
  // The pairs point at the map's own entries, so original spelling and value are at hand without
  // copies while the lowercased name serves as sort key.
  std::vector<std::pair<std::string, const std::pair<const std::string, std::string>*>> sorted;
  sorted.reserve(headers.size());
  for (const auto& entry : headers) sorted.emplace_back(lowercasedHeaderName(entry.first), &entry);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out;
  for (const auto& [lowered, entry] : sorted) {
    if (!out.empty()) out += ";";
    out += entry->first;
    bool secret =
        std::find(redactedHeaderNames.begin(), redactedHeaderNames.end(), lowered) != redactedHeaderNames.end();
    out += secret ? "=<redacted>" : "=" + entry->second;
  }
  return out;
}

std::string toString(const AirPlayControlRequest::ParseError& error) {
  using Kind = AirPlayControlRequest::ParseError::Kind;
  switch (error.kind) {
    case Kind::malformedStartLine: return "malformedStartLine(" + quotedText(error.text) + ")";
    case Kind::malformedHeader: return "malformedHeader(" + quotedText(error.text) + ")";
    case Kind::invalidContentLength: return "invalidContentLength(" + quotedText(error.text) + ")";
    case Kind::contentLengthExceedsLimit:
      return "contentLengthExceedsLimit(" + quotedText(error.text) + ", maximum: " + std::to_string(error.maximum) +
             ")";
  }
  return {};
}

bool AirPlayControlRequest::operator==(const AirPlayControlRequest& other) const {
  return method == other.method && path == other.path && protocolVersion == other.protocolVersion &&
         headers == other.headers && body == other.body;
}

const std::expected<PlistValue, std::string>& AirPlayControlRequest::bodyPlist() const {
  // A failed parse is cached as well. Copies of the request share the cached result, so changing
  // the body of a copy does not bring a new parse.
  if (!parsedBody_)
    parsedBody_ = std::make_shared<const std::expected<PlistValue, std::string>>(AirPlayPeerPlist::parse(body));
  return *parsedBody_;
}

}  // namespace velmora
