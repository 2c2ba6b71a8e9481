/*
 * Maps each checklist item to its raw name and its display texts, and finds an item from its raw
 * name. The lookup goes through toString, so the names are written in one place.
 */
#include "Onboarding/VelmoraSetupChecklistItem.h"

namespace velmora {

std::string toString(VelmoraSetupChecklistItem item) {
  switch (item) {
    case VelmoraSetupChecklistItem::bluetoothOn: return "bluetoothOn";
    case VelmoraSetupChecklistItem::iphoneNearby: return "iphoneNearby";
    case VelmoraSetupChecklistItem::iphoneUnlocked: return "iphoneUnlocked";
  }
  // Reached only by a value cast from outside the enum; the named cases return above.
  return {};
}

std::optional<VelmoraSetupChecklistItem> setupChecklistItemFromRawValue(std::string_view raw) {
  // The match is exact, case included: "bluetoothOn" gives the first item, while "BluetoothOn" is
  // compared with all three and gives nothing.
  for (auto item : allSetupChecklistItems)
    if (toString(item) == raw) return item;
  return std::nullopt;
}

std::string label(VelmoraSetupChecklistItem item) {
  switch (item) {
    case VelmoraSetupChecklistItem::bluetoothOn: return "Bluetooth is on";
    case VelmoraSetupChecklistItem::iphoneNearby: return "iPhone is nearby";
    case VelmoraSetupChecklistItem::iphoneUnlocked: return "iPhone is unlocked";
  }
  return {};
}

std::string detail(VelmoraSetupChecklistItem item) {
  switch (item) {
    case VelmoraSetupChecklistItem::bluetoothOn: return "Bluetooth is enabled on both this computer and the iPhone.";
    case VelmoraSetupChecklistItem::iphoneNearby: return "The iPhone is close enough to pair and stay connected.";
    case VelmoraSetupChecklistItem::iphoneUnlocked: return "The iPhone is awake so prompts and broadcasts are visible.";
  }
  return {};
}

}  // namespace velmora
