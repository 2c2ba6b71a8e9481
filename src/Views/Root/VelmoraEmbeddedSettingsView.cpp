/*
 * Builds the settings page of a main window: a fixed-height header with a "Home" button and
 * titles, a dividing line, and below it either the settings themselves or a notice that they are
 * unavailable. Everything is decided once in the constructor, from whether an updater was given.
 * The only later action is the button's click, which goes to the callback supplied by the owner.
 */
#include "Views/Root/VelmoraEmbeddedSettingsView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "Views/Controls/VelmoraDivider.h"
#include "Views/Settings/SettingsView.h"
#include "Views/Style/VelmoraAccessibility.h"

namespace velmora {

namespace {

// The header bar: a translucent tint over the window background.
class HeaderBar : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // The tint is the palette's text colour at 5 percent opacity, so it darkens a light window and
  // lightens a dark one without a colour of its own for each scheme.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor tint = palette().color(QPalette::WindowText);
    tint.setAlphaF(0.05f);
    p.fillRect(rect(), tint);
  }
};

}  // namespace

VelmoraEmbeddedSettingsView::VelmoraEmbeddedSettingsView(SoftwareUpdater* updater, std::function<void()> returnHome,
                                                         QWidget* parent)
    : QWidget(parent), updater_(updater), returnHome_(std::move(returnHome)) {
  auto* stack = new QVBoxLayout(this);
  // Spacing stays at zero so that the header, the line and the content touch; the parts bring
  // their own margins.
  stack->setSpacing(0);
  // The header sits right under the menu bar: no room is kept for a title
  // bar drawn over the content, which this window does not have.
  stack->setContentsMargins(0, 0, 0, 0);

  auto* header = new HeaderBar(this);
  header->setFixedHeight(56);
  auto* row = new QHBoxLayout(header);
  row->setSpacing(0);
  row->setContentsMargins(0, 0, 0, 0);

  auto* column = new QWidget(header);
  column->setFixedWidth(240);
  auto* columnLayout = new QHBoxLayout(column);
  columnLayout->setContentsMargins(12, 0, 12, 0);
  auto* back = new QPushButton(style()->standardIcon(QStyle::SP_ArrowBack), "Home", column);
  VelmoraAccessibility::set(back, "settings-back-home", "Home");
  back->setFlat(true);
  back->setCursor(Qt::PointingHandCursor);
  QFont callout = back->font();
  callout.setPointSizeF(12);
  callout.setWeight(QFont::DemiBold);
  back->setFont(callout);
  back->setStyleSheet("QPushButton { padding: 7px 10px; border-radius: 8px; background: rgba(128, 128, 128, 0.18); }"
                      "QPushButton:pressed { background: rgba(128, 128, 128, 0.30); }");
  // An empty callback makes the button do nothing. The callback may replace this page while the
  // click is still being handled, so the owner must not delete the page directly from it;
  // VelmoraWindowRoot uses deleteLater() for this.
  connect(back, &QPushButton::clicked, this, [this] {
    if (returnHome_) returnHome_();
  });
  columnLayout->addWidget(back);
  // Takes up the rest of the 240-wide column, so the button keeps its natural width at the left
  // edge.
  columnLayout->addStretch();
  row->addWidget(column);
  row->addWidget(divider(header, QFrame::VLine));

  auto* titles = new QWidget(header);
  auto* titleLayout = new QVBoxLayout(titles);
  titleLayout->setSpacing(1);
  titleLayout->setContentsMargins(32, 0, 32, 0);
  // Together with the stretch after the subtitle, this centres the two lines vertically in the
  // 56-high header.
  titleLayout->addStretch();
  auto* title = new QLabel("Settings", titles);
  QFont headline = title->font();
  headline.setPointSizeF(13);
  headline.setWeight(QFont::DemiBold);
  title->setFont(headline);
  auto* subtitle = new QLabel("Preferences open inside the main app window", titles);
  QFont caption = subtitle->font();
  caption.setPointSizeF(10);
  subtitle->setFont(caption);
  // A palette role rather than a fixed colour, so the text follows when the window root changes
  // its palette between light and dark.
  subtitle->setForegroundRole(QPalette::PlaceholderText);
  titleLayout->addWidget(title);
  titleLayout->addWidget(subtitle);
  titleLayout->addStretch();
  row->addWidget(titles, 1);

  stack->addWidget(header);
  stack->addWidget(divider(this, QFrame::HLine));
  // SettingsView is built only with an updater; a null one leads to the notice instead. Both get
  // stretch 1 and so take all the height below the header.
  if (updater_) {
    stack->addWidget(new SettingsView(updater_, true, this), 1);
  } else {
    auto* unavailable = new QWidget(this);
    unavailable->setObjectName("settings-unavailable");
    auto* layout = new QVBoxLayout(unavailable);
    layout->addStretch();
    auto* icon = new QLabel(QString::fromUtf8("\u2699"), unavailable);  // a gear
    QFont symbol = icon->font();
    symbol.setPointSizeF(36);
    icon->setFont(symbol);
    icon->setForegroundRole(QPalette::PlaceholderText);
    icon->setAlignment(Qt::AlignCenter);
    auto* text = new QLabel("Settings Unavailable", unavailable);
    text->setAlignment(Qt::AlignCenter);
    QFont big = text->font();
    big.setPointSizeF(17);
    big.setWeight(QFont::DemiBold);
    text->setFont(big);
    layout->addWidget(icon);
    layout->addWidget(text);
    layout->addStretch();
    stack->addWidget(unavailable, 1);
  }
}

}  // namespace velmora
