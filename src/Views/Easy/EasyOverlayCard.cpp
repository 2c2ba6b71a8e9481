/*
 * Draws the rounded card background and the line-limited text that overlays are made of. Both
 * paint through a cache whose key holds the values the drawing depends on. The text widget keeps
 * the uncut string apart from the label's own text, which is a fitted copy. A new string or a
 * resize runs the fit again, and a changed number of lines asks the layout for a new height.
 */
#include "Views/Easy/EasyOverlayCard.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QTextLayout>

#include "Views/Easy/EasyPanelStyle.h"

namespace velmora {

EasyOverlayCard::EasyOverlayCard(const Look& look, QWidget* parent) : QWidget(parent) {
  // No background is filled in first, so what lies beneath shows through around the rounded
  // corners.
  setAttribute(Qt::WA_NoSystemBackground);
  setLook(look);
}

void EasyOverlayCard::setLook(const Look& look) {
  look_ = look;
  setContentsMargins(look.horizontalPadding, look.verticalPadding, look.horizontalPadding, look.verticalPadding);
  update();
}

// Cards sit over the live picture, which paints them again with each frame.
void EasyOverlayCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Each look_ value the lambda reads is in the key, and a new one must be added there too. The
  // padding is left out because it moves only the content.
  cache_.paint(painter, size(), std::tuple(look_.background, look_.cornerRadius, look_.border), [this](QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    // A 1-wide pen is centred on its path, so the half-pixel inset keeps the whole border inside.
    // On a card 100 wide the path runs from 0.5 to 99.5 and the stroke covers 0 to 100.
    const QRectF outline = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(outline, look_.cornerRadius, look_.cornerRadius);
    p.fillPath(path, look_.background);
    QPen pen(look_.border, 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    p.strokePath(path, pen);
  });
}

EasyOverlayText::EasyOverlayText(const QString& text, const QFont& font, const QColor& color, int maximumLines,
                                 QWidget* parent)
    : QLabel(parent), full_(text), maximumLines_(std::max(1, maximumLines)) {
  setFont(font);
  EasyPanelStyle::setTextColor(this, color);
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setAccessibleName(text);
  refit();
}

// The accessible name gets the uncut string, so a screen reader isn't limited to what fits.
void EasyOverlayText::setFullText(const QString& text) {
  if (text == full_) return;
  full_ = text;
  setAccessibleName(text);
  refit();
  updateGeometry();
}

// With no width to fit into, the text comes back uncut. One line only needs eliding; more lines go
// through a text layout that finds the breaks.
QString EasyOverlayText::fitted(const QString& text, const QFont& font, int width, int lines) {
  const QFontMetrics metrics(font);
  if (width <= 0) return text;
  if (lines <= 1) return metrics.elidedText(text, Qt::ElideRight, width);
  QTextLayout layout(text, font);
  layout.beginLayout();
  QStringList kept;
  for (int n = 0; n < lines; ++n) {
    QTextLine line = layout.createLine();
    // The layout has run out of text, so a short string gives fewer than `lines` lines.
    if (!line.isValid()) break;
    line.setLineWidth(width);
    // The last allowed line takes all the remaining text, not just what the layout put there, so
    // the ellipsis appears when something is cut. With two lines and "one two three four" broken
    // after "two ", the rest is "three four", elided if too wide. simplified() turns any line
    // breaks left in it into spaces.
    const QString rest = text.mid(line.textStart());
    if (n == lines - 1) {
      kept << metrics.elidedText(rest.simplified(), Qt::ElideRight, width);
      break;
    }
    kept << text.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return kept.join('\n');
}

void EasyOverlayText::refit() { setText(fitted(full_, font(), contentsRect().width(), maximumLines_)); }

// The width comes from the uncut text, since a hint taken from the elided copy would keep a
// narrowed label from asking for its room back. The height follows the lines shown now.
QSize EasyOverlayText::sizeHint() const {
  const QFontMetrics m = fontMetrics();
  const int lines = std::max<qsizetype>(1, text().count('\n') + 1);
  return {m.horizontalAdvance(full_) + 1, m.lineSpacing() * int(lines)};
}

// Fits for the width asked about, not the current one, and leaves the label unchanged. Two line
// breaks in the result mean three lines of height.
int EasyOverlayText::heightForWidth(int width) const {
  const QString shown = fitted(full_, font(), width, maximumLines_);
  return fontMetrics().lineSpacing() * int(shown.count('\n') + 1);
}

// The label's own drawing of its text, laid out once for each text.
void EasyOverlayText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor ink = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole());
  const int flags = int(QStyle::visualAlignment(layoutDirection(), alignment())) | (wordWrap() ? Qt::TextWordWrap : 0);
  cache_.paint(painter, size(), std::tuple(text(), font(), ink, flags, contentsRect()), [&](QPainter& p) {
    p.setFont(font());
    style()->drawItemText(&p, contentsRect(), flags, palette(), isEnabled(), text(), foregroundRole());
  });
}

// The zero width lets a layout squeeze the label below its text, which is when eliding takes over.
QSize EasyOverlayText::minimumSizeHint() const { return {0, fontMetrics().lineSpacing()}; }

void EasyOverlayText::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  const int before = int(text().count('\n'));
  refit();
  // The layout is asked again only when the line count changed, as the height depends on nothing
  // else here.
  if (int(text().count('\n')) != before) updateGeometry();
}

}  // namespace velmora
