/*
 * Draws the menu bar popover: one of three pages (live picture, waiting notice, not-connected
 * notice) above a divider and a status row with a button that brings up the app. While the popover
 * is shown, a timer drives it: each tick first renews the thumbnail, then refreshView() takes a
 * new snapshot and derives the page, texts and sizes from it. The two steps share thumbnailImage_,
 * whose being null or not decides between the picture and the waiting page during a live session.
 * Hiding stops the timer and drops the picture, so a later opening starts without an old frame.
 */
#include "Views/MenuBar/MenuBarPopoverView.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

#include "App/AppState.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Controls/VelmoraDivider.h"
#include "Views/Home/QVMUI.h"
#include "Views/MenuBar/MenuBarShowAppAction.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraSymbols.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

namespace {

// The thumbnail, stretched to the popover's width with its own proportions;
// a picture taller than `maxHeight` is drawn whole, centred, at that height.
class ThumbnailView : public QWidget {
 public:
  explicit ThumbnailView(QWidget* parent) : QWidget(parent) { VelmoraAccessibility::hide(this); }
  void setImage(const QImage& image, int width, int maxHeight) {
    image_ = image;
    // Keeps the picture's proportions: a 1000 by 2000 image at width 300 gives 600, which is then
    // cut to maxHeight. A null or zero-width image gives height 0, which also avoids dividing by
    // zero.
    const int height =
        image.isNull() || image.width() == 0 ? 0 : int(std::lround(double(width) * image.height() / image.width()));
    setFixedSize(width, std::min(height, maxHeight));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (image_.isNull() || image_.height() == 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The smaller ratio wins, so the whole picture fits. When the height was cut, say a 600 by
    // 1200 image in a 300 by 400 widget, the scale is 400/1200 and the picture is 200 wide with 50
    // free on each side.
    const double scale = std::min(double(width()) / image_.width(), double(height()) / image_.height());
    QRectF target(0, 0, image_.width() * scale, image_.height() * scale);
    target.moveCenter(QRectF(rect()).center());
    painter.drawImage(target, image_);
  }

 private:
  QImage image_;
};

// The placeholder while no frame is there: a muted rectangle with a busy
// indicator and a line saying what it waits for.
class LoadingView : public QWidget {
 public:
  explicit LoadingView(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);
    layout->addStretch(1);
    auto* busy = new QProgressBar(this);
    // An empty range puts QProgressBar in its indeterminate mode, as there is no progress to
    // measure.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedWidth(120);
    busy->setAccessibleName("Loading preview");
    layout->addWidget(busy, 0, Qt::AlignCenter);
    message_ = new QLabel(this);
    message_->setObjectName("menu-bar-waiting-status");
    message_->setWordWrap(true);
    message_->setAlignment(Qt::AlignCenter);
    message_->setFont(textStyleFont(VelmoraTextStyle::callout, font()));
    layout->addWidget(message_);
    layout->addStretch(1);
  }
  void setMessage(const QString& text) {
    // refreshView() calls this on every tick while waiting, so unchanged text returns before
    // touching the label or its accessible name.
    if (message_->text() == text) return;
    message_->setText(text);
    message_->setAccessibleName(text);
  }
  // Just the indicator and the words, at this width.
  int compactHeight(int width) const { return std::max(96, layout()->totalHeightForWidth(width)); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QVMUI::primaryText(palette(), 0.1));
  }

 private:
  QLabel* message_ = nullptr;
};

// A fixed green circle that holds no state: the popover shows or hides it instead of recolouring
// it.
class Dot : public QWidget {
 public:
  explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x34, 0xC7, 0x59));
    painter.drawEllipse(rect());
  }
};

// Paints a named symbol in a square of the given size. The colour is read from the palette at each
// paint, so a repaint after a palette change picks up the new one. It is hidden from
// accessibility, so text beside it must carry the meaning.
class SymbolLabel : public QWidget {
 public:
  SymbolLabel(std::string symbol, int size, QWidget* parent) : QWidget(parent), symbol_(std::move(symbol)) {
    setFixedSize(size, size);
    VelmoraAccessibility::hide(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    VelmoraSymbols::paint(painter, QRectF(rect()), symbol_, QVMUI::secondaryText(palette()));
  }

 private:
  std::string symbol_;
};

}  // namespace

// A stored width of zero or less means unset and gives the default; a screen width of zero or less
// means unknown and sets no cap. The comparison runs in 64 bits so that an oversized stored value
// is cut to the screen before it is narrowed: 5000 on a 1440 wide screen gives 1440.
int MenuBarPopoverView::effectiveWidth(std::int64_t stored, int screenWidth) {
  std::int64_t width = stored > 0 ? stored : defaultThumbnailWidth;
  if (screenWidth > 0) width = std::min<std::int64_t>(width, screenWidth);
  return int(width);
}

// Uses the screen the popover is on, else the primary one. With neither, it passes 0 and the width
// goes uncapped.
int MenuBarPopoverView::thumbnailWidth() const {
  const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  return effectiveWidth(settings_.menuBarThumbnailWidth(), screen ? screen->availableGeometry().width() : 0);
}

// Builds all pages and the status row once; later updates only show, hide, fill and resize them.
// The closing refreshView() uses every one of these widgets, so it has to stay after their
// creation. The timer is only set up here and starts in showEvent().
MenuBarPopoverView::MenuBarPopoverView(AppState& appState, std::function<void()> reopen, QWidget* parent)
    : QWidget(parent), appState_(appState), reopen_(std::move(reopen)) {
  MenuBarShowAppAction::trackActivations();
  VelmoraAccessibility::set(this, "menu-bar-popover", "Velmora", "menu-bar-popover");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Only the page shown counts towards the popover's height.
  auto* previewArea = new QWidget(this);
  preview_ = new QVBoxLayout(previewArea);
  preview_->setContentsMargins(0, 0, 0, 0);
  preview_->setSpacing(0);
  auto* thumbnail = new ThumbnailView(previewArea);
  VelmoraAccessibility::set(thumbnail, "menu-bar-connected-preview");
  // Kept as a plain widget pointer, but refreshView() casts it back with static_cast, so it must
  // stay a ThumbnailView. The same goes for loadingPreview_ and LoadingView.
  connectedPreview_ = thumbnail;
  loadingPreview_ = new LoadingView(previewArea);
  VelmoraAccessibility::set(loadingPreview_, "menu-bar-preview-loading", "Loading preview");
  disconnectedView_ = new QWidget(previewArea);
  VelmoraAccessibility::set(disconnectedView_, "menu-bar-disconnected-state", "Not Connected");
  {
    auto* outer = new QVBoxLayout(disconnectedView_);
    outer->setContentsMargins(16, 16, 16, 16);
    auto* inner = new QVBoxLayout();
    inner->setSpacing(8);
    inner->addStretch(1);
    inner->addWidget(new SymbolLabel("iphone.slash", 32, disconnectedView_), 0, Qt::AlignHCenter);
    auto* label = new QLabel("Not Connected", disconnectedView_);
    label->setFont(textStyleFont(VelmoraTextStyle::headline, font()));
    label->setForegroundRole(QPalette::PlaceholderText);
    inner->addWidget(label, 0, Qt::AlignHCenter);
    disconnectedReason_ = new QLabel(disconnectedView_);
    disconnectedReason_->setObjectName("menu-bar-disconnected-reason");
    disconnectedReason_->setWordWrap(true);
    disconnectedReason_->setAlignment(Qt::AlignCenter);
    disconnectedReason_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    disconnectedReason_->setFont(textStyleFont(VelmoraTextStyle::callout, font()));
    disconnectedReason_->hide();
    inner->addWidget(disconnectedReason_);
    inner->addStretch(1);
    outer->addLayout(inner);
    // 100 for the content plus the 16 margins above and below. refreshView() uses the same sum as
    // this page's least height, so the two must change together.
    disconnectedView_->setFixedHeight(100 + 32);
  }
  preview_->addWidget(connectedPreview_);
  preview_->addWidget(loadingPreview_);
  preview_->addWidget(disconnectedView_);
  column->addWidget(previewArea);

  divider_ = divider(this, QFrame::HLine);
  divider_->setObjectName("menu-bar-divider");
  column->addWidget(divider_);

  auto* status = statusRow_ = new QHBoxLayout();
  status->setContentsMargins(12, 8, 12, 8);
  status->setSpacing(6);
  indicator_ = new Dot(this);
  VelmoraAccessibility::set(indicator_, "menu-bar-connected-indicator", "Connected");
  statusLabel_ = new QLabel(this);
  statusLabel_->setFont(textStyleFont(VelmoraTextStyle::caption, font()));
  statusLabel_->setForegroundRole(QPalette::PlaceholderText);
  statusLabel_->setObjectName("menu-bar-connection-status");
  status->addWidget(indicator_);
  status->addWidget(statusLabel_);
  status->addStretch(1);
  showButton_ = new QPushButton("Show Velmora", this);
  showButton_->setFont(textStyleFont(VelmoraTextStyle::callout, font()));
  VelmoraAccessibility::set(showButton_, "menu-bar-show-app", "Show Velmora");
  connect(showButton_, &QPushButton::clicked, this, [this] { showApp(); });
  status->addWidget(showButton_);
  column->addLayout(status);

  timer_.setInterval(tickMilliseconds);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
  // A new width takes effect at once, without waiting for a tick. Other keys cause no refresh
  // here.
  connect(&settings_, &AppSettings::changed, this, [this](const QString& key) {
    if (key == "menuBarThumbnailWidth") refreshView();
  });
  refreshView();
}

void MenuBarPopoverView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // hideEvent() leaves the flag set on a spontaneous hide, so the show event that follows one ends
  // here and neither logs nor restarts the timer.
  if (isVisible_) return;
  isVisible_ = true;
  VelmoraLogger::menuBar().info("MenuBar: popover appeared");
  // The picture was dropped at the last hide, so a live session opens on the waiting page until a
  // tick supplies a frame.
  refreshView();
  timer_.start();
}

void MenuBarPopoverView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Spontaneous events come from the window system, such as minimising, and do not count as
  // closing. The flag also keeps a hide without an earlier show from logging.
  if (!isVisible_ || event->spontaneous()) return;
  isVisible_ = false;
  timer_.stop();
  thumbnailImage_ = QImage();
  thumbnail_.clear();
  VelmoraLogger::menuBar().info("MenuBar: popover disappeared");
  refreshView();
}

void MenuBarPopoverView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Window));
}

// The order matters: refreshView() picks the page from thumbnailImage_, so refreshing first would
// show each change one tick late.
void MenuBarPopoverView::tick() {
  if (!isVisible_) return;
  updateThumbnail();
  refreshView();
}

void MenuBarPopoverView::updateThumbnail() {
  const MenuBarPreviewSnapshot s = snapshot();
  const auto source = s.currentPreviewSource();
  const auto& log = VelmoraLogger::menuBar();
  if (source) {
    // Logged at info level only when the source changes, not on every tick. The remembered id
    // outlives a hide, so reopening on the same source logs no new selection.
    if (!lastThumbnailSourceID_ || *lastThumbnailSourceID_ != source->id) {
      log.info("MenuBar: thumbnail source selected source=%{public}s label=%{public}s width=%ld height=%ld", source->id,
               source->label, long(source->frame.width()), long(source->frame.height()));
      lastThumbnailSourceID_ = source->id;
    }
    // Asks for twice the popover's width, so 300 requests 600, which leaves detail for
    // high-density screens; ThumbnailView scales it to the widget when painting.
    thumbnailImage_ = thumbnail_.thumbnail(source->frame, double(thumbnailWidth()) * 2, s.privacyBlurEnabled);
    log.debug("MenuBar: thumbnail updated source=%{public}s", source->id);
    return;
  }
  // A gone phone's last picture is not left standing for a live one.
  thumbnailImage_ = QImage();
  thumbnail_.clear();
  // Resetting the id makes the cleared message appear once per loss; later ticks without a source
  // reach the debug line below.
  if (lastThumbnailSourceID_) {
    log.info("MenuBar: thumbnail source cleared");
    lastThumbnailSourceID_.reset();
    return;
  }
  log.debug("MenuBar: thumbnail skipped because no preview frame source is available");
}

// Recomputes the whole popover from a new snapshot and keeps nothing from the previous call except
// thumbnailImage_ and the widgets. It can therefore run from the constructor, show, hide, ticks
// and setting changes alike.
void MenuBarPopoverView::refreshView() {
  const MenuBarPreviewSnapshot s = snapshot();
  const int width = thumbnailWidth();
  setFixedWidth(width);
  const bool live = s.hasActivePreviewSession();
  // The whole popover stays within the screen's free height.
  const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  // The height taken by everything below the page; it is subtracted from the room here and added
  // back for the final fixed height.
  const int rest = divider_->sizeHint().height() + statusRow_->sizeHint().height();
  int room = screen ? screen->availableGeometry().height() : QWIDGETSIZE_MAX;
  if (heightLimit_) room = std::min(room, *heightLimit_);
  const int thumbnailRoom = screen ? previewHeightLimit(screen->availableGeometry().height()) : room;
  // With room 800, rest 40 and a thumbnail limit of 600, the page may take min(760, 600) = 600.
  // The lower bound of 0 covers a height limit smaller than the status row, which would otherwise
  // give a negative size.
  const int maxPreview = std::max(0, std::min(room - rest, thumbnailRoom));
  QWidget* page = nullptr;
  if (live && !thumbnailImage_.isNull()) {
    static_cast<ThumbnailView*>(connectedPreview_)->setImage(thumbnailImage_, width, maxPreview);
    page = connectedPreview_;
  } else if (live) {
    auto* loading = static_cast<LoadingView*>(loadingPreview_);
    loading->setMessage(QString::fromStdString(s.waitingText()));
    // With no phone yet the picture's shape is unknown: only the words.
    const int height = s.isWaitingForPhone() || s.isPhoneGone() ? loading->compactHeight(width)
                                                                : int(std::lround(width * s.phoneAspectRatio()));
    loadingPreview_->setFixedSize(width, std::min(height, maxPreview));
    page = loadingPreview_;
  } else {
    const QString reason = QString::fromStdString(s.unreachableReason());
    if (disconnectedReason_->text() != reason) {
      disconnectedReason_->setText(reason);
      disconnectedReason_->setAccessibleName(reason);
    }
    // Must come before the height is measured below: a layout skips hidden widgets, so a reason
    // still hidden would add nothing to the total.
    disconnectedReason_->setVisible(!reason.isEmpty());
    disconnectedView_->setFixedWidth(width);
    // The reason is read whole, however many lines it takes at this width.
    const int height = reason.isEmpty() ? 100 + 32 : disconnectedView_->layout()->totalHeightForWidth(width);
    disconnectedView_->setFixedHeight(std::max(100 + 32, height));
    page = disconnectedView_;
  }
  for (QWidget* each : {connectedPreview_, loadingPreview_, disconnectedView_}) each->setVisible(each == page);
  // Green means a phone is there or may come; a gone phone's receiver is not that.
  indicator_->setVisible(live && !s.isPhoneGone());
  // Stays visible for a gone phone while the session is live, so the label then stands without the
  // green dot.
  statusLabel_->setVisible(live);
  const QString label = QString::fromStdString(s.connectionLabel());
  if (statusLabel_->text() != label) statusLabel_->setText(label);
  statusLabel_->setAccessibleName(label);
  // Every page has a fixed height: the popover is that page and the status row.
  setFixedHeight(page->minimumHeight() + rest);
  // A surrounding window does not shrink by itself when the page gets smaller. If the popover is
  // its own window, the fixed size set above is enough.
  if (QWidget* window = this->window(); window && window != this) window->adjustSize();
}

// An empty limit removes the extra cap and leaves the screen's height as the bound. An equal value
// returns early and saves a full refresh.
void MenuBarPopoverView::setHeightLimit(std::optional<int> limit) {
  if (heightLimit_ == limit) return;
  heightLimit_ = limit;
  refreshView();
}

// The popover's window is hidden only if it carries a true "velmoraDismissable" property; an unset
// property reads as false and the window stays. The hide reaches hideEvent(), which stops the
// timer.
void MenuBarPopoverView::showApp() {
  MenuBarShowAppAction::perform(reopen_);
  if (window()->property("velmoraDismissable").toBool()) window()->hide();
}

}  // namespace velmora
