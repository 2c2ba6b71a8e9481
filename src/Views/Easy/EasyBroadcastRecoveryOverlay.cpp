/*
 * Presents a snapshot of the phone broadcast as a card, with a dot, a badge and a title above a
 * message and a guidance line. The constructor makes the labels empty and hands the first snapshot
 * to setSnapshot(), the same path that later ones take. The widgets are reused from one snapshot
 * to the next; only their texts, the dot's picture and the card's look change.
 */
#include "Views/Easy/EasyBroadcastRecoveryOverlay.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Views/Easy/EasyPanelStyle.h"
#include "Views/Style/VelmoraSymbols.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

EasyNamedColor EasyBroadcastRecoveryOverlay::accent(EasyBroadcastUISnapshot::Kind kind, bool isListening) {
  using K = EasyBroadcastUISnapshot::Kind;
  switch (kind) {
    case K::idle: return EasyNamedColor::secondary;
    case K::listening:
    case K::connecting: return EasyNamedColor::blue;
    case K::live: return EasyNamedColor::green;
    case K::stale:
    case K::paused:
    case K::ended:
    // isListening matters for these four kinds alone: paused is orange while listening and red
    // otherwise, whereas failed is red either way.
    case K::disconnected: return isListening ? EasyNamedColor::orange : EasyNamedColor::red;
    case K::failed: return EasyNamedColor::red;
  }
  return EasyNamedColor::secondary;
}

EasyBroadcastRecoveryOverlay::EasyBroadcastRecoveryOverlay(EasyBroadcastUISnapshot snapshot,
                                                           std::function<void()> onRetry, bool light, QWidget* parent)
    : EasyOverlayCard({.horizontalPadding = 12, .verticalPadding = 12, .cornerRadius = 12}, parent),
      onRetry_(std::move(onRetry)),
      light_(light) {
  setObjectName("easy-replaykit-recovery-overlay");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  dot_ = new QLabel(this);
  dot_->setFixedSize(10, 10);
  row->addWidget(dot_, 0, Qt::AlignVCenter);
  const QFont badgeFont = textStyleFont(VelmoraTextStyle::caption, QFont::DemiBold);
  badge_ = EasyPanelStyle::label({}, badgeFont, Qt::white, this);
  badge_->setObjectName("easy-replaykit-recovery-badge");
  // The reference text reserves its width as a label of its own would.
  QLabel reference(badgeWidthReference);
  // The font has to be set before measuring, since the size hint depends on it.
  reference.setFont(badgeFont);
  // A minimum, not a fixed width: a shorter badge does not shift the title, and a longer one can
  // still widen the column.
  badge_->setMinimumWidth(reference.sizeHint().width());
  row->addWidget(badge_);
  title_ = new EasyOverlayText({}, textStyleFont(VelmoraTextStyle::subheadline, QFont::DemiBold),
                               EasyPanelStyle::picturePrimary(), 1, this);
  title_->setObjectName("easy-replaykit-recovery-title");
  row->addWidget(title_, 1);
  row->addSpacing(8);
  column->addLayout(row);
  message_ =
      new EasyOverlayText({}, textStyleFont(VelmoraTextStyle::caption), EasyPanelStyle::pictureSecondary(), 2, this);
  guidance_ = new EasyOverlayText({}, monospacedFont(textStyleFont(VelmoraTextStyle::caption2)),
                                  EasyPanelStyle::pictureSecondary(), 1, this);
  column->addWidget(message_);
  column->addWidget(guidance_);
  // Must stay last, because it writes to the dot and all four texts, which have to exist by then.
  setSnapshot(std::move(snapshot));
}

QWidget* EasyBroadcastRecoveryOverlay::titleLabel() const { return title_; }

void EasyBroadcastRecoveryOverlay::setSnapshot(EasyBroadcastUISnapshot snapshot) {
  snapshot_ = std::move(snapshot);
  const QColor accentColor = EasyPanelStyle::named(accent(snapshot_.kind, snapshot_.isListening));
  // Starts from the current look so that the paddings and the corner radius given in the
  // constructor survive; only the background and the border are replaced.
  Look look = this->look();
  look.background = EasyPanelStyle::picturePlate();
  look.border = EasyPanelStyle::withAlpha(accentColor, 0.35);
  setLook(look);
  // The dot is drawn for the pixel ratio of this moment and is redrawn with the next snapshot.
  dot_->setPixmap(VelmoraSymbols::dot(accentColor, 10, devicePixelRatioF()));
  badge_->setText(QString::fromStdString(snapshot_.statusBadge));
  EasyPanelStyle::setTextColor(badge_, accentColor);
  const QString detail = QString::fromStdString(snapshot_.statusDetail);
  // The detail stands in for a missing title and, below, for a missing message, so it appears
  // twice if both are absent. A title that is present but empty is shown as it is.
  title_->setFullText(snapshot_.overlayTitle ? QString::fromStdString(*snapshot_.overlayTitle) : detail);
  message_->setFullText(snapshot_.overlayMessage ? QString::fromStdString(*snapshot_.overlayMessage) : detail);
  // A blank guidance line keeps its height.
  guidance_->setFullText(snapshot_.overlayGuidance ? QString::fromStdString(*snapshot_.overlayGuidance) : " ");
}

}  // namespace velmora
