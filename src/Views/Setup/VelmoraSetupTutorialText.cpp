/*
 * Builds parented labels and headline-over-detail columns from Qt widgets, setting font, wrapping,
 * accessible name and colour in one place.
 */
#include "Views/Setup/VelmoraSetupTutorialText.h"

#include <QLabel>
#include <QVBoxLayout>

#include "Views/Setup/VelmoraSetupTutorialPalette.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

QLabel* VelmoraSetupTutorialText::label(QWidget* parent, const QString& text, VelmoraTextStyle style, bool wraps,
                                        const QColor& color) {
  auto* label = new QLabel(text, parent);
  label->setFont(textStyleFont(style, parent->font()));
  label->setWordWrap(wraps);
  label->setAccessibleName(text);
  // The default colour is invalid and leaves the inherited text colour alone; a valid one applies
  // to every state, disabled included.
  if (color.isValid()) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
  }
  return label;
}

QVBoxLayout* VelmoraSetupTutorialText::column(QWidget* parent, const std::string& title, const std::string& detail,
                                              int spacing) {
  // The labels belong to `parent` at once, but the layout has no owner until the caller adds it to
  // another layout.
  auto* column = new QVBoxLayout;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  column->addWidget(label(parent, QString::fromStdString(title), VelmoraTextStyle::headline, true));
  column->addWidget(label(parent, QString::fromStdString(detail), VelmoraTextStyle::callout, true,
                          VelmoraSetupTutorialPalette::secondaryText()));
  return column;
}

}  // namespace velmora
