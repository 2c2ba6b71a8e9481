/*
 * Gives each slide its log name and its texts, and turns a number back into a slide, which the
 * tutorial model uses to step forward and back.
 */
#include "Onboarding/VelmoraSetupTutorialSlide.h"

namespace velmora {

std::string toString(VelmoraSetupTutorialSlide slide) {
  switch (slide) {
    case VelmoraSetupTutorialSlide::welcome: return "welcome";
    case VelmoraSetupTutorialSlide::bluetooth: return "bluetooth";
    case VelmoraSetupTutorialSlide::iphone: return "iphone";
    case VelmoraSetupTutorialSlide::verification: return "verification";
  }
  // A value outside the enum is logged as the first slide, while title and subtitle give empty
  // text for it.
  return "welcome";
}

std::optional<VelmoraSetupTutorialSlide> setupTutorialSlideFromRawValue(int raw) {
  // The cast below is right only while the enum values run from 0 without gaps and the array lists
  // each slide: its size of 4 lets 3 through as verification and refuses 4 and -1.
  if (raw < 0 || raw >= int(allSetupTutorialSlides.size())) return std::nullopt;
  return static_cast<VelmoraSetupTutorialSlide>(raw);
}

std::string title(VelmoraSetupTutorialSlide slide) {
  switch (slide) {
    case VelmoraSetupTutorialSlide::welcome: return "Welcome to Velmora";
    case VelmoraSetupTutorialSlide::bluetooth: return "Connect Bluetooth";
    case VelmoraSetupTutorialSlide::iphone: return "Finish on iPhone";
    case VelmoraSetupTutorialSlide::verification: return "Ready checks";
  }
  return {};
}

std::string subtitle(VelmoraSetupTutorialSlide slide) {
  switch (slide) {
    case VelmoraSetupTutorialSlide::welcome:
      return "A quick guide before you mirror and control your iPhone from your computer.";
    case VelmoraSetupTutorialSlide::bluetooth:
      return "Bluetooth carries keyboard and pointer input from your computer to your iPhone.";
    case VelmoraSetupTutorialSlide::iphone: return "Follow the phone-side steps, then return here to continue.";
    case VelmoraSetupTutorialSlide::verification: return "Tick each item when it is done, then start using Velmora.";
  }
  return {};
}

}  // namespace velmora
