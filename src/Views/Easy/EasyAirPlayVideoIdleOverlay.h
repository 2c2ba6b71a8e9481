#pragma once

#include <QWidget>
#include <optional>

namespace velmora {

class EasyOverlayCard;
class EasyOverlayText;

// The AirPlay sender stopped sending frames: the picture is dimmed and a
// card in its middle says how long ago the last frame came.
class EasyAirPlayVideoIdleOverlay : public QWidget {
  Q_OBJECT

 public:
  static constexpr double dimOpacity = 0.14;

  EasyAirPlayVideoIdleOverlay(std::optional<double> lastFrameAgeSeconds, bool lightScheme, QWidget* parent = nullptr);
  void setLastFrameAgeSeconds(std::optional<double> seconds);
  static QString ageText(std::optional<double> lastFrameAgeSeconds);
  EasyOverlayCard* card() const { return card_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  EasyOverlayCard* card_;
  EasyOverlayText* age_;
};

}  // namespace velmora
