// libFuzzer target for the property-list reader and the binary writer: what
// the reader accepts, the writer must write as a file the reader takes back,
// with strings that are UTF-8 (the settings file is saved so at every change).
#include <cstddef>
#include <cstdint>

#include "Platform/Core/Bytes.h"
#include "Platform/Storage/PlistValue.h"

using velmora::PlistValue;

namespace {

bool stringsAreUtf8(const PlistValue& value) {
  if (auto text = value.asString()) return velmora::isValidUtf8(*text);
  if (auto items = value.asArray()) {
    for (const auto& item : *items)
      if (!stringsAreUtf8(item)) return false;
  }
  if (auto entries = value.asDictionary()) {
    for (const auto& [key, item] : *entries)
      if (!velmora::isValidUtf8(key) || !stringsAreUtf8(item)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = velmora::Plist::parse(velmora::ByteSpan(data, size));
  if (!value) return 0;
  if (!stringsAreUtf8(*value)) __builtin_trap();
  const velmora::Bytes written = velmora::Plist::toBinary(*value);
  auto again = velmora::Plist::parse(written);
  if (!again || !stringsAreUtf8(*again)) __builtin_trap();
  return 0;
}
