/*
 * Builds the small widgets and colours that tutorial cards are put together from. One switch turns
 * an attention style into text, symbol and colour, and attentionColor reads its colour from that
 * result, so the two agree for each style. The widget builders return raw pointers owned by the
 * parent passed in; with a null parent the caller has to take ownership.
 */
#include "Views/Tutorial/InteractiveTutorialCardParts.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include "Views/Tutorial/InteractiveTutorialMediaAttachmentView.h"

namespace velmora::tutorial_card {

using Style = InteractiveTutorialAttentionStyle;

QColor accentColor() { return QColor(10, 132, 255); }
QColor secondaryTextColor() { return QColor(174, 174, 178); }

std::optional<Attention> attention(Style style) {
  switch (style) {
    case Style::standard: return std::nullopt;
    case Style::emphasized: return Attention{"Important", QString(QChar(0x26A0)), QColor(255, 204, 0)};
    case Style::critical: return Attention{"Required", QString(QChar(0x26A0)), QColor(255, 149, 0)};
    case Style::celebratory: return Attention{"Setup complete", QString(QChar(0x2714)), QColor(52, 199, 89)};
  }
  // Reached only by a value not listed above, which is then treated like standard.
  return std::nullopt;
}

QColor attentionColor(Style style) {
  const auto a = attention(style);
  return a ? a->color : accentColor();
}

QLabel* chip(const QString& text, const QColor& color, QWidget* parent, ChipShape shape) {
  auto* l = new QLabel(text, parent);
  // Each arg call fills the lowest-numbered marker left, so the calls must keep the order of %1 to
  // %8. The alpha is cut to a whole number: the default opacity 0.16 gives 40.8, hence 40.
  l->setStyleSheet(QString("QLabel { color: %1; font-weight: bold; font-size: 11px; padding: %2px %3px; "
                           "border-radius: %4px; background: rgba(%5,%6,%7,%8); }")
                       .arg(color.name())
                       .arg(shape.vertical)
                       .arg(shape.horizontal)
                       .arg(shape.radius)
                       .arg(color.red())
                       .arg(color.green())
                       .arg(color.blue())
                       .arg(int(shape.opacity * 255)));
  // Maximum keeps a layout from stretching the chip beyond its text and padding.
  l->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  return l;
}

QLabel* label(const QString& text, int pixelSize, int weight, const QColor& color, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  QFont font = l->font();
  font.setPixelSize(pixelSize);
  font.setWeight(static_cast<QFont::Weight>(weight));
  l->setFont(font);
  QPalette palette = l->palette();
  palette.setColor(QPalette::WindowText, color);
  l->setPalette(palette);
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  return l;
}

QWidget* mediaFrame(const InteractiveTutorialMedia& media, QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setObjectName("interactive-tutorial-media");
  frame->setFixedHeight(180);
  // The selector matches the object name set above, which keeps the border off child widgets;
  // change both together.
  frame->setStyleSheet("#interactive-tutorial-media { border: 1px solid rgba(255,255,255,31); border-radius: 8px; }");
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(1, 1, 1, 1);
  layout->addWidget(new InteractiveTutorialMediaAttachmentView(media, frame));
  return frame;
}

}  // namespace velmora::tutorial_card
