/*
 * Shows a small message plate that slides down into an area and fades in, and leaves the same way.
 * setBanner sets the content and the wanted visibility in presented_; transition_ then moves
 * progress_ between 0 and 1, and applyProgress turns that into position and opacity. The owner
 * supplies the area through place(), which is remembered for later moves.
 */
#include "Views/Classic/ReconnectBannerView.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include "Views/Controls/ActivitySpinner.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraSymbols.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

void GlassBannerModifier::paint(QPainter& painter, const QRectF& rect, const QPalette& palette) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath plate;
  // A 1-pixel pen is centred on its path, so the half-pixel inset keeps the edge crisp and inside
  // the rectangle.
  plate.addRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
  QColor material = palette.color(QPalette::Window);
  material.setAlphaF(0.72);
  painter.fillPath(plate, material);
  QColor edge = palette.color(QPalette::WindowText);
  edge.setAlphaF(0.12);
  painter.setPen(QPen(edge, 1));
  painter.drawPath(plate);
  painter.restore();
}

ReconnectBannerView::ReconnectBannerView(QString message, bool isReconnecting, QWidget* parent) : QWidget(parent) {
  setObjectName("reconnect-banner");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 6, 12, 6);
  row->setSpacing(8);
  spinner_ = new ActivitySpinner(12, this);
  wifi_ = new QLabel(this);
  wifi_->setFixedSize(14, 14);
  wifi_->setPixmap(VelmoraSymbols::pixmap("wifi", 14, QColor(52, 199, 89), devicePixelRatioF()));
  VelmoraAccessibility::hide(wifi_);
  text_ = new QLabel(this);
  text_->setObjectName("reconnect-banner-message");
  // The message is shown literally, even if it contains something that looks like markup.
  text_->setTextFormat(Qt::PlainText);
  text_->setFont(textStyleFont(VelmoraTextStyle::caption));
  row->addWidget(spinner_, 0, Qt::AlignVCenter);
  row->addWidget(wifi_, 0, Qt::AlignVCenter);
  row->addWidget(text_, 0, Qt::AlignVCenter);

  auto* effect = new QGraphicsOpacityEffect(this);
  effect->setOpacity(0);
  setGraphicsEffect(effect);
  transition_.setDuration(transitionMs);
  transition_.setEasingCurve(QEasingCurve::InOutQuad);
  connect(&transition_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    progress_ = v.toDouble();
    applyProgress();
  });
  connect(&transition_, &QVariantAnimation::finished, this, [this] {
    // Hiding waits for the end of the slide out. After a slide in presented_ is true and the
    // banner stays.
    if (!presented_) hide();
  });
  textFade_.setDuration(transitionMs);
  textFade_.setEasingCurve(QEasingCurve::InOutQuad);
  textFade_.setStartValue(0.3);
  textFade_.setEndValue(1.0);
  connect(&textFade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    // A new message fades in (an effect inside the banner's own would nest).
    QPalette p = text_->palette();
    QColor ink = palette().color(QPalette::WindowText);
    ink.setAlphaF(v.toDouble());
    p.setColor(QPalette::WindowText, ink);
    text_->setPalette(p);
  });
  hide();
  if (!message.isEmpty()) setBanner(message, isReconnecting);
}

QString ReconnectBannerView::message() const { return text_->text(); }

void ReconnectBannerView::setBanner(const std::optional<QString>& message, bool isReconnecting) {
  reconnecting_ = isReconnecting;
  // Hidden widgets take no room in the layout, so the spinner and the wifi symbol share one place.
  spinner_->setVisible(isReconnecting);
  wifi_->setVisible(!isReconnecting);
  // With no message the old text stays, so the banner remains readable while it leaves.
  if (message) {
    // Only a change of text on a banner already presented fades; a new banner fades in as a whole.
    if (presented_ && message != text_->text()) textFade_.start();
    text_->setText(*message);
    setAccessibleName(*message);
    adjustSize();
  }
  const bool show = message.has_value();
  // Visibility does not change, but a new text may have changed the width, so the banner is
  // centred again.
  if (show == presented_) {
    place(area_);
    return;
  }
  presented_ = show;
  if (show) {
    QWidget::show();
    raise();
  }
  transition_.stop();
  // Starting from the current progress avoids a jump when the direction turns midway: dismissed at
  // 0.4, it runs from 0.4 to 0.
  transition_.setStartValue(progress_);
  transition_.setEndValue(show ? 1.0 : 0.0);
  transition_.start();
}

void ReconnectBannerView::place(const QRect& area) {
  area_ = area;
  applyProgress();
}

void ReconnectBannerView::applyProgress() {
  const QSize size = sizeHint();
  const int x = area_.left() + (area_.width() - size.width()) / 2;
  const int restingY = area_.top() + topPadding;
  // Out of sight it sits just above the area's top edge.
  const int y = int(std::lround(restingY - (1 - progress_) * (size.height() + topPadding)));
  // With the area's top at 0 and a height of 28, progress 0 gives y = -28, as the padding cancels
  // out, and progress 1 gives y = topPadding.
  setGeometry(x, y, size.width(), size.height());
  if (auto* e = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect())) e->setOpacity(progress_);
}

void ReconnectBannerView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  GlassBannerModifier::paint(p, QRectF(rect()), palette());
}

}  // namespace velmora
