#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <string_view>

class QWidget;

namespace velmora {

// The centred column of a missing-media placeholder: a symbol, a line of
// text and a detail line in a secondary colour, spaced 8 points apart.
struct TutorialPlaceholder {
  struct Line {
    QString text;
    QFont font;
  };
  static QWidget* make(QWidget* parent, std::string_view symbol, int symbolSize, const Line& title, const Line& detail,
                       const QColor& color, const QColor& secondary);
};

}  // namespace velmora
