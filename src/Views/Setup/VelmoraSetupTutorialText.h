#pragma once

#include <QColor>
#include <QString>
#include <string>

#include "Views/Style/VelmoraTextStyle.h"

class QLabel;
class QVBoxLayout;
class QWidget;

namespace velmora {

// Text pieces the guide's rows and header share.
struct VelmoraSetupTutorialText {
  // A label in `style`'s font; wrapping labels grow to as many lines as they need.
  static QLabel* label(QWidget* parent, const QString& text, VelmoraTextStyle style, bool wraps,
                       const QColor& color = {});
  // A headline over a wrapping callout detail in the secondary colour, `spacing` apart.
  static QVBoxLayout* column(QWidget* parent, const std::string& title, const std::string& detail, int spacing);
};

}  // namespace velmora
