#pragma once

#include <functional>

#include "App/Easy/EasyBroadcastUISnapshot.h"
#include "App/Easy/EasyNamedColor.h"
#include "Views/Easy/EasyOverlayCard.h"

namespace velmora {

// The phone broadcast's state over its last picture. The retry action is
// kept but offered by no control: the card only reports.
class EasyBroadcastRecoveryOverlay : public EasyOverlayCard {
  Q_OBJECT

 public:
  EasyBroadcastRecoveryOverlay(EasyBroadcastUISnapshot snapshot, std::function<void()> onRetry, bool lightScheme,
                               QWidget* parent = nullptr);
  void setSnapshot(EasyBroadcastUISnapshot snapshot);
  const EasyBroadcastUISnapshot& snapshot() const { return snapshot_; }
  static EasyNamedColor accent(EasyBroadcastUISnapshot::Kind kind, bool isListening);
  // The badge column is never narrower than this text.
  static constexpr const char* badgeWidthReference = "Mobile App Pause";
  QWidget* titleLabel() const;

 private:
  EasyBroadcastUISnapshot snapshot_;
  std::function<void()> onRetry_;
  bool light_;
  QLabel* dot_;
  QLabel* badge_;
  EasyOverlayText* title_;
  EasyOverlayText* message_;
  EasyOverlayText* guidance_;
};

}  // namespace velmora
