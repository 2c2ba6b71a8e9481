#pragma once

#include <QSizeF>
#include <string>

namespace velmora {

enum class EasyPhoneSurfaceLayoutBranch { exactFit, heightDriven, widthDriven, invalidGeometry };
std::string toString(EasyPhoneSurfaceLayoutBranch branch);

// The phone surface fitted into the space the window offers, pinned to the
// top-leading corner; what the aspect ratio leaves over is on the right or
// at the bottom.
struct EasyPhoneSurfaceLayout {
  // 390 x 844 until the phone's screen is known.
  static constexpr double defaultAspectRatio = 390.0 / 844.0;
  // Corner radius over the short edge (55/430).
  static constexpr double cornerRatio = 0.12790697674418605;

  EasyPhoneSurfaceLayoutBranch branch = EasyPhoneSurfaceLayoutBranch::invalidGeometry;
  QSizeF phoneSize{0, 0};
  double horizontalUnused = 0;
  double verticalUnused = 0;

  bool operator==(const EasyPhoneSurfaceLayout&) const = default;

  static EasyPhoneSurfaceLayout make(QSizeF availableSize, double aspectRatio);
  // Width over height of the displayed phone size, or the default ratio.
  static double aspectRatio(QSizeF displayedPhoneScreenSize);
  // The size of the unrotated surface for a displayed size; sideways
  // rotations exchange the sides.
  static QSizeF rotationSourceSize(QSizeF displaySize, int rotationDegrees);
  // min(width, height) x 55/430 for a finite, positive size, else 0.
  static double cornerRadius(QSizeF size);
  static bool isSideways(int rotationDegrees);
};

}  // namespace velmora
