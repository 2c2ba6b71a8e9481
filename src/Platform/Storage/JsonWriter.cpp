/*
 * A recursive walk appends each JSON value to one output string, with `depth` carrying the
 * indentation level. Strings and object keys both go through quoted, and floating-point values
 * through number, so these two methods fix the text form wherever a value appears. The options are
 * passed down unchanged to every level.
 */
#include "Platform/Storage/JsonWriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace velmora {

namespace {

void writeValue(std::string& out, const nlohmann::ordered_json& v, const JsonWriter::Options& o, int depth);

void newline(std::string& out, const JsonWriter::Options& o, int depth) {
  if (!o.prettyPrinted) return;
  out.push_back('\n');
  // Two blanks per level, so depth 2 gives four.
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void writeValue(std::string& out, const nlohmann::ordered_json& v, const JsonWriter::Options& o, int depth) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null: out += "null"; break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case T::number_float: out += JsonWriter::number(v.get<double>()); break;
    case T::string: out += JsonWriter::quoted(v.get_ref<const std::string&>(), o.escapeSlashes); break;
    case T::array: {
      out.push_back('[');
      // Empty arrays and objects stay closed up as [] or {} even in pretty form.
      if (v.empty()) {
        out.push_back(']');
        break;
      }
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, o, depth + 1);
        writeValue(out, item, o, depth + 1);
      }
      newline(out, o, depth);
      out.push_back(']');
      break;
    }
    case T::object: {
      out.push_back('{');
      if (v.empty()) {
        out.push_back('}');
        break;
      }
      // Pointers to the keys inside `v` are sorted, so neither keys nor values are copied.
      std::vector<const std::string*> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      // The order is by bytes, not by locale: "Z" (0x5A) comes before "a" (0x61). Unsorted output
      // keeps insertion order.
      if (o.sortedKeys) std::sort(keys.begin(), keys.end(), [](auto a, auto b) { return *a < *b; });
      bool first = true;
      for (const std::string* key : keys) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, o, depth + 1);
        out += JsonWriter::quoted(*key, o.escapeSlashes);
        out += o.prettyPrinted ? " : " : ":";
        writeValue(out, v.at(*key), o, depth + 1);
      }
      newline(out, o, depth);
      out.push_back('}');
      break;
    }
    case T::binary:
    // JSON text has no form for these two kinds.
    case T::discarded: out += "null"; break;
  }
}

}  // namespace

std::string JsonWriter::write(const nlohmann::ordered_json& value, Options options) {
  std::string out;
  writeValue(out, value, options, 0);
  return out;
}

std::string JsonWriter::quoted(std::string_view text, bool escapeSlashes) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Unsigned matters here: as signed chars, UTF-8 bytes from 0x80 up would be negative and fall
  // into the control-character branch below.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += escapeSlashes ? "\\/" : "/"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string JsonWriter::number(double value) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(value)) return "null";
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double,
  // whatever the locale: 2.0 gives "2" and 0.1 gives "0.1". It writes no terminator, hence the
  // string built from `ptr`.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, ptr);
}

}  // namespace velmora
