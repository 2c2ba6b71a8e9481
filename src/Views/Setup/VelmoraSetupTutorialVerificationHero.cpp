/*
 * Paints a gradient with a centred symbol and caption, all chosen from one ready flag. setReady()
 * changes the flag, the accessible name and the picture together, so a caller only has to pass on
 * the new state.
 */
#include "Views/Setup/VelmoraSetupTutorialVerificationHero.h"

#include <QLinearGradient>
#include <QPainter>

#include "Views/Setup/VelmoraSetupTutorialPalette.h"
#include "Views/Style/VelmoraSymbols.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

VelmoraSetupTutorialVerificationHero::VelmoraSetupTutorialVerificationHero(bool isReady, QWidget* parent)
    : QWidget(parent), isReady_(!isReady) {
  // The flag starts as the opposite of the argument, because setReady() returns early on an
  // unchanged value and would leave the accessible name unset.
  setReady(isReady);
}

void VelmoraSetupTutorialVerificationHero::setReady(bool isReady) {
  if (isReady == isReady_) return;
  isReady_ = isReady;
  setAccessibleName(isReady ? "Setup checks complete" : "Setup checks incomplete");
  update();
}

const char* VelmoraSetupTutorialVerificationHero::symbol() const {
  return isReady_ ? "checkmark.circle.fill" : "checklist";
}

QString VelmoraSetupTutorialVerificationHero::caption() const { return isReady_ ? "Ready to Go" : "Final Checks"; }

void VelmoraSetupTutorialVerificationHero::paintEvent(QPaintEvent*) {
  using P = VelmoraSetupTutorialPalette;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient backdrop(rect().topLeft(), rect().bottomRight());
  backdrop.setColorAt(0, P::deepViolet());
  backdrop.setColorAt(1, P::azure());
  p.setOpacity(0.78);
  p.fillRect(rect(), backdrop);
  p.setOpacity(1);

  constexpr double symbolSize = 78, spacing = 14;
  const QFont font = textStyleFont(VelmoraTextStyle::title, QFont::Bold, this->font());
  const double captionHeight = QFontMetricsF(font).height();
  // Symbol, gap and caption are centred as one block: with a height of 302 and a caption 30 high,
  // top is (302 - 122) / 2 = 90 and the caption starts at 182.
  const double top = (height() - (symbolSize + spacing + captionHeight)) / 2;
  const QColor tint = isReady_ ? P::green() : P::withOpacity(Qt::white, 0.88);
  VelmoraSymbols::paint(p, QRectF((width() - symbolSize) / 2, top, symbolSize, symbolSize), symbol(), tint);
  p.setFont(font);
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(QRectF(0, top + symbolSize + spacing, width(), captionHeight), Qt::AlignCenter, caption());
}

}  // namespace velmora
