/*
 * Lays out a fixed-size symbol beside a title and text column, built once in the constructor with
 * no way to change them afterwards.
 */
#include "Views/Setup/VelmoraSetupTutorialInfoRow.h"

#include <QHBoxLayout>
#include <QLabel>

#include "Views/Setup/VelmoraSetupTutorialPalette.h"
#include "Views/Setup/VelmoraSetupTutorialText.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraSymbols.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

VelmoraSetupTutorialInfoRow::VelmoraSetupTutorialInfoRow(const std::string& icon, const std::string& title,
                                                         const std::string& text, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(14);
  auto* symbol = new QLabel(this);
  symbol->setFixedSize(30, 30);
  symbol->setAlignment(Qt::AlignCenter);
  // Rendered for the widget's device pixel ratio at construction, so that the symbol has enough
  // pixels on a scaled display.
  symbol->setPixmap(VelmoraSymbols::pixmap(icon, textStyleMetrics(VelmoraTextStyle::title2).pixelSize,
                                           VelmoraSetupTutorialPalette::accent(), devicePixelRatioF()));
  VelmoraAccessibility::hide(symbol);
  row->addWidget(symbol, 0, Qt::AlignTop);
  // The stretch of 1 against the symbol's 0 gives spare width to the column, while the symbol
  // stays at the top however tall the column grows.
  row->addLayout(VelmoraSetupTutorialText::column(this, title, text, 3), 1);
}

}  // namespace velmora
