/*
 * Converts between PlistValue and libplist's node trees, and reads values back out of the variant.
 * Parsing runs checkShape first, lets the library build a tree, copies it into a PlistValue with
 * fromNode and then frees it. Writing goes the other way: toNode builds a temporary tree, the
 * library serialises it, and the output is copied before both are released. Parse failures come
 * back as messages, while the accessors answer a type mismatch with an empty result.
 */
#include "Platform/Storage/PlistValue.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace velmora {

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the property-list date epoch.
constexpr double kAppleEpochOffset = 978307200.0;

// Freeing a node frees its children as well, so a PlistPtr may hold a root but not a node that
// sits inside another.
struct PlistDeleter {
  void operator()(plist_t p) const {
    if (p) plist_free(p);
  }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Makes a deep copy and leaves the node with its owner. An error in one child abandons the whole
// conversion.
std::expected<PlistValue, std::string> fromNode(plist_t node, int depth) {
  // The root has depth 0, so the 64th nested container has depth 63 and a scalar inside it 64,
  // which still passes.
  if (depth > static_cast<int>(Plist::maximumDepth)) return std::unexpected("property list nested too deeply");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return PlistValue(v != 0);
    }
    case PLIST_UINT: {
      // libplist 2.2 keeps every integer as unsigned; an 8-byte binary integer
      // (and a negative XML integer) arrives as its two's complement.
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // The cast back to signed restores negative numbers: 18446744073709551615 becomes -1.
      return PlistValue(static_cast<long long>(static_cast<std::int64_t>(v)));
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return PlistValue(v);
    }
    case PLIST_STRING: {
      // By pointer and length: a peer's string may hold a NUL byte, which
      // the copying accessor asserts against.
      uint64_t length = 0;
      // The pointer belongs to the node, so it is copied from and not freed.
      const char* v = plist_get_string_ptr(node, &length);
      // Repaired: the binary writer cuts a string at its first byte that is
      // not UTF-8, and writes one that begins so as a string no reader takes.
      return PlistValue(v ? repairedUtf8(std::string_view(v, static_cast<std::size_t>(length))) : std::string());
    }
    case PLIST_DATA: {
      char* v = nullptr;
      uint64_t length = 0;
      // The library hands out an allocated copy, which is freed below once Bytes has its own. If v
      // stays null the range is empty.
      plist_get_data_val(node, &v, &length);
      Bytes b(reinterpret_cast<const uint8_t*>(v), reinterpret_cast<const uint8_t*>(v) + (v ? length : 0));
      free(v);
      return PlistValue(std::move(b));
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // The library counts from 2001: 10 seconds and 500000 microseconds become 978307210.5.
      return PlistValue(PlistValue::Date{kAppleEpochOffset + sec + usec / 1e6});
    }
    case PLIST_ARRAY: {
      // An iterator, not indexing: the library finds the i-th item by
      // walking the list, which made a long array quadratic.
      PlistValue::Array items;
      items.reserve(plist_array_get_size(node));
      plist_array_iter it = nullptr;
      plist_array_new_iter(node, &it);
      for (;;) {
        plist_t child = nullptr;
        plist_array_next_item(node, it, &child);
        // A null item marks the end of the array. The iterator is a plain allocation that has to
        // be freed on the error path as well as here.
        if (!child) break;
        auto item = fromNode(child, depth + 1);
        if (!item) {
          free(it);
          return item;
        }
        items.push_back(std::move(*item));
      }
      free(it);
      return PlistValue(std::move(items));
    }
    case PLIST_DICT: {
      PlistValue::Dictionary dict;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        // The key is allocated for the caller on each step, while the value stays with the
        // dictionary.
        plist_dict_next_item(node, it, &key, &value);
        if (!value) {
          free(key);
          break;
        }
        auto item = fromNode(value, depth + 1);
        // Copied and freed before the error test, so that the key is released on both paths.
        std::string k = key ? repairedUtf8(key) : "";
        free(key);
        if (!item) {
          free(it);
          return item;
        }
        // Keys that differ in the input can become equal once repaired; the later one then
        // replaces the earlier.
        dict.insert_or_assign(std::move(k), std::move(*item));
      }
      free(it);
      return PlistValue(std::move(dict));
    }
    case PLIST_UID: {
      uint64_t v = 0;
      plist_get_uid_val(node, &v);
      // The kind is not kept: toNode has no case for it, so the value is written back as an
      // ordinary integer.
      return PlistValue(static_cast<long long>(v));
    }
    default: return std::unexpected("unsupported property-list node");
  }
}

// The caller owns the returned tree. Children pass to their container as they are added, so
// freeing the root is enough.
plist_t toNode(const PlistValue& value) {
  return std::visit(
      [](const auto& v) -> plist_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return plist_new_bool(v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // A negative value becomes its two's complement, which the binary
          // writer stores as the 8-byte signed integer readers expect.
          return plist_new_uint(static_cast<uint64_t>(v));
        } else if constexpr (std::is_same_v<T, double>) {
          return plist_new_real(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return plist_new_string(repairedUtf8(v).c_str());
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return plist_new_data(reinterpret_cast<const char*>(v.data()), v.size());
        } else if constexpr (std::is_same_v<T, PlistValue::Date>) {
          double rel = v.secondsSince1970 - kAppleEpochOffset;
          // Rounding down keeps the fraction from being negative for dates before 2001: -1.25
          // becomes -2 seconds and 750000 microseconds.
          double sec = std::floor(rel);
          return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(std::lround((rel - sec) * 1e6)));
        } else if constexpr (std::is_same_v<T, PlistValue::Array>) {
          plist_t a = plist_new_array();
          for (const auto& item : v) plist_array_append_item(a, toNode(item));
          return a;
        } else {
          plist_t d = plist_new_dict();
          // The temporary key lives until the call returns, and the library keeps its own copy.
          for (const auto& [k, item] : v) plist_dict_set_item(d, repairedUtf8(k).c_str(), toNode(item));
          return d;
        }
      },
      value.storage());
}

}  // namespace

// An integer 1 is not taken for true; just a stored Boolean gives a value.
std::optional<bool> PlistValue::asBool() const {
  if (auto v = std::get_if<bool>(&storage_)) return *v;
  return std::nullopt;
}

std::optional<std::int64_t> PlistValue::asInteger() const {
  if (auto v = std::get_if<std::int64_t>(&storage_)) return *v;
  return std::nullopt;
}

std::optional<double> PlistValue::asNumber() const {
  if (auto v = std::get_if<double>(&storage_)) return *v;
  // Integers beyond 2 to the 53rd may be rounded, as a double cannot hold them all exactly.
  if (auto v = std::get_if<std::int64_t>(&storage_)) return static_cast<double>(*v);
  return std::nullopt;
}

std::optional<PlistValue::Date> PlistValue::asDate() const {
  if (auto v = std::get_if<Date>(&storage_)) return *v;
  return std::nullopt;
}

// The pointer leads into this value's own map, so it dangles once the entry or the value is gone.
const PlistValue* PlistValue::find(const std::string& key) const {
  const auto* dict = asDictionary();
  if (!dict) return nullptr;
  auto it = dict->find(key);
  return it == dict->end() ? nullptr : &it->second;
}

std::string toString(PlistValue::Type type) {
  switch (type) {
    case PlistValue::Type::boolean: return "boolean";
    case PlistValue::Type::integer: return "integer";
    case PlistValue::Type::real: return "real";
    case PlistValue::Type::string: return "string";
    case PlistValue::Type::data: return "data";
    case PlistValue::Type::date: return "date";
    case PlistValue::Type::array: return "array";
    case PlistValue::Type::dictionary: return "dictionary";
  }
  // Reached only by a number that matches no enumerator.
  return "unknown";
}

namespace Plist {

std::expected<PlistValue, std::string> parse(ByteSpan data) {
  if (data.empty()) return std::unexpected("empty property list");
  // The library takes a 32-bit length. Without this test the cast below would cut a size of
  // 4294967304 down to 8.
  if (data.size() > UINT32_MAX) return std::unexpected("property list too large");
  if (auto fit = checkShape(data, maximumDepth); !fit) return std::unexpected(fit.error());
  const char* raw = reinterpret_cast<const char*>(data.data());
  auto length = static_cast<uint32_t>(data.size());
  plist_t root = nullptr;
  // The same test as in checkShape, so the form that was checked is the form that gets parsed.
  if (length >= 8 && std::memcmp(raw, "bplist00", 8) == 0) {
    plist_from_bin(raw, length, &root);
  } else {
    plist_from_xml(raw, length, &root);
  }
  // Owns the tree until return, by which time fromNode has copied what it needs. A null root is
  // not passed to the deleter.
  PlistPtr owner(root);
  if (!root) return std::unexpected("not a property list");
  return fromNode(root, 0);
}

Bytes toBinary(const PlistValue& value) {
  PlistPtr node(toNode(value));
  char* out = nullptr;
  uint32_t length = 0;
  plist_to_bin(node.get(), &out, &length);
  // The buffer is the library's and is released next, so its bytes are copied. If out stays null,
  // the result is empty.
  Bytes bytes(reinterpret_cast<uint8_t*>(out), reinterpret_cast<uint8_t*>(out) + (out ? length : 0));
  plist_to_bin_free(out);
  return bytes;
}

std::string toXml(const PlistValue& value) {
  PlistPtr node(toNode(value));
  char* out = nullptr;
  uint32_t length = 0;
  plist_to_xml(node.get(), &out, &length);
  // Takes the length from the library instead of searching for a terminator; a null buffer gives
  // an empty string.
  std::string text(out ? out : "", out ? length : 0);
  plist_to_xml_free(out);
  return text;
}

}  // namespace Plist

}  // namespace velmora
