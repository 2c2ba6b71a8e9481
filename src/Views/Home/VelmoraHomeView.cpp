/*
 * Builds the home page in a compact or a regular arrangement by its width, and builds it anew when
 * the width crosses the limit between them. During a build, controls that show changing state add
 * functions to refreshers_; refreshControls() runs these after the build and whenever settings,
 * service status or the active source change. Input goes the other way, through the setters of
 * settings_ or through startMirroring() and openSettings(). The functions hold raw pointers into
 * the current page, so the list must be emptied before another page is built.
 */
#include "Views/Home/VelmoraHomeView.h"

#include "Platform/Desktop/SystemServicesStatus.h"

#include <QCheckBox>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include "App/AppState.h"
#include "Display/VideoSource.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Controls/VelmoraSegmentedPicker.h"
#include "Views/Controls/VelmoraSymbolTile.h"
#include "Views/Home/ProductMark.h"
#include "Views/Home/QVMHomeActionButtonStyle.h"
#include "Views/Home/QVMProductLinks.h"
#include "Views/Home/QVMUI.h"
#include "Views/Home/SidebarLink.h"
#include "Views/Home/VelmoraHomeLayout.h"
#include "Views/Settings/SettingsStoreNotice.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraStyle.h"
#include "Views/Style/VelmoraSymbols.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

namespace {

using Colour = QColor (*)(const QPalette&);

// Plain text keeps characters such as < in the service texts from being read as markup. Without
// wrapping, the label asks for its full one-line width, which the wide action row relies on.
QLabel* text(const QString& content, const QFont& font, QWidget* parent, bool secondary = false, bool wraps = false) {
  auto* label = new QLabel(content, parent);
  label->setFont(font);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wraps);
  // The placeholder colour is each appearance's secondary text colour.
  if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

// A rounded card of the page's palette; its children lie inside `inset`.
class Card : public QWidget {
 public:
  // The colours are functions rather than values, so each paint asks the palette in force and a
  // switch of appearance needs no update here. A null stroke leaves the border out; the fill must
  // not be null, as paintEvent() calls it unchecked.
  Card(Colour fill, Colour stroke, int inset, QWidget* parent, double radius = 8)
      : QWidget(parent), fill_(fill), stroke_(stroke), radius_(radius) {
    setContentsMargins(inset, inset, inset, inset);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-point inset keeps the 1-point pen inside the widget: on a card 100 wide the left
    // stroke covers 0 to 1 and the right one 99 to 100, so neither is cut off.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
    painter.fillPath(path, fill_(palette()));
    if (stroke_) painter.strokePath(path, QPen(stroke_(palette()), 1));
  }

 private:
  Colour fill_;
  Colour stroke_;
  double radius_;
};

// A symbol in the text colour of its place.
class SymbolGlyph : public QWidget {
 public:
  SymbolGlyph(std::string symbol, int size, QWidget* parent, bool secondary = false)
      : QWidget(parent), symbol_(std::move(symbol)), secondary_(secondary) {
    setFixedSize(size, size);
    VelmoraAccessibility::hide(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    VelmoraSymbols::paint(painter, QRectF(rect()), symbol_,
                          secondary_ ? QVMUI::secondaryText(palette()) : QVMUI::primaryText(palette()));
  }

 private:
  std::string symbol_;
  bool secondary_;
};

// A connection row: its wide form when the title and subtitle each fit on
// one line beside the icon and the button, else its narrow form.
class ActionRow : public Card {
 public:
  struct Descriptor {
    std::string icon;
    QString title, subtitle, buttonTitle, horizontalButtonIdentifier, compactButtonIdentifier;
    std::function<void()> action;
  };

  // Both forms are built up front and only their visibility changes later, so switching creates
  // and destroys no buttons. The row starts in its wide form until a resize event decides
  // otherwise.
  ActionRow(Descriptor d, QWidget* parent) : Card(QVMUI::panel, QVMUI::softBorder, 12, parent), d_(std::move(d)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(12, 12, 12, 12);
    wide_ = buildWide();
    narrow_ = buildNarrow();
    stack->addWidget(wide_);
    stack->addWidget(narrow_);
    narrow_->hide();
  }

 protected:
  // Picks the form from the new width and the one-line text widths. With a title of 70 and a
  // subtitle of 400 the row needs 24 + 198 + 400 = 622 points: 622 shows the wide form, 621 the
  // narrow one.
  void resizeEvent(QResizeEvent* event) override {
    Card::resizeEvent(event);
    const QFontMetrics titleMetrics(titleFont()), subtitleMetrics(subtitleFont());
    const bool wide =
        VelmoraHomeLayout::actionRowFitsWide(event->size().width(), titleMetrics.horizontalAdvance(d_.title),
                                             subtitleMetrics.horizontalAdvance(d_.subtitle));
    // isHidden() reads the form's own flag, which is right even while the window is not yet on
    // screen; isVisible() would be false then. The early return avoids a needless relayout.
    if (wide == !wide_->isHidden()) return;
    wide_->setVisible(wide);
    narrow_->setVisible(!wide);
  }

 private:
  // resizeEvent() measures with the same two fonts that textBlock() gives the labels; if they
  // differed, the chosen form would not match the drawn text.
  QFont titleFont() const { return textStyleFont(VelmoraTextStyle::callout, QFont::DemiBold, font()); }
  QFont subtitleFont() const { return textStyleFont(VelmoraTextStyle::caption, font()); }

  QWidget* textBlock(QWidget* parent, bool wraps) {
    auto* block = new QWidget(parent);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    auto* title = text(d_.title, titleFont(), block);
    auto* subtitle = text(d_.subtitle, subtitleFont(), block, true, wraps);
    column->addWidget(title);
    column->addWidget(subtitle);
    return block;
  }

  // In the wide form the minimum of 92 makes the button at least 116 wide with its padding, which
  // is part of the 198 fixed points in the width rule. The compact button has no minimum and
  // expands across the row.
  QVMHomeActionButton* button(QWidget* parent, bool compact) {
    auto* b = new QVMHomeActionButton(d_.buttonTitle, compact ? std::nullopt : std::optional<int>(92), parent);
    // The button text is the same on both connection rows, so the label adds the title, as in
    // "Start USB setup".
    const QString label = d_.buttonTitle + " " + d_.title;
    VelmoraAccessibility::set(b, compact ? d_.compactButtonIdentifier : d_.horizontalButtonIdentifier, label, {},
                              label);
    QObject::connect(b, &QAbstractButton::clicked, b, [this, compact] {
      VelmoraLogger::ui().info("[HomeView] %{public}saction row tapped title=%{public}s button=%{public}s",
                               compact ? "compact " : "", d_.title.toStdString(), d_.buttonTitle.toStdString());
      if (d_.action) d_.action();
    });
    return b;
  }

  QWidget* buildWide() {
    auto* form = new QWidget(this);
    auto* row = new QHBoxLayout(form);
    // The wide form is shown only when its one-line texts fit, so it must
    // not hold the row wider than the page.
    row->setSizeConstraint(QLayout::SetNoConstraint);
    // Ignored drops the texts' width from the form's size demands. Otherwise the row could not
    // become narrower than its wide form, and resizeEvent() would not see the width at which it
    // has to switch.
    form->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(new VelmoraSymbolTile(d_.icon, 36, 18, VelmoraSymbolTile::Style::muted, form), 0, Qt::AlignVCenter);
    row->addWidget(textBlock(form, false), 0, Qt::AlignVCenter);
    row->addSpacerItem(new QSpacerItem(10, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row->addWidget(button(form, false), 0, Qt::AlignVCenter);
    return form;
  }

  QWidget* buildNarrow() {
    auto* form = new QWidget(this);
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* top = new QHBoxLayout();
    top->setSpacing(10);
    top->addWidget(new VelmoraSymbolTile(d_.icon, 36, 18, VelmoraSymbolTile::Style::muted, form), 0, Qt::AlignTop);
    top->addWidget(textBlock(form, true), 1, Qt::AlignTop);
    column->addLayout(top);
    column->addWidget(button(form, true));
    return form;
  }

  Descriptor d_;
  QWidget* wide_;
  QWidget* narrow_;
};

// The quick settings grid's panels in adaptive columns of at least 260 points.
class AdaptiveGrid : public QWidget {
 public:
  explicit AdaptiveGrid(QWidget* parent) : QWidget(parent), grid_(new QGridLayout(this)) {
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setSpacing(int(VelmoraHomeLayout::gridSpacing));
  }
  // Ignoring a panel's width hint lets the columns shrink with the page. Adding a panel falls back
  // to one column; the next resize event sets the count that fits the width.
  void addPanel(QWidget* panel) {
    panel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    panels_.push_back(panel);
    arrange(1);
  }
  int columns() const { return columns_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    arrange(VelmoraHomeLayout::gridColumnCount(event->size().width()));
  }

 private:
  // Places the panels row by row: with 2 columns, panel 3 goes to row 3 / 2 = 1, column 3 % 2 = 1.
  // The count test lets a newly added panel through although the number of columns is unchanged.
  // Here columns must be at least 1, which gridColumnCount() ensures.
  void arrange(int columns) {
    if (columns == columns_ && grid_->count() == int(panels_.size())) return;
    for (QWidget* p : panels_) grid_->removeWidget(p);
    // A stretch stays on a column after its widgets leave, so going from 3 columns to 2 would
    // otherwise keep width for an empty one. Eight is enough for this page: its widest grid, 940 -
    // 44 = 896, gives (896 + 14) / 274, rounded down to 3 columns.
    for (int c = 0; c < 8; ++c) grid_->setColumnStretch(c, 0);
    for (std::size_t i = 0; i < panels_.size(); ++i)
      grid_->addWidget(panels_[i], int(i) / columns, int(i) % columns, Qt::AlignTop);
    for (int c = 0; c < columns; ++c) grid_->setColumnStretch(c, 1);
    columns_ = columns;
  }

  QGridLayout* grid_;
  std::vector<QWidget*> panels_;
  int columns_ = 0;
};

// The compact header's Settings button: symbol and title on a muted plate.
class CompactSettingsButton : public QAbstractButton {
 public:
  explicit CompactSettingsButton(QWidget* parent) : QAbstractButton(parent) {
    setText("Settings");
    setFont(textStyleFont(VelmoraTextStyle::callout, QFont::DemiBold, font()));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setMaximumWidth(130);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  // Margins 20, symbol 14 and gap 5 come before the text, so a text 60 wide gives 99. The cap of
  // 130 matches the maximum width, and the height follows the larger of symbol and font.
  QSize sizeHint() const override {
    const QFontMetrics m(font());
    return {std::min(130, 20 + 14 + 5 + m.horizontalAdvance(text())), 16 + std::max(14, m.height())};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isDown() ? 0.82 : 1.0);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(path, QVMUI::mutedPanel(palette()));
    const QRect content = rect().adjusted(10, 8, -10, -8);
    const QColor ink = QVMUI::primaryText(palette());
    // center() rounds down to a whole point. For content of height 17 from y = 8 it gives 16,
    // while the true middle is 16.5; starting 6.5 above 16 puts the middle of the 14-point symbol
    // there.
    VelmoraSymbols::paint(painter, QRectF(content.left(), content.center().y() - 6.5, 14, 14), "gearshape.fill", ink);
    painter.setPen(ink);
    painter.setFont(font());
    painter.drawText(content.adjusted(19, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
    // The pressed dimming must not reach the focus ring.
    painter.setOpacity(1.0);
    if (VelmoraFocusRing::shows(this)) VelmoraFocusRing::paint(painter, QRectF(rect()), 8, palette());
  }
};

// The scroll area takes ownership of the content, so callers create it without a parent.
QScrollArea* scrollArea(QWidget* content, QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setFrameShape(QFrame::NoFrame);
  // Tab goes to the controls inside; the area follows the focused one.
  area->setFocusPolicy(Qt::NoFocus);
  // The content takes the viewport's width, so texts wrap and AdaptiveGrid sees the real width;
  // this is what lets the page do without a horizontal bar.
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  area->viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);
  area->setWidget(content);
  return area;
}

class Sidebar : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // Lays a faint tint over the page background: 2.5 % black in the light appearance, 3.5 % white
  // in the dark one. The last column of points, x = 259 at a width of 260, is the border to the
  // content.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QColor tint = QVMUI::isLight(palette()) ? QColor(0, 0, 0) : QColor(255, 255, 255);
    tint.setAlphaF(QVMUI::isLight(palette()) ? 0.025f : 0.035f);
    painter.fillRect(rect(), tint);
    painter.fillRect(QRect(width() - 1, 0, 1, height()), QVMUI::border(palette()));
  }
};

}  // namespace

VelmoraHomeView::VelmoraHomeView(AppState& appState, std::function<void()> startMirroring,
                                 std::function<void()> openSettings, QWidget* parent)
    : QWidget(parent),
      appState_(appState),
      startMirroring_(std::move(startMirroring)),
      openSettings_(std::move(openSettings)),
      services_(std::make_unique<SystemServicesStatus>()) {
  setObjectName("home-page");
  setMinimumSize(360, 460);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The last seen mode tells a real change from a repeated notification, which must not apply the
  // appearance again.
  lastAppearanceMode_ = settings_.appAppearanceMode();
  connect(&settings_, &AppSettings::changed, this, [this](const QString& key) {
    if (key == "appAppearanceMode") {
      const std::string mode = settings_.appAppearanceMode();
      if (mode != lastAppearanceMode_) {
        lastAppearanceMode_ = mode;
        // After the writer's own apply, as an observer of the stored value runs.
        QMetaObject::invokeMethod(
            this, [mode] { AppSettings::applyAppAppearanceMode(mode, "home-preferences"); }, Qt::QueuedConnection);
      }
    }
    refreshControls();
  });
  // A change that was not stored: the controls show the stored value again.
  connect(&settings_, &AppSettings::storeFailed, this, [this](const QString&, const QString&) { refreshControls(); });
  // Added before updateLayout() appends a page, so the notice keeps its place above the page
  // through later rebuilds.
  layout->addWidget(new SettingsStoreNotice(settings_, "home-store-notice", this));
  connect(services_.get(), &SystemServicesStatus::changed, this, [this] { refreshControls(); });
  connect(&appState_, &AppState::activeSourceChanged, this, [this] { watchActiveSource(); });
  connect(&appState_, &AppState::activeVideoSourceChanged, this, [this] { refreshControls(); });
  watchActiveSource();
  updateLayout(true);
}

// Mirroring needs a video source kind other than none, an existing source and a frame from it; a
// source that has not yet delivered a picture does not count.
bool VelmoraHomeView::phoneIsMirroring() const {
  VideoSource* source = appState_.activeSource();
  return appState_.activeVideoSource() != VelmoraVideoSourceKind::none && source && source->latestFrame().has_value();
}

// The title follows the picture's coming and going, not each of its frames.
void VelmoraHomeView::watchActiveSource() {
  // Without this the former source would go on refreshing the page. With no active source nothing
  // is connected, and the refresh below still brings the title up to date.
  disconnect(activeSourceChanges_);
  if (VideoSource* source = appState_.activeSource())
    activeSourceChanges_ = source->connectChanges(this, [this] { refreshControls(); });
  refreshControls();
}

// The page's title, and what is missing before it can say it is ready.
void VelmoraHomeView::bindServiceStatus(QLabel* title, QWidget* parent, QBoxLayout* column) {
  auto* note = text({}, textStyleFont(VelmoraTextStyle::callout, font()), parent, false, true);
  note->setObjectName("home-missing-services");
  note->setStyleSheet("color: #d9822b;");
  column->addWidget(note);
  // Mirroring wins over missing services for the title, but the note depends on the services
  // alone: with two services missing during mirroring, the title reports the mirroring and the
  // note still shows two lines.
  refreshers_.push_back([this, title, note] {
    const auto missing = services_->missingTexts();
    title->setText(phoneIsMirroring() ? "Your iPhone is mirroring in the Easy window"
                   : missing.empty()  ? "Ready to control your iPhone"
                                      : "Velmora needs a few services to be started");
    QStringList lines;
    for (const auto& line : missing) lines << QString::fromStdString(line);
    note->setText(lines.join('\n'));
    note->setAccessibleName(lines.join(' '));
    note->setVisible(!missing.empty());
  });
}

// Defined here because unique_ptr can delete a SystemServicesStatus only where that type is
// complete, as it is through this file's include.
VelmoraHomeView::~VelmoraHomeView() = default;

std::string VelmoraHomeView::appearanceMode() const {
  return AppSettings::AppAppearanceModeChoice().normalized(settings_.appAppearanceMode());
}

void VelmoraHomeView::setAppearanceMode(const std::string& mode) {
  const std::string value = AppSettings::AppAppearanceModeChoice().normalized(mode);
  // An appearance that could not be stored is not applied either.
  if (settings_.setAppAppearanceMode(value)) AppSettings::applyAppAppearanceMode(value, "home-theme-picker");
}

void VelmoraHomeView::openSettingsFromHome(const std::string& source) {
  VelmoraLogger::ui().info("[HomeView] Settings selected source=%{public}s", source);
  openSettings();
}

// A widget can be shown again after being hidden, but the log entry and the applying of the stored
// appearance belong to the first time, which appeared_ records.
void VelmoraHomeView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (appeared_) return;
  appeared_ = true;
  VelmoraLogger::ui().info("[HomeView] appeared redesigned=true activeSource=%{public}s",
                           toString(appState_.activeVideoSource()));
  AppSettings::applyAppAppearanceMode(settings_.appAppearanceMode(), "home-appear");
}

void VelmoraHomeView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QVMUI::pageBackground(palette()));
}

void VelmoraHomeView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  updateLayout();
}

// Rebuilds when the width moves to the other side of 860: going from 870 to 859 replaces the
// regular page with the compact one, while 870 to 900 returns at once. With force set, that test
// is skipped.
void VelmoraHomeView::updateLayout(bool force) {
  const bool compact = VelmoraHomeLayout::isCompact(width());
  if (!force && built_ && compact == compact_) return;
  compact_ = compact;
  built_ = true;
  // deleteLater() keeps the old widgets alive until control returns to the event loop, so a
  // handler of theirs that is still on the stack can finish. Removing and hiding the page now
  // keeps it from sharing the layout with the new one meanwhile.
  if (content_) {
    layout()->removeWidget(content_);
    content_->hide();
    content_->deleteLater();
  }
  // This must come before the build, which adds the new page's functions; the old ones point to
  // widgets about to be deleted.
  refreshers_.clear();
  content_ = compact ? buildCompact() : buildRegular();
  layout()->addWidget(content_);
  content_->show();
  refreshControls();
}

QWidget* VelmoraHomeView::buildRegular() {
  auto* page = new QWidget(this);
  page->setObjectName("home-regular-layout");
  auto* row = new QHBoxLayout(page);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // The sections are created with the view as parent, but adding them to a layout moves them under
  // that layout's widget, so they are deleted along with the page.
  row->addWidget(sidebar());
  auto* holder = new QWidget();
  auto* holderLayout = new QHBoxLayout(holder);
  holderLayout->setContentsMargins(0, 0, 0, 0);
  auto* column = new QWidget(holder);
  // Limits the column on wide windows: in an area 1040 wide it gets 940, and the remaining 100 go
  // to the stretch after it, so the column stays at the left.
  column->setMaximumWidth(940);
  auto* stack = new QVBoxLayout(column);
  stack->setContentsMargins(22, 22, 22, 22);
  stack->setSpacing(18);
  stack->addWidget(homeOverview());
  stack->addWidget(connectionRows());
  stack->addWidget(configurationGrid());
  stack->addStretch(1);
  // Top only: a horizontal alignment would shrink the column to its texts.
  holderLayout->addWidget(column, 1, Qt::AlignTop);
  holderLayout->addStretch(0);
  auto* area = scrollArea(holder, page);
  area->setObjectName("home-overview-scroll");
  row->addWidget(area, 1);
  return page;
}

QWidget* VelmoraHomeView::buildCompact() {
  auto* page = new QWidget(this);
  page->setObjectName("home-compact-layout");
  auto* row = new QVBoxLayout(page);
  row->setContentsMargins(0, 0, 0, 0);
  auto* column = new QWidget();
  auto* stack = new QVBoxLayout(column);
  stack->setContentsMargins(16, 44, 16, 16);
  stack->setSpacing(12);
  stack->addWidget(compactHeader());
  stack->addWidget(connectionRows());
  stack->addWidget(configurationGrid());
  stack->addStretch(1);
  auto* area = scrollArea(column, page);
  area->setObjectName("home-compact-scroll");
  row->addWidget(area);
  return page;
}

QWidget* VelmoraHomeView::sidebar() {
  auto* bar = new Sidebar(this);
  bar->setObjectName("home-sidebar");
  bar->setFixedWidth(int(VelmoraHomeLayout::sidebarWidth));
  auto* column = new QVBoxLayout(bar);
  column->setContentsMargins(20, 44, 20, 20);
  column->setSpacing(18);
  auto* brand = new QHBoxLayout();
  brand->setSpacing(12);
  brand->addWidget(new ProductMark(48, bar));
  brand->addWidget(text("Velmora", textStyleFont(VelmoraTextStyle::headline, QFont::DemiBold, font()), bar));
  brand->addStretch(1);
  column->addLayout(brand);
  auto* links = new QVBoxLayout();
  links->setSpacing(8);
  // A build without a support address has no link to it.
  if (!QVMProductLinks::supportEmail().isEmpty())
    links->addWidget(
        new SidebarLink("Email support", "envelope.fill", QVMProductLinks::supportEmail(), std::nullopt, bar));
  links->addWidget(new SidebarActionButton(
      "Settings", "gearshape.fill", std::nullopt, [this] { openSettingsFromHome("sidebar"); }, bar));
  column->addLayout(links);
  column->addStretch(1);
  return bar;
}

QWidget* VelmoraHomeView::homeOverview() {
  auto* card = new Card(QVMUI::panel, QVMUI::softBorder, 16, this);
  card->setObjectName("home-overview");
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(16, 16, 16, 16);
  row->setSpacing(14);
  row->addWidget(
      new VelmoraSymbolTile("iphone.gen3.radiowaves.left.and.right", 42, 24, VelmoraSymbolTile::Style::muted, card), 0,
      Qt::AlignTop);
  auto* column = new QVBoxLayout();
  column->setSpacing(6);
  auto* badge = new Card(QVMUI::mutedPanel, QVMUI::softBorder, 0, card, 6);
  badge->setObjectName("home-badge");
  auto* badgeRow = new QHBoxLayout(badge);
  badgeRow->setContentsMargins(9, 6, 9, 6);
  badgeRow->setSpacing(4);
  const QFont captionBold = textStyleFont(VelmoraTextStyle::caption, QFont::DemiBold, font());
  badgeRow->addWidget(new SymbolGlyph("macwindow", 12, badge, true));
  badgeRow->addWidget(text("Linux desktop", captionBold, badge, true));
  auto* badges = new QHBoxLayout();
  badges->setSpacing(8);
  badges->addWidget(badge);
  badges->addStretch(1);
  column->addLayout(badges);
  // This text is a starting value; the refresher added by bindServiceStatus() sets the title again
  // as soon as the page is built.
  auto* title = text("Ready to control your iPhone", systemFont(30, QFont::DemiBold, font()), card, false, true);
  title->setObjectName("home-title");
  column->addWidget(title);
  bindServiceStatus(title, card, column);
  column->addWidget(text(QString::fromUtf8("Choose USB or Wi\u2011Fi below. USB is the recommended first step for "
                                           "reliable low-latency control."),
                         textStyleFont(VelmoraTextStyle::callout, font()), card, true, true));
  row->addLayout(column, 1);
  return card;
}

QWidget* VelmoraHomeView::compactHeader() {
  auto* card = new Card(QVMUI::panel, QVMUI::softBorder, 12, this);
  card->setObjectName("home-compact-header");
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(10);
  auto* brand = new QHBoxLayout();
  brand->setSpacing(12);
  brand->addWidget(new ProductMark(38, card));
  brand->addWidget(text("Velmora", textStyleFont(VelmoraTextStyle::headline, QFont::DemiBold, font()), card));
  brand->addStretch(1);
  column->addLayout(brand);
  auto* title = text("Ready to control your iPhone", textStyleFont(VelmoraTextStyle::title3, QFont::DemiBold, font()),
                     card, false, true);
  title->setObjectName("home-title");
  column->addWidget(title);
  bindServiceStatus(title, card, column);
  auto* settingsButton = new CompactSettingsButton(card);
  VelmoraAccessibility::set(settingsButton, "compact-settings", "Settings", {}, "Settings");
  // The clicked signal is inherited from QAbstractButton, so naming it through QPushButton works
  // although this button is not a QPushButton.
  connect(settingsButton, &QPushButton::clicked, this, [this] { openSettingsFromHome("compact-header"); });
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  buttons->addWidget(settingsButton);
  buttons->addStretch(1);
  column->addLayout(buttons);
  return card;
}

QWidget* VelmoraHomeView::connectionRows() {
  auto* section = new QWidget(this);
  section->setObjectName("home-connection-rows");
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* header = new QVBoxLayout();
  header->setSpacing(3);
  header->addWidget(
      text("Choose connection", textStyleFont(VelmoraTextStyle::headline, QFont::DemiBold, font()), section));
  header->addWidget(text("Use USB for device control or AirPlay for wireless display.",
                         textStyleFont(VelmoraTextStyle::caption, font()), section, true));
  column->addLayout(header);
  // Both rows run this same action; the row that was tapped is told apart in the log only.
  auto start = [this] { startMirroring(); };
  column->addWidget(new ActionRow(
      {"cable.connector", "USB setup", "Best latency. Use this for the first connection and reliable control.", "Start",
       "home-usb-start-horizontal", "home-usb-start-compact", start},
      section));
  column->addWidget(new ActionRow(
      {"wifi", "AirPlay mirroring", "Wireless video mirroring; keep USB connected if you also need device control.",
       "Start", "home-wifi-start-horizontal", "home-wifi-start-compact", start},
      section));
  return section;
}

// The controls here pair a refresher that reads settings_ with a callback that writes it. The
// local lambdas panel and toggle may capture by reference because they run only during this call;
// the functions that outlive it capture copies.
QWidget* VelmoraHomeView::configurationGrid() {
  auto* section = new QWidget(this);
  section->setObjectName("home-preferences");
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  column->addWidget(text("Preferences", textStyleFont(VelmoraTextStyle::title2, QFont::Bold, font()), section));
  auto* grid = new AdaptiveGrid(section);
  grid->setObjectName("home-preferences-grid");

  // Returns the card, as parent for the controls, and its stack, as the layout to add them to. The
  // object name comes from the title: "Video" gives "home-panel-video".
  auto panel = [&](const QString& title, const std::string& symbol) {
    auto* card = new Card(QVMUI::panel, QVMUI::border, 16, grid);
    card->setObjectName("home-panel-" + title.toLower());
    card->setMinimumHeight(132 + 32);
    auto* shadow = new QGraphicsDropShadowEffect(card);
    shadow->setBlurRadius(12);
    shadow->setOffset(0, 6);
    shadow->setColor(QColor(0, 0, 0, 10));
    card->setGraphicsEffect(shadow);
    auto* stack = new QVBoxLayout(card);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);
    auto* heading = new QHBoxLayout();
    heading->setSpacing(6);
    heading->addWidget(new SymbolGlyph(symbol, 15, card));
    heading->addWidget(text(title, textStyleFont(VelmoraTextStyle::headline, font()), card));
    heading->addStretch(1);
    stack->addLayout(heading);
    grid->addPanel(card);
    return std::pair{card, stack};
  };
  auto toggle = [&](QWidget* card, QVBoxLayout* stack, const QString& title, const QString& identifier,
                    std::function<bool()> read, std::function<void(bool)> write) {
    auto* box = new QCheckBox(title, card);
    box->setFont(textStyleFont(VelmoraTextStyle::body, font()));
    VelmoraAccessibility::set(box, identifier, title);
    // A toggle by the user is written at once; if it cannot be stored, the storeFailed handler
    // refreshes the box from the stored value.
    connect(box, &QCheckBox::toggled, this, [write](bool on) { write(on); });
    refreshers_.push_back([box, read] {
      // setChecked() emits toggled when the state changes, so without the blocker, showing a
      // stored value would write it back.
      const QSignalBlocker blocker(box);
      box->setChecked(read());
    });
    stack->addWidget(box);
  };

  {
    auto [card, stack] = panel("Appearance", "circle.lefthalf.filled");
    auto* theme = new VelmoraSegmentedPicker(
        "Theme", "home-theme", {{"dark", "Dark"}, {"light", "Light"}},
        [this](const std::string& v) { setAppearanceMode(v); }, card);
    refreshers_.push_back([this, theme] { theme->setValue(appearanceMode()); });
    stack->addWidget(theme);
    stack->addStretch(1);
  }
  {
    auto [card, stack] = panel("Connection", "antenna.radiowaves.left.and.right");
    toggle(
        card, stack, "Auto-connect Bluetooth", "home-auto-connect-bluetooth",
        [this] { return settings_.bluetoothAutoConnect(); },
        [this](bool on) { settings_.setBluetoothAutoConnect(on); });
    toggle(
        card, stack, "Auto reconnect", "home-auto-reconnect", [this] { return settings_.autoReconnect(); },
        [this](bool on) { settings_.setAutoReconnect(on); });
    stack->addStretch(1);
  }
  {
    auto [card, stack] = panel("Video", "display");
    auto* quality = new VelmoraSegmentedPicker(
        "Quality", "home-airplay-quality", {{"balanced", "Balanced"}, {"high", "High"}},
        [this](const std::string& v) { settings_.setEasyAirPlayQuality(v); }, card);
    // A stored value outside the two marks neither segment.
    refreshers_.push_back([this, quality] { quality->setValue(settings_.easyAirPlayQuality()); });
    stack->addWidget(quality);
    stack->addStretch(1);
  }
  {
    auto [card, stack] = panel("Input", "cursorarrow.motionlines");
    toggle(
        card, stack, "Live Mouse", "home-live-mouse", [this] { return settings_.easyLiveMouse(); },
        [this](bool on) { settings_.setEasyLiveMouse(on); });
    toggle(
        card, stack, "Hide Desktop Cursor", "home-hide-mac-cursor", [this] { return settings_.easyHideLocalCursor(); },
        [this](bool on) { settings_.setEasyHideLocalCursor(on); });
    stack->addStretch(1);
  }
  column->addWidget(grid);
  return section;
}

// Runs the functions in the order they were added. They must not rebuild the page, since
// updateLayout() changes the list being walked.
void VelmoraHomeView::refreshControls() {
  for (const auto& refresh : refreshers_) refresh();
}

}  // namespace velmora
