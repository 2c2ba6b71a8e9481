/*
 * Shows a looping video, or a placeholder when the file can't be found. The constructor and each
 * show that the program itself causes run render, which looks up the file and switches between the
 * two children, so they never stay side by side. Both are held in QPointers, which turn null on
 * deletion and so tell render what is in place.
 */
#include "Views/Tutorial/TutorialVideoContentView.h"

#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Utilities/VelmoraLogger.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraTextStyle.h"
#include "Views/Tutorial/TutorialPlaceholder.h"

namespace velmora {

namespace {

QWidget* missingPlaceholder(const TutorialVideoAsset& asset, QWidget* parent) {
  auto* stack = TutorialPlaceholder::make(
      parent, "video.slash", textStyleMetrics(VelmoraTextStyle::title2).pixelSize + 6,
      {"Tutorial video missing", textStyleFont(VelmoraTextStyle::caption, QFont::DemiBold)},
      {QString::fromStdString(asset.diagnosticName()), textStyleFont(VelmoraTextStyle::caption2)}, Qt::white,
      QColor(255, 255, 255, 150));
  stack->setObjectName("tutorial-video-missing");
  return stack;
}

}  // namespace

TutorialVideoContentView::TutorialVideoContentView(TutorialVideoAsset asset, TutorialVideoControlsStyle controlsStyle,
                                                   bool showsFullScreenToggleButton, QWidget* parent,
                                                   DispatchQueue* queue)
    : QWidget(parent),
      asset_(std::move(asset)),
      controlsStyle_(controlsStyle),
      showsFullScreenToggleButton_(showsFullScreenToggleButton),
      queue_(queue) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  VelmoraAccessibility::set(this, "tutorial-video-content", QString::fromStdString(asset_.accessibilityLabel));
  render();
}

void TutorialVideoContentView::render() {
  const auto url = asset_.bundleURL();
  if (url) {
    TutorialLoopingVideoPlayer::Configuration configuration{QUrl::fromLocalFile(QString::fromStdString(url->string())),
                                                            controlsStyle_, showsFullScreenToggleButton_,
                                                            asset_.diagnosticName()};
    // An existing player gets the new configuration instead of being rebuilt, so repeated shows
    // keep the same widget.
    if (player_) {
      player_->update(configuration);
      return;
    }
    // Deleting a child also takes it out of the layout, and a null pointer makes this a no-op on
    // the first run.
    delete placeholder_;
    player_ = new TutorialLoopingVideoPlayer(std::move(configuration), this, queue_);
    player_->setAccessibleName(QString::fromStdString(asset_.accessibilityLabel));
    layout()->addWidget(player_);
    return;
  }
  delete player_;
  // A placeholder from an earlier run stays; its text comes from asset_, which does not change.
  if (placeholder_) return;
  placeholder_ = missingPlaceholder(asset_, this);
  layout()->addWidget(placeholder_);
}

void TutorialVideoContentView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous shows come from the window system, such as restoring a minimised window, and
  // trigger no new lookup or log line.
  if (event->spontaneous()) return;
  render();
  VelmoraLogger::easyMode().info(
      "[TutorialVideoContent] displayed asset=%{public}s controls=%{public}s fullScreenToggle=%{bool}d",
      asset_.diagnosticName(), toString(controlsStyle_), showsFullScreenToggleButton_);
}

void TutorialVideoContentView::paintEvent(QPaintEvent*) {
  // 0.9 of 255 is cut to an alpha of 229.
  QPainter(this).fillRect(rect(), QColor(0, 0, 0, int(0.9 * 255)));
}

}  // namespace velmora
