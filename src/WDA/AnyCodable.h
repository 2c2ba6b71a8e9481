#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

namespace velmora {

// A JSON value carried but not interpreted: a text, a 64-bit integer, a
// boolean, a map, an array or the null marker.
struct AnyCodable {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Map = std::map<std::string, AnyCodable>;
  using Array = std::vector<AnyCodable>;
  std::variant<std::string, std::int64_t, bool, Map, Array, Null> value = Null{};

  // Never fails: what is none of the first five kinds (1.5 included) is null.
  // The JSON given is already depth-bounded (see parseJSONBody).
  static AnyCodable fromJSON(const nlohmann::json& json);
  // Maps, arrays and the null marker are written as null.
  nlohmann::ordered_json toJSON() const;

  bool operator==(const AnyCodable&) const = default;
};

}  // namespace velmora
