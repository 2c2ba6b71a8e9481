/*
 * Paints its whole area black at one fixed opacity and lets mouse events through, so it darkens
 * what lies beneath without blocking input.
 */
#include "Views/Easy/EasyMirrorPrivacyBlurVeil.h"

#include <QPainter>

namespace velmora {

EasyMirrorPrivacyBlurVeil::EasyMirrorPrivacyBlurVeil(QWidget* parent) : QWidget(parent) {
  setObjectName("easy-privacy-blur-veil");
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void EasyMirrorPrivacyBlurVeil::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QColor veil(Qt::black);
  veil.setAlphaF(opacity);
  painter.fillRect(rect(), veil);
}

}  // namespace velmora
