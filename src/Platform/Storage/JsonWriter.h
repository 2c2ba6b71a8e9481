#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace velmora {

// Writes JSON text in the platform encoder's style, which stored files and
// peers rely on: forward slashes escaped, non-ASCII kept as UTF-8, doubles in
// shortest round-trip form without a trailing ".0", and in pretty form two
// blanks of indentation with " : " between key and value.
struct JsonWriter {
  struct Options {
    bool prettyPrinted = false;
    bool sortedKeys = false;
    bool escapeSlashes = true;
  };
  static std::string write(const nlohmann::ordered_json& value, Options options);
  static std::string write(const nlohmann::ordered_json& value) { return write(value, Options{}); }
  static std::string quoted(std::string_view text, bool escapeSlashes = true);
  static std::string number(double value);
};

}  // namespace velmora
