/*
 * Paints a check box as a row with its title at the left and a sliding switch at the right. The
 * checked state stays in QCheckBox, while position_ holds where the knob is drawn. A click reaches
 * nextCheckState(), which starts the animation that moves position_; a state set by code reaches
 * checkStateSet(), which can move it at once.
 */
#include "Views/Settings/SettingsFullWidthToggleStyle.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

SettingsFullWidthToggleStyle::SettingsFullWidthToggleStyle(const QString& title, const QString& identifier,
                                                           QWidget* parent)
    : QCheckBox(title, parent), animation_(new QVariantAnimation(this)) {
  VelmoraAccessibility::set(this, identifier, title);
  setFont(textStyleFont(VelmoraTextStyle::body, font()));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
  animation_->setDuration(120);
  animation_->setEasingCurve(QEasingCurve::OutCubic);
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    position_ = v.toDouble();
    update();
  });
}

QSize SettingsFullWidthToggleStyle::sizeHint() const {
  const QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(text()) + spacing + switchWidth, std::max(minimumHeight, metrics.height())};
}

// Leaves the title out, 34 + 12 = 46, so a layout may make the row narrower than its text.
QSize SettingsFullWidthToggleStyle::minimumSizeHint() const { return {switchWidth + spacing, sizeHint().height()}; }

// QCheckBox by default takes clicks only on the area its style gives the box and label; this takes
// in the empty space between title and switch too.
bool SettingsFullWidthToggleStyle::hitButton(const QPoint& pos) const { return rect().contains(pos); }

// A value set from the stored preference jumps; a click animates.
void SettingsFullWidthToggleStyle::checkStateSet() {
  QCheckBox::checkStateSet();
  if (animation_->state() != QAbstractAnimation::Running) {
    position_ = isChecked() ? 1 : 0;
    update();
  }
}

void SettingsFullWidthToggleStyle::nextCheckState() {
  // The base call flips the state first, so isChecked() is already the new value when it picks the
  // animation's target.
  QCheckBox::nextCheckState();
  animateTo(isChecked());
}

void SettingsFullWidthToggleStyle::animateTo(bool on) {
  animation_->stop();
  // Starting from the current position lets a click during a slide turn the knob round where it
  // is, say from 0.6 back to 0, without a jump.
  animation_->setStartValue(position_);
  animation_->setEndValue(on ? 1.0 : 0.0);
  animation_->start();
}

void SettingsFullWidthToggleStyle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = palette();
  const QRect track(width() - switchWidth, (height() - switchHeight) / 2, switchWidth, switchHeight);
  painter.setPen(isEnabled() ? pal.color(QPalette::WindowText) : pal.color(QPalette::Disabled, QPalette::WindowText));
  painter.setFont(font());
  painter.drawText(QRect(0, 0, track.left() - spacing, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   text());
  if (hasFocus()) {
    QColor ring = pal.color(QPalette::Highlight);
    ring.setAlphaF(0.5f);
    painter.setPen(QPen(ring, 2));
    painter.setBrush(Qt::NoBrush);
    // The ring lies 2 outside the track, so its radius is the capsule's 10 plus 2.
    painter.drawRoundedRect(QRectF(track).adjusted(-2, -2, 2, 2), 12, 12);
  }
  // Set after the title is drawn, which has its own disabled colour, so only the switch is faded.
  painter.setOpacity(isEnabled() ? 1.0 : 0.5);
  QColor off = pal.color(QPalette::PlaceholderText);
  off.setAlphaF(0.35f);
  const QColor on = pal.color(QPalette::Highlight);
  // The colour does not blend; it changes as the knob passes the middle.
  QColor fill = position_ >= 0.5 ? on : off;
  QPainterPath capsule;
  capsule.addRoundedRect(QRectF(track), switchHeight / 2.0, switchHeight / 2.0);
  painter.fillPath(capsule, fill);
  // Leaves a margin of 2 at both ends: 34 - 16 - 4 = 14, so the knob's left edge runs from 2 to 16
  // within the track.
  const double travel = switchWidth - knobSize - 4;
  const QRectF knob(track.left() + 2 + travel * position_, track.top() + 2, knobSize, knobSize);
  painter.setPen(Qt::NoPen);
  // The shadow goes first so that the knob covers all but its rim.
  painter.setBrush(QColor(0, 0, 0, int(255 * 0.18)));
  painter.drawEllipse(knob.translated(0, 1).adjusted(-0.5, -0.5, 0.5, 0.5));
  painter.setBrush(Qt::white);
  painter.drawEllipse(knob);
}

}  // namespace velmora
