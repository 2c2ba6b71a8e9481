#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <optional>

namespace velmora {

class EasyOverlayCard;
class EasyOverlayText;

// The AirPlay sender stopped sending frames: the picture is dimmed and a
// card in its middle says how long ago the last frame came, counting on by
// itself each second while it shows.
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
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void refreshAge();

  EasyOverlayCard* card_;
  EasyOverlayText* age_;
  std::optional<double> reportedAge_;  // as of `sinceReport_`
  QElapsedTimer sinceReport_;
  QTimer tick_;
};

}  // namespace velmora
