#pragma once

#include <array>
#include <optional>
#include <string>

namespace velmora {

// The setup guide's slides in order; the raw value is the position less one.
enum class VelmoraSetupTutorialSlide { welcome = 0, bluetooth = 1, iphone = 2, verification = 3 };

inline constexpr std::array<VelmoraSetupTutorialSlide, 4> allSetupTutorialSlides{
    VelmoraSetupTutorialSlide::welcome, VelmoraSetupTutorialSlide::bluetooth, VelmoraSetupTutorialSlide::iphone,
    VelmoraSetupTutorialSlide::verification};

// The case name, as log lines write it.
std::string toString(VelmoraSetupTutorialSlide slide);
// 0 to 3; nothing for any other number.
std::optional<VelmoraSetupTutorialSlide> setupTutorialSlideFromRawValue(int raw);
inline int rawValue(VelmoraSetupTutorialSlide slide) { return static_cast<int>(slide); }
std::string title(VelmoraSetupTutorialSlide slide);
std::string subtitle(VelmoraSetupTutorialSlide slide);

}  // namespace velmora
