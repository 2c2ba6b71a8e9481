/*
 * Builds, in one stateless function, a column of a symbol above two text lines, whose widgets are
 * all owned through the parent passed in.
 */
#include "Views/Tutorial/TutorialPlaceholder.h"

#include <QLabel>
#include <QVBoxLayout>

#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraSymbols.h"

namespace velmora {

QWidget* TutorialPlaceholder::make(QWidget* parent, std::string_view symbol, int symbolSize, const Line& title,
                                   const Line& detail, const QColor& color, const QColor& secondary) {
  auto* stack = new QWidget(parent);
  auto* layout = new QVBoxLayout(stack);
  layout->setSpacing(8);
  // Equal stretches here and after the labels share the spare height, which keeps the column in
  // the vertical middle.
  layout->addStretch(1);
  auto* picture = new QLabel(stack);
  picture->setPixmap(VelmoraSymbols::pixmap(symbol, symbolSize, color, stack->devicePixelRatioF()));
  VelmoraAccessibility::hide(picture);
  layout->addWidget(picture);
  for (const auto& [line, tint] : {std::pair{&title, color}, std::pair{&detail, secondary}}) {
    auto* label = new QLabel(line->text, stack);
    label->setFont(line->font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, tint);
    label->setPalette(palette);
    label->setAccessibleName(line->text);
    layout->addWidget(label);
  }
  // The search finds the symbol as well as both text labels, so one pass centres all three.
  for (auto* label : stack->findChildren<QLabel*>()) label->setAlignment(Qt::AlignCenter);
  layout->addStretch(1);
  return stack;
}

}  // namespace velmora
