/*
 * Dims the picture and shows a centred card with the age of the last video frame. An age comes in
 * from outside, a clock starts at that moment, and each refresh adds the clock's time to the age,
 * so the text counts on without new reports. The one-second timer that drives this runs only
 * between show and hide.
 */
#include "Views/Easy/EasyAirPlayVideoIdleOverlay.h"

#include <QGridLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <cstdio>

#include "Views/Easy/EasyOverlayCard.h"
#include "Views/Easy/EasyPanelStyle.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

QString EasyAirPlayVideoIdleOverlay::ageText(std::optional<double> age) {
  if (!age) return "Waiting for new AirPlay frames";
  char number[64];
  // Rounds to whole seconds: 12.7 becomes "Last video update 13s ago".
  std::snprintf(number, sizeof number, "%.0f", *age);
  return QString("Last video update ") + number + "s ago";
}

EasyAirPlayVideoIdleOverlay::EasyAirPlayVideoIdleOverlay(std::optional<double> age, bool /*light*/, QWidget* parent)
    : QWidget(parent) {
  setObjectName("easy-airplay-video-idle-overlay");
  setAttribute(Qt::WA_NoSystemBackground);
  card_ = new EasyOverlayCard({.horizontalPadding = 12,
                               .verticalPadding = 8,
                               .background = EasyPanelStyle::picturePlate(),
                               .cornerRadius = 8,
                               .border = EasyPanelStyle::withAlpha(Qt::white, 0.14)},
                              this);
  auto* column = new QVBoxLayout(card_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(EasyPanelStyle::symbol("pause.circle", 28, EasyPanelStyle::picturePrimary(), card_, 28), 0,
                    Qt::AlignHCenter);
  auto* title = EasyPanelStyle::label("AirPlay is idle", textStyleFont(VelmoraTextStyle::callout, QFont::DemiBold),
                                      EasyPanelStyle::picturePrimary(), card_);
  title->setAlignment(Qt::AlignHCenter);
  title->setWordWrap(true);
  column->addWidget(title, 0, Qt::AlignHCenter);
  reportedAge_ = age;
  sinceReport_.start();
  tick_.setInterval(1000);
  connect(&tick_, &QTimer::timeout, this, &EasyAirPlayVideoIdleOverlay::refreshAge);
  age_ = new EasyOverlayText(ageText(age), textStyleFont(VelmoraTextStyle::caption2),
                             EasyPanelStyle::pictureSecondary(), 1, card_);
  age_->setObjectName("easy-airplay-video-idle-age");
  column->addWidget(age_, 0, Qt::AlignHCenter);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(card_, 0, 0, Qt::AlignCenter);
}

// Age and clock are renewed together; with the old clock running on, time already contained in the
// new age would be counted twice.
void EasyAirPlayVideoIdleOverlay::setLastFrameAgeSeconds(std::optional<double> seconds) {
  reportedAge_ = seconds;
  sinceReport_.restart();
  refreshAge();
}

void EasyAirPlayVideoIdleOverlay::refreshAge() {
  std::optional<double> now = reportedAge_;
  // A report of 5.0 with 2600 ms on the clock gives 7.6, shown as 8s. Without a reported age there
  // is nothing to add to and the waiting text stays.
  if (now) *now += double(sinceReport_.elapsed()) / 1000.0;
  age_->setFullText(ageText(now));
}

void EasyAirPlayVideoIdleOverlay::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The clock runs on while the overlay is hidden but the timer does not, so the text is brought
  // up to date now instead of at the first tick.
  refreshAge();
  tick_.start();
}

void EasyAirPlayVideoIdleOverlay::hideEvent(QHideEvent* event) {
  tick_.stop();
  QWidget::hideEvent(event);
}

void EasyAirPlayVideoIdleOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), EasyPanelStyle::withAlpha(Qt::black, dimOpacity));
}

}  // namespace velmora
