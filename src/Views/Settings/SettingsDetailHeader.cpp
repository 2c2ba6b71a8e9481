/*
 * Builds a panel's heading from a symbol tile, a title, an active indicator and a subtitle.
 * setPanel() fills all of them, both for the constructor and for later changes. In the regular
 * form fitTitle() then sizes the title to its label, and does so again on each resize and show;
 * the compact form wraps its title instead.
 */
#include "Views/Settings/SettingsDetailHeader.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "Utilities/VelmoraLogger.h"
#include "Views/Settings/SettingsActiveIndicator.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraSymbols.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// The accent square with the panel's symbol. It is hidden from assistive tools, and the header's
// accessible name carries the title and subtitle instead.
class SymbolTile : public QWidget {
 public:
  SymbolTile(SettingsPanel panel, bool compact, QWidget* parent) : QWidget(parent), panel_(panel), compact_(compact) {
    const int side = compact ? 36 : 46;
    setFixedSize(side, side);
    VelmoraAccessibility::hide(this);
  }
  void setPanel(SettingsPanel panel) {
    panel_ = panel;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath tile;
    const double radius = compact_ ? 9 : 12;
    tile.addRoundedRect(QRectF(rect()), radius, radius);
    painter.fillPath(tile, palette().color(QPalette::Highlight));
    const double glyph = compact_ ? 17 : 22;
    // Centres the glyph: (46 - 22) / 2 = 12 on each side in the regular form, 9.5 in the compact
    // one.
    VelmoraSymbols::paint(painter, QRectF((width() - glyph) / 2, (height() - glyph) / 2, glyph, glyph),
                          SettingsPanels::info(panel_).systemImage, Qt::white);
  }

 private:
  SettingsPanel panel_;
  bool compact_;
};

}  // namespace

SettingsDetailHeader::SettingsDetailHeader(SettingsPanel panel, bool isCompact, QWidget* parent)
    : QWidget(parent), panel_(panel), compact_(isCompact) {
  setObjectName("settings-detail-header");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(isCompact ? 12 : 16);
  tile_ = new SymbolTile(panel, isCompact, this);
  row->addWidget(tile_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout();
  column->setSpacing(3);
  auto* titleRow = new QHBoxLayout();
  titleRow->setSpacing(8);
  title_ = new QLabel(this);
  title_->setObjectName("settings-detail-title");
  // Without this QLabel guesses the format and could read a text as markup.
  title_->setTextFormat(Qt::PlainText);
  titleFont_ = textStyleFont(isCompact ? VelmoraTextStyle::title2 : VelmoraTextStyle::largeTitle, QFont::Bold, font());
  title_->setFont(titleFont_);
  title_->setWordWrap(isCompact);
  // Ignored keeps the title's text from setting a minimum width, so the label can become narrower
  // than its title and fitTitle() has something to fit.
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  indicator_ = new SettingsActiveIndicator(panel, this);
  titleRow->addWidget(title_, 1);
  titleRow->addWidget(indicator_, 0, Qt::AlignVCenter);
  column->addLayout(titleRow);
  subtitle_ = new QLabel(this);
  subtitle_->setObjectName("settings-detail-subtitle");
  subtitle_->setTextFormat(Qt::PlainText);
  subtitle_->setWordWrap(true);
  subtitle_->setFont(textStyleFont(isCompact ? VelmoraTextStyle::callout : VelmoraTextStyle::title3, font()));
  subtitle_->setForegroundRole(QPalette::PlaceholderText);
  column->addWidget(subtitle_);
  row->addLayout(column, 1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Has to come last, as it uses the tile, the indicator and both labels.
  setPanel(panel);
}

void SettingsDetailHeader::setPanel(SettingsPanel panel) {
  panel_ = panel;
  static_cast<SymbolTile*>(tile_)->setPanel(panel);
  indicator_->setPanel(panel);
  const SettingsPanelInfo& info = SettingsPanels::info(panel);
  title_->setText(qs(info.title));
  subtitle_->setText(qs(info.subtitle));
  // Built from the full texts, so a shortened title on screen does not shorten the spoken name.
  setAccessibleName(qs(info.title) + ", " + qs(info.subtitle));
  fitTitle();
}

double SettingsDetailHeader::titleScale(double available, double naturalWidth) {
  // A title that fits is never enlarged, and an empty one does not reach the division.
  if (naturalWidth <= available || naturalWidth <= 0) return 1;
  // A title 300 wide in 270 gets 0.9; in 150 the ratio of 0.5 is raised to 0.78, and the caller
  // has to cut the rest.
  return std::max(minimumTitleScale, available / naturalWidth);
}

// Starts from the unscaled titleFont_ and the full title each time, so repeated calls do not
// shrink or cut the result of the last one, and a wider label restores the title.
void SettingsDetailHeader::fitTitle() {
  if (compact_) return;
  const QString full = qs(SettingsPanels::info(panel_).title);
  const int available = std::max(0, title_->width());
  const double natural = QFontMetricsF(titleFont_).horizontalAdvance(full);
  QFont fitted = titleFont_;
  // Relies on titleFont_ being sized in pixels, since pixelSize() is -1 for a font sized in
  // points. The product is truncated, so 34 at 0.9 gives 30, and is kept at 1 or more because
  // setPixelSize() needs a positive size.
  fitted.setPixelSize(std::max(1, int(titleFont_.pixelSize() * titleScale(available, natural))));
  title_->setFont(fitted);
  title_->setText(QFontMetrics(fitted).elidedText(full, Qt::ElideRight, available));
}

void SettingsDetailHeader::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Qt lets the layout handle a resize before this handler runs, so the title already has its new
  // width.
  fitTitle();
}

void SettingsDetailHeader::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  fitTitle();
  if (event->spontaneous()) return;
  VelmoraLogger::ui().info("[SettingsDetailHeader] appeared panel=%{public}s compact=%{bool}d", toString(panel_),
                           compact_);
}

}  // namespace velmora
