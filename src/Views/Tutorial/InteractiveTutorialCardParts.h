#pragma once

#include <QColor>
#include <QString>
#include <optional>

#include "Onboarding/InteractiveTutorialModel.h"

class QLabel;
class QWidget;

// Pieces shared by the tutorial's step cards over the Easy window and by
// the instruction panel beside the Bluetooth selector.
namespace velmora::tutorial_card {

QColor accentColor();
QColor secondaryTextColor();

struct Attention {
  QString text;
  QString symbol;  // drawn in front of the text
  QColor color;
};
// None for the standard style, which carries no chip.
std::optional<Attention> attention(InteractiveTutorialAttentionStyle style);
// The chip and bullet colour: the attention colour, the accent for standard.
QColor attentionColor(InteractiveTutorialAttentionStyle style);

// A bold caption chip: coloured text on the same colour, faint.
struct ChipShape {
  double opacity = 0.16;
  int vertical = 6, horizontal = 10, radius = 6;
};
QLabel* chip(const QString& text, const QColor& color, QWidget* parent = nullptr, ChipShape shape = {});
QLabel* label(const QString& text, int pixelSize, int weight, const QColor& color, QWidget* parent = nullptr);
// The step's media 180 high in a rounded frame with a faint white border.
QWidget* mediaFrame(const InteractiveTutorialMedia& media, QWidget* parent = nullptr);

}  // namespace velmora::tutorial_card
