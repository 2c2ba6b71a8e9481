#pragma once

#include <string_view>

namespace velmora {

// The toolbar order editor's two rows; the raw values name them in log lines.
enum class EasyToolbarSettingsBucket { visible, overflow };

inline std::string_view toString(EasyToolbarSettingsBucket bucket) {
  return bucket == EasyToolbarSettingsBucket::visible ? "visible" : "overflow";
}

}  // namespace velmora
