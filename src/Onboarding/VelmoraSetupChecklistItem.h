#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The setup guide's three readiness items, ticked by the user by hand.
enum class VelmoraSetupChecklistItem { bluetoothOn, iphoneNearby, iphoneUnlocked };

inline constexpr std::array<VelmoraSetupChecklistItem, 3> allSetupChecklistItems{
    VelmoraSetupChecklistItem::bluetoothOn, VelmoraSetupChecklistItem::iphoneNearby,
    VelmoraSetupChecklistItem::iphoneUnlocked};

// The raw value, which is also the case name.
std::string toString(VelmoraSetupChecklistItem item);
std::optional<VelmoraSetupChecklistItem> setupChecklistItemFromRawValue(std::string_view raw);
std::string label(VelmoraSetupChecklistItem item);
std::string detail(VelmoraSetupChecklistItem item);

}  // namespace velmora
