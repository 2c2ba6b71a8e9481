/*
 * Draws a rounded frame that shows a poster with a play button and, once that is pressed, swaps it
 * for an inline video. The constructor builds frame_ with a stacked layout for the poster, plus a
 * preview button laid directly on the view so that it floats above both. playInline makes the swap
 * once and for good, while openLargePreview goes through a controller created on first use. The
 * preview button's place is worked out by hand on show and on resize, because no layout manages
 * it.
 */
#include "Views/Tutorial/TutorialVideoPlayerView.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <cmath>

#include "Utilities/VelmoraLogger.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraSymbols.h"
#include "Views/Style/VelmoraTextStyle.h"
#include "Views/Tutorial/TutorialVideoContentView.h"
#include "Views/Tutorial/TutorialVideoLargePreviewController.h"

namespace velmora {

namespace {

constexpr double cornerRadius = 8;
constexpr int cornerButtonInset = 8;

// The bordered-prominent button: the accent colour filled, white text.
void styleProminent(QPushButton* button) {
  button->setStyleSheet(
      "QPushButton { background: #0a84ff; color: white; border: none; border-radius: 5px; padding: 3px 10px; }"
      "QPushButton:pressed { background: #0066cc; }");
  button->setCursor(Qt::PointingHandCursor);
}

// A title of at most two lines that shrinks down to 82 % of its size to fit.
class PosterTitle : public QLabel {
 public:
  PosterTitle(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setWordWrap(true);
    setAlignment(Qt::AlignCenter);
    base_ = textStyleFont(VelmoraTextStyle::callout, QFont::DemiBold);
    setFont(base_);
    setStyleSheet("color: white;");
  }

 protected:
  // Tries sizes from 100 % down in steps of 2 % and stops at the first whose wrapped text fits two
  // lines. Each pass starts from base_, not the current font, so the title grows back when the
  // widget widens. If none fits, the smallest size stays and the maximum height limits the label.
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    QFont font = base_;
    // The small tolerance keeps the 82 % step despite rounding errors from repeated subtraction. A
    // base of 20 pixels runs from 20 down to 16, as 16.4 rounds to 16.
    for (double scale = 1.0; scale >= 0.82 - 1e-9; scale -= 0.02) {
      font.setPixelSize(std::max(1, int(std::lround(base_.pixelSize() * scale))));
      // The height of 10000 leaves the width as the practical limit, so the bounds show how much
      // height the wrapped lines need.
      const QRect bounds = QFontMetrics(font).boundingRect(QRect(0, 0, std::max(1, width()), 10000),
                                                           Qt::TextWordWrap | Qt::AlignCenter, text());
      if (bounds.height() <= 2 * QFontMetrics(font).lineSpacing()) break;
    }
    if (font != this->font()) setFont(font);
    setMaximumHeight(2 * QFontMetrics(font).lineSpacing() + 2);
  }

 private:
  QFont base_;
};

}  // namespace

TutorialVideoPlayerView::TutorialVideoPlayerView(TutorialVideoAsset asset, double displayHeight, std::string source,
                                                 bool showsLargePreviewButton, QWidget* parent, DispatchQueue* queue)
    : QWidget(parent),
      asset_(std::move(asset)),
      displayHeight_(displayHeight),
      source_(std::move(source)),
      showsLargePreviewButton_(showsLargePreviewButton),
      queue_(queue) {
  VelmoraAccessibility::set(this, QString::fromStdString("tutorial-video-player-" + asset_.resourceName));
  setFixedHeight(int(std::lround(displayHeight_)));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* outer = new QVBoxLayout(this);
  // One point inside the outline, so the stroke stays visible over the content.
  outer->setContentsMargins(1, 1, 1, 1);
  frame_ = new QWidget(this);
  stack_ = new QStackedLayout(frame_);
  stack_->setContentsMargins(0, 0, 0, 0);
  poster_ = tutorialPoster();
  stack_->addWidget(poster_);
  outer->addWidget(frame_);

  // A child of the view, not of frame_, so it sits outside the stacked layout and the rounded
  // mask.
  auto* button = new QPushButton(this);
  styleProminent(button);
  button->setIcon(
      QIcon(VelmoraSymbols::pixmap("arrow.up.left.and.arrow.down.right", 13, Qt::white, devicePixelRatioF())));
  VelmoraAccessibility::set(button, QString::fromStdString("tutorial-video-large-preview-" + asset_.resourceName),
                            QString::fromStdString("Open large preview for " + asset_.title), {}, "Open large preview");
  connect(button, &QPushButton::clicked, this, [this] {
    VelmoraLogger::easyMode().info("[TutorialVideoPlayer] large preview tapped source=%{public}s asset=%{public}s",
                                   source_, asset_.diagnosticName());
    openLargePreview();
  });
  largePreviewButton_ = button;
  refreshLargePreviewButton();
}

// Defined here because destroying the unique_ptr needs the full controller type, which the header
// only forward-declares.
TutorialVideoPlayerView::~TutorialVideoPlayerView() = default;

QWidget* TutorialVideoPlayerView::tutorialPoster() {
  auto* poster = new QWidget(frame_);
  poster->setObjectName("tutorial-video-poster");
  auto* layout = new QVBoxLayout(poster);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);
  layout->addStretch(1);
  auto* symbol = new QLabel(poster);
  symbol->setPixmap(VelmoraSymbols::pixmap("play.circle.fill", 38, Qt::white, devicePixelRatioF()));
  symbol->setAlignment(Qt::AlignCenter);
  VelmoraAccessibility::hide(symbol);
  auto* title = new PosterTitle(QString::fromStdString(asset_.title), poster);
  title->setAccessibleName(title->text());
  auto* play = new QPushButton("Play tutorial", poster);
  styleProminent(play);
  play->setIcon(QIcon(VelmoraSymbols::pixmap("play.fill", 12, Qt::white, devicePixelRatioF())));
  VelmoraAccessibility::set(play, QString::fromStdString("tutorial-video-inline-play-" + asset_.resourceName),
                            "Play tutorial");
  connect(play, &QPushButton::clicked, this, [this] {
    VelmoraLogger::easyMode().info("[TutorialVideoPlayer] inline play tapped source=%{public}s asset=%{public}s",
                                   source_, asset_.diagnosticName());
    playInline();
  });
  layout->addWidget(symbol);
  layout->addWidget(title);
  layout->addWidget(play, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  return poster;
}

void TutorialVideoPlayerView::playInline() {
  // Without this check a second call would stack another video and use poster_ after it was set to
  // null.
  if (isPlaying_) return;
  isPlaying_ = true;
  content_ = new TutorialVideoContentView(asset_, TutorialVideoControlsStyle::none, false, frame_, queue_);
  stack_->addWidget(content_);
  stack_->setCurrentWidget(content_);
  // The poster is gone for the rest of the view's life.
  stack_->removeWidget(poster_);
  // Deferred because the call may come from the click of the play button, a child of the poster,
  // whose handler is still running.
  poster_->deleteLater();
  poster_ = nullptr;
  largePreviewButton_->raise();
}

TutorialVideoLargePreviewController& TutorialVideoPlayerView::largePreview() {
  // Built on first use and kept for the life of the view, so the returned reference stays valid
  // until then.
  if (!largePreview_) largePreview_ = std::make_unique<TutorialVideoLargePreviewController>(queue_);
  return *largePreview_;
}

void TutorialVideoPlayerView::openLargePreview() { largePreview().show(asset_, source_); }

QAbstractButton* TutorialVideoPlayerView::largePreviewButton() const { return largePreviewButton_; }

void TutorialVideoPlayerView::refreshLargePreviewButton() {
  // The file is looked up again on each run, so the button can appear or vanish between shows.
  largePreviewButton_->setVisible(showsLargePreviewButton_ && asset_.bundleURL().has_value());
  const QSize hint = largePreviewButton_->sizeHint();
  // With a width of 320 and a hint of 40 by 24, the button starts at x 272 and y 8.
  largePreviewButton_->setGeometry(width() - cornerButtonInset - hint.width(), cornerButtonInset, hint.width(),
                                   hint.height());
  largePreviewButton_->raise();
}

void TutorialVideoPlayerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;
  refreshLargePreviewButton();
  VelmoraLogger::easyMode().info(
      "[TutorialVideoPlayer] appeared source=%{public}s asset=%{public}s height=%f hasLargePreview=%{bool}d", source_,
      asset_.diagnosticName(), displayHeight_, showsLargePreviewButton_);
}

void TutorialVideoPlayerView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  QPainterPath clip;
  // The mask clips child content to the curve; frame_ lies one point inside the outline, hence a
  // radius of 7 instead of 8.
  clip.addRoundedRect(QRectF(frame_->rect()), cornerRadius - 1, cornerRadius - 1);
  frame_->setMask(QRegion(clip.toFillPolygon().toPolygon()));
  // Repeated here so that the button follows the right edge when the width changes.
  const QSize hint = largePreviewButton_->sizeHint();
  largePreviewButton_->setGeometry(width() - cornerButtonInset - hint.width(), cornerButtonInset, hint.width(),
                                   hint.height());
}

void TutorialVideoPlayerView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Half a point in, the 1-point pen covers just the outermost point: the left stroke runs from 0
  // to 1 instead of being cut at the view's border.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0, 0, 0, int(0.9 * 255)));
  painter.drawRoundedRect(r, cornerRadius, cornerRadius);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(QColor(255, 255, 255, int(0.12 * 255)), 1));
  painter.drawRoundedRect(r, cornerRadius, cornerRadius);
}

}  // namespace velmora
