/*
 * Reduces a setProperty request to a loggable summary: the property's name from the query and the
 * shape of the plist body, without its values. make reads the name first, so the error line can
 * carry it when the body does not parse. A missing name or a broken body is recorded in the result
 * rather than failing the call, and diagnosticDescription flattens that result into one line.
 */
#include "AirPlay/AirPlayMediaSetPropertyPayload.h"

#include "AirPlay/AirPlayPlistReading.h"
#include "Platform/Storage/PlistValue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

using namespace AirPlayPlistReading;

namespace {

// Returns -1 for a character that is no hex digit; percentDecoded tests for it before combining
// two digits.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes decoded; nothing when an escape is broken or the result
// is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 rejects it, while "%41"
    // passes and gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexDigit(text[i + 1]), low = hexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> AirPlayMediaSetPropertyPayload::propertyNameFrom(const AirPlayControlRequest& request) {
  auto query = request.routeQuery();
  if (!query || query->empty()) return std::nullopt;
  std::string_view rest = *query;
  std::string_view item;
  // Empty items are skipped: "&&rate=1" loses two separators and stops at "rate=1". A query made
  // of "&" alone leaves item empty and yields no name.
  while (!rest.empty()) {
    std::size_t end = rest.find('&');
    item = rest.substr(0, end);
    if (!item.empty()) break;
    if (end == std::string_view::npos) {
      rest = {};
      break;
    }
    rest.remove_prefix(end + 1);
  }
  if (item.empty()) return std::nullopt;
  std::string_view name = item.substr(0, item.find('='));
  if (name.empty()) return std::nullopt;
  // A name that does not decode is kept raw, so "%zz=1" still gives "%zz".
  if (auto decoded = percentDecoded(name)) return decoded;
  return std::string(name);
}

AirPlayMediaSetPropertyPayload AirPlayMediaSetPropertyPayload::make(const AirPlayControlRequest& request) {
  AirPlayMediaSetPropertyPayload payload;
  payload.propertyName = propertyNameFrom(request);
  if (request.body.empty()) {
    payload.bodyKind = "empty";
    return payload;
  }
  const auto& parsed = request.bodyPlist();
  if (!parsed) {
    VelmoraLogger::airPlay().error(
        "[AirPlayMedia] setProperty plist parse failed property=%{public}s bytes=%ld error=%{public}s",
        payload.propertyName.value_or("nil"), request.body.size(), parsed.error());
    payload.bodyKind = "parse-failed";
    return payload;
  }
  if (const auto* dictionary = parsed->asDictionary()) {
    payload.bodyKind = "dictionary";
    payload.plistKeys = sortedKeys(*dictionary);
  } else if (const auto* array = parsed->asArray()) {
    payload.bodyKind = "array";
    payload.itemCount = static_cast<std::int64_t>(array->size());
  } else {
    payload.bodyKind = "plist-" + typeName(*parsed);
  }
  return payload;
}

std::string AirPlayMediaSetPropertyPayload::diagnosticDescription() const {
  return "property=" + propertyName.value_or("nil") + " bodyKind=" + bodyKind + " keys=" + joined(plistKeys, ",") +
         " itemCount=" + (itemCount ? std::to_string(*itemCount) : std::string("nil"));
}

}  // namespace velmora
