#pragma once

#include <functional>

#include "App/Easy/EasyNamedColor.h"
#include "App/Easy/EasyReplayKitUISnapshot.h"
#include "Views/Easy/EasyOverlayCard.h"

namespace velmora {

// The phone broadcast's state over its last picture. The retry action is
// kept but offered by no control: the card only reports.
class EasyReplayKitRecoveryOverlay : public EasyOverlayCard {
  Q_OBJECT

 public:
  EasyReplayKitRecoveryOverlay(EasyReplayKitUISnapshot snapshot, std::function<void()> onRetry, bool lightScheme,
                               QWidget* parent = nullptr);
  void setSnapshot(EasyReplayKitUISnapshot snapshot);
  const EasyReplayKitUISnapshot& snapshot() const { return snapshot_; }
  static EasyNamedColor accent(EasyReplayKitUISnapshot::Kind kind, bool isListening);
  // The badge column is never narrower than this text.
  static constexpr const char* badgeWidthReference = "Mobile App Pause";
  QWidget* titleLabel() const;

 private:
  EasyReplayKitUISnapshot snapshot_;
  std::function<void()> onRetry_;
  bool light_;
  QLabel* dot_;
  QLabel* badge_;
  EasyOverlayText* title_;
  EasyOverlayText* message_;
  EasyOverlayText* guidance_;
};

}  // namespace velmora
