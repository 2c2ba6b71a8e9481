#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Core/Bytes.h"

namespace velmora {

// One property-list value: Boolean, integer, real, string, data, date, array
// or dictionary, as binary and XML property lists and the user defaults keep them.
class PlistValue {
 public:
  struct Date {
    double secondsSince1970 = 0;
    bool operator==(const Date&) const = default;
  };
  using Array = std::vector<PlistValue>;
  using Dictionary = std::map<std::string, PlistValue>;
  using Storage = std::variant<bool, std::int64_t, double, std::string, Bytes, Date, Array, Dictionary>;

  enum class Type { boolean, integer, real, string, data, date, array, dictionary };

  PlistValue() : storage_(Dictionary{}) {}
  PlistValue(bool v) : storage_(v) {}
  PlistValue(int v) : storage_(static_cast<std::int64_t>(v)) {}
  PlistValue(long v) : storage_(static_cast<std::int64_t>(v)) {}
  PlistValue(long long v) : storage_(static_cast<std::int64_t>(v)) {}
  PlistValue(unsigned v) : storage_(static_cast<std::int64_t>(v)) {}
  PlistValue(double v) : storage_(v) {}
  PlistValue(const char* v) : storage_(std::string(v)) {}
  PlistValue(std::string v) : storage_(std::move(v)) {}
  PlistValue(std::string_view v) : storage_(std::string(v)) {}
  PlistValue(Bytes v) : storage_(std::move(v)) {}
  PlistValue(Date v) : storage_(v) {}
  PlistValue(Array v) : storage_(std::move(v)) {}
  PlistValue(Dictionary v) : storage_(std::move(v)) {}

  Type type() const { return static_cast<Type>(storage_.index()); }
  const Storage& storage() const { return storage_; }

  bool isBool() const { return type() == Type::boolean; }
  bool isInteger() const { return type() == Type::integer; }
  bool isReal() const { return type() == Type::real; }
  bool isString() const { return type() == Type::string; }
  bool isData() const { return type() == Type::data; }
  bool isDate() const { return type() == Type::date; }
  bool isArray() const { return type() == Type::array; }
  bool isDictionary() const { return type() == Type::dictionary; }

  // Exact-type accessors: no value when the type differs.
  std::optional<bool> asBool() const;
  std::optional<std::int64_t> asInteger() const;
  // A real, or an integer widened to a real.
  std::optional<double> asNumber() const;
  const std::string* asString() const { return std::get_if<std::string>(&storage_); }
  const Bytes* asData() const { return std::get_if<Bytes>(&storage_); }
  std::optional<Date> asDate() const;
  const Array* asArray() const { return std::get_if<Array>(&storage_); }
  const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&storage_); }
  Array* asArray() { return std::get_if<Array>(&storage_); }
  Dictionary* asDictionary() { return std::get_if<Dictionary>(&storage_); }

  // Dictionary member lookup; null when this is not a dictionary or the key is missing.
  const PlistValue* find(const std::string& key) const;

  bool operator==(const PlistValue& other) const { return storage_ == other.storage_; }

 private:
  Storage storage_;
};

std::string toString(PlistValue::Type type);

namespace Plist {

// Deeper than this many containers is refused before the library builds a
// tree: its parser and its free both recurse.
inline constexpr std::size_t maximumDepth = 64;

// Why `data` is unfit for the library, without building anything and without
// recursion: nesting deeper than `depth` containers, a reference cycle, or a
// binary list that expands to more objects than it has bytes. Nothing when fit.
std::expected<void, std::string> checkShape(ByteSpan data, std::size_t depth);

// Binary ("bplist00") or XML property list in, after checkShape.
std::expected<PlistValue, std::string> parse(ByteSpan data);
Bytes toBinary(const PlistValue& value);
std::string toXml(const PlistValue& value);

}  // namespace Plist

}  // namespace velmora
