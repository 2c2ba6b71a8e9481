#pragma once

#include <QColor>
#include <QLabel>
#include <QWidget>
#include <tuple>

#include "Views/Controls/PaintCache.h"

namespace velmora {

// The status cards' common body: padded content on a translucent fill,
// clipped to a rounded rectangle with a 1-point border along it.
class EasyOverlayCard : public QWidget {
  Q_OBJECT

 public:
  struct Look {
    int horizontalPadding = 12;
    int verticalPadding = 12;
    QColor background{};
    double cornerRadius = 8;
    QColor border{};
  };

  explicit EasyOverlayCard(const Look& look, QWidget* parent = nullptr);
  const Look& look() const { return look_; }
  void setLook(const Look& look);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Look look_;
  PaintCache<std::tuple<QColor, double, QColor>> cache_;
};

// A text cut to a number of lines, the last one elided.
class EasyOverlayText : public QLabel {
  Q_OBJECT

 public:
  EasyOverlayText(const QString& text, const QFont& font, const QColor& color, int maximumLines,
                  QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  int maximumLines() const { return maximumLines_; }
  // `text` as it fits in `width` with at most `lines` lines.
  static QString fitted(const QString& text, const QFont& font, int width, int lines);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return maximumLines_ > 1; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refit();
  QString full_;
  int maximumLines_;
  PaintCache<std::tuple<QString, QFont, QColor, int, QRect>> cache_;
};

}  // namespace velmora
