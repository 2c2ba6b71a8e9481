/*
 * Shows either a video player or a numbered still, decided once in the constructor by whether the
 * link has an address. After that player_ tells the two apart: painting and logging both test it.
 */
#include "Views/Setup/VelmoraSetupTutorialVideoPane.h"

#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Utilities/VelmoraLogger.h"
#include "Views/Setup/VelmoraInternalVideoPlayerView.h"
#include "Views/Setup/VelmoraSetupTutorialPalette.h"
#include "Views/Style/VelmoraTextStyle.h"
#include "Views/Tutorial/TutorialPlaceholder.h"

namespace velmora {

VelmoraSetupTutorialVideoPane::VelmoraSetupTutorialVideoPane(VelmoraVideoLink link, std::string stillTitle,
                                                             std::vector<std::string> stillSteps, QWidget* parent)
    : QWidget(parent), link_(std::move(link)) {
  auto* layout = new QVBoxLayout(this);
  if (link_.remoteURL) {
    layout->setContentsMargins(34, 22, 34, 22);
    player_ = new VelmoraInternalVideoPlayerView(link_, this);
    layout->addWidget(player_);
    return;
  }
  // No video to play: the steps it would show, numbered, as a still.
  QStringList steps;
  // Steps count from 1 and share one text block, so "Open" and "Pair" become "1. Open" and "2.
  // Pair" on two lines.
  for (std::size_t i = 0; i < stillSteps.size(); ++i)
    steps << QString::number(i + 1) + ". " + QString::fromStdString(stillSteps[i]);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* still = TutorialPlaceholder::make(
      this, "iphone.gen3", 62, {QString::fromStdString(stillTitle), textStyleFont(VelmoraTextStyle::headline)},
      {steps.join('\n'), textStyleFont(VelmoraTextStyle::callout)},
      VelmoraSetupTutorialPalette::withOpacity(Qt::white, 0.86), VelmoraSetupTutorialPalette::secondaryText());
  // The spacing is only adjusted if the still is laid out as a vertical box; with another layout
  // it stays as made.
  if (auto* column = qobject_cast<QVBoxLayout*>(still->layout())) column->setSpacing(12);
  layout->addWidget(still);
}

void VelmoraSetupTutorialVideoPane::paintEvent(QPaintEvent*) {
  // Only the still gets the dark wash, black at an alpha of 81 out of 255.
  if (player_) return;
  QPainter(this).fillRect(rect(), QColor(0, 0, 0, int(0.32 * 255)));
}

void VelmoraSetupTutorialVideoPane::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous events come from the window system, such as a restore after minimising, and are
  // not logged as appearances.
  if (event->spontaneous()) return;
  if (player_)
    VelmoraLogger::easyMode().info("[SetupTutorialVideoPane] native player appeared linkID=%{public}s", link_.id);
  else VelmoraLogger::easyMode().info("[SetupTutorialVideoPane] placeholder appeared linkID=%{public}s", link_.id);
}

}  // namespace velmora
