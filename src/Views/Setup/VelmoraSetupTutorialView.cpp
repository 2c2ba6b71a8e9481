/*
 * Runs the guide as a view over a model: buttons, shortcuts and checklist rows call the model, and
 * its changed callback leads to refresh(), which copies the model's state into the widgets.
 * refresh() calls rebuildSlide() only when the selected slide differs from the one on show, so
 * ticking an item updates the existing rows instead of replacing them. The header, dots and footer
 * live as long as the view, while media and details are deleted and made anew on a change of
 * slide. Pointers to widgets of the verification slide are therefore null or empty on the others.
 */
#include "Views/Setup/VelmoraSetupTutorialView.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <cmath>

#include "Onboarding/VelmoraVideoLinks.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Setup/VelmoraSetupChecklistRow.h"
#include "Views/Setup/VelmoraSetupTutorialDebugBadge.h"
#include "Views/Setup/VelmoraSetupTutorialHeroIllustration.h"
#include "Views/Setup/VelmoraSetupTutorialInfoRow.h"
#include "Views/Setup/VelmoraSetupTutorialPalette.h"
#include "Views/Setup/VelmoraSetupTutorialText.h"
#include "Views/Setup/VelmoraSetupTutorialVerificationHero.h"
#include "Views/Setup/VelmoraSetupTutorialVideoPane.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

namespace {

using Slide = VelmoraSetupTutorialSlide;

const Logger& log() { return VelmoraLogger::easyMode(); }

QString localized(const char* text) { return QCoreApplication::translate("VelmoraSetupTutorialView", text); }

// A filled background behind a part of the layout.
class Band : public QWidget {
 public:
  Band(QColor color, QWidget* parent) : QWidget(parent), color_(color) {}

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), color_); }

 private:
  QColor color_;
};

// One of the footer's slide dots.
class Dot : public QWidget {
 public:
  Dot(int position, QWidget* parent) : QWidget(parent) {
    setFixedSize(8, 8);
    setAccessibleName(localized("Tutorial step %1 of %2").arg(position).arg(int(allSetupTutorialSlides.size())));
  }
  void setCurrent(bool current) {
    current_ = current;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The other dots stack two opacities: an alpha of 140 times 0.35 leaves about 49 out of 255.
    p.setBrush(current_ ? VelmoraSetupTutorialPalette::accent()
                        : VelmoraSetupTutorialPalette::withOpacity(VelmoraSetupTutorialPalette::secondaryText(), 0.35));
    p.drawEllipse(QRectF(rect()));
  }

 private:
  bool current_ = false;
};

}  // namespace

// Active and Inactive get the same colours, so the guide keeps its look when its window loses
// focus. Roles not set here come from the application's default palette.
QPalette VelmoraSetupTutorialView::darkPalette() {
  QPalette p;
  const QColor window(30, 30, 32), base(62, 62, 66), text(235, 235, 240), button(58, 58, 62);
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, window);
    p.setColor(group, QPalette::WindowText, text);
    p.setColor(group, QPalette::Base, base);
    p.setColor(group, QPalette::AlternateBase, window);
    p.setColor(group, QPalette::Text, text);
    p.setColor(group, QPalette::Button, button);
    p.setColor(group, QPalette::ButtonText, text);
    p.setColor(group, QPalette::Highlight, VelmoraSetupTutorialPalette::accent());
    p.setColor(group, QPalette::HighlightedText, Qt::white);
    p.setColor(group, QPalette::ToolTipBase, button);
    p.setColor(group, QPalette::ToolTipText, text);
  }
  const QColor disabled(120, 120, 126);
  p.setColor(QPalette::Disabled, QPalette::Window, window);
  p.setColor(QPalette::Disabled, QPalette::Button, QColor(44, 44, 48));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, disabled);
  return p;
}

// Builds the parts that stay for the view's life, then connects the model and fills them with a
// first refresh(). Slide-dependent widgets are left to rebuildSlide(), which needs mediaBand_,
// title_ and detailsHolder_ in place.
VelmoraSetupTutorialView::VelmoraSetupTutorialView(VelmoraSetupTutorialModel::Dismiss onDismiss, QWidget* parent)
    : QWidget(parent), model_(std::make_unique<VelmoraSetupTutorialModel>(std::move(onDismiss))) {
  setObjectName("setup-tutorial-window");
  setPalette(darkPalette());
  setAutoFillBackground(true);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  auto* band = new Band(QColor(0, 0, 0, int(0.78 * 255)), this);
  // The height is fixed at 302.187 rounded to 302 pixels; extra window height goes to the column
  // below, which has the stretch.
  band->setFixedHeight(int(std::lround(mediaHeight)));
  mediaBand_ = new QVBoxLayout(band);
  mediaBand_->setContentsMargins(0, 0, 0, 0);
  root->addWidget(band);

  auto* column = new Band(palette().color(QPalette::Window), this);
  auto* details = new QVBoxLayout(column);
  details->setContentsMargins(48, 34, 48, 30);
  details->setSpacing(22);
  root->addWidget(column, 1);

  auto* header = new QHBoxLayout;
  auto* titleBlock = new QVBoxLayout;
  titleBlock->setSpacing(8);
  title_ = VelmoraSetupTutorialText::label(column, {}, VelmoraTextStyle::largeTitle, true);
  // Replaces the style's font. 34 is also the size fitTitle() starts from, so the two have to
  // change together.
  title_->setFont(systemFont(34, QFont::Bold, font()));
  subtitle_ = VelmoraSetupTutorialText::label(column, {}, VelmoraTextStyle::title3, true,
                                              VelmoraSetupTutorialPalette::secondaryText());
  titleBlock->addWidget(title_);
  titleBlock->addWidget(subtitle_);
  header->addLayout(titleBlock, 1);
  header->addSpacing(16);
  badge_ = new VelmoraSetupTutorialDebugBadge(model_->selectedSlide(), column);
  header->addWidget(badge_, 0, Qt::AlignTop);
  details->addLayout(header);

  // A slot that rebuildSlide() fills with the slide's details; the stretch after it takes up spare
  // height and keeps the footer at the bottom.
  detailsHolder_ = new QVBoxLayout;
  detailsHolder_->setContentsMargins(0, 0, 0, 0);
  details->addLayout(detailsHolder_);
  details->addStretch(1);

  auto* footer = new QHBoxLayout;
  footer->setSpacing(10);
  auto* dotRow = new QHBoxLayout;
  dotRow->setSpacing(8);
  // Raw values count from 0, dot positions from 1. refresh() compares a dot's index with the
  // slide's raw value, so this list has to stay in raw-value order for the right dot to light up.
  for (Slide slide : allSetupTutorialSlides) {
    auto* dot = new Dot(rawValue(slide) + 1, column);
    dots_.push_back(dot);
    dotRow->addWidget(dot);
  }
  footer->addLayout(dotRow);
  footer->addStretch(1);
  notNow_ = new QPushButton(localized("Not Now"), column);
  VelmoraAccessibility::set(notNow_, "setup-tutorial-not-now", notNow_->text());
  back_ = new QPushButton(localized("Back"), column);
  VelmoraAccessibility::set(back_, "setup-tutorial-back", back_->text());
  primary_ = new QPushButton(column);
  primary_->setObjectName("setup-tutorial-primary");
  // Bordered and prominent: the accent colour.
  QPalette prominent = primary_->palette();
  // Only Active and Inactive are recoloured. The Disabled group keeps the muted colours of
  // darkPalette(), so the button loses its accent while it cannot be pressed.
  prominent.setColor(QPalette::Active, QPalette::Button, VelmoraSetupTutorialPalette::accent());
  prominent.setColor(QPalette::Inactive, QPalette::Button, VelmoraSetupTutorialPalette::accent());
  prominent.setColor(QPalette::Active, QPalette::ButtonText, Qt::white);
  prominent.setColor(QPalette::Inactive, QPalette::ButtonText, Qt::white);
  primary_->setPalette(prominent);
  // Wide enough for either caption.
  primary_->setMinimumWidth(primary_->fontMetrics().horizontalAdvance("Ready to Go") + 32);
  for (auto* button : {notNow_, back_, primary_}) {
    // Return belongs to the primary button through the shortcuts below; autoDefault would let a
    // focused Back or Not Now take it.
    button->setAutoDefault(false);
    footer->addWidget(button);
  }
  details->addLayout(footer);

  connect(notNow_, &QPushButton::clicked, this, [this] { model_->notNow(); });
  connect(back_, &QPushButton::clicked, this, [this] { model_->moveBackward(); });
  connect(primary_, &QPushButton::clicked, this, [this] { model_->handlePrimaryAction(); });
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  // Escape clicks the button rather than calling the model, so the key and the mouse share one
  // path.
  connect(escape, &QShortcut::activated, notNow_, &QPushButton::click);
  // Qt treats the main Return key and the keypad's Enter as different keys, so each needs its own
  // shortcut.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    // A disabled button ignores click(), as it ignores the mouse.
    connect(shortcut, &QShortcut::activated, primary_, &QPushButton::click);
  }

  // Set once the widgets exist, as refresh() uses most of them without a null check. In the first
  // refresh() shownSlide_ is still empty, which makes it build the opening slide.
  model_->changed = [this] { refresh(); };
  refresh();
}

// The callback captures this view; clearing it keeps the model from calling refresh() during
// teardown.
VelmoraSetupTutorialView::~VelmoraSetupTutorialView() { model_->changed = nullptr; }

// The width goes from 686.4 to 686 and the height from 702.76 up to 703, the same pixels the
// window controller works out for its panel.
QSize VelmoraSetupTutorialView::sizeHint() const {
  return QSize(int(std::ceil(minimumWidth - 0.5)), int(std::ceil(minimumHeight)));
}

QSize VelmoraSetupTutorialView::minimumSizeHint() const { return sizeHint(); }

void VelmoraSetupTutorialView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A show event from the window system, such as a restore, does not count as the guide appearing
  // again.
  if (event->spontaneous()) return;
  model_->appeared();
  logMedia();
}

void VelmoraSetupTutorialView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A new width changes how the title wraps, so its size is worked out again.
  fitTitle();
}

// At most two lines: the title shrinks down to 82 % of its size where it
// would need more.
void VelmoraSetupTutorialView::fitTitle() {
  const int width = title_->width();
  // Before the first layout there may be no width to measure against.
  if (width <= 0) return;
  QFont font = title_->font();
  // 34 * 0.82 is 27.88, so the sizes tried run from 34 down to 28. Starting at 34 on each call
  // lets the title grow back when the window widens or the text gets shorter.
  for (int size = 34; size >= int(std::ceil(34 * 0.82)); --size) {
    font.setPixelSize(size);
    const QFontMetrics metrics(font);
    // 28 is accepted even if the title still needs a third line. The 100000 is only room to wrap
    // in; the height measured is that of the wrapped text.
    if (size == int(std::ceil(34 * 0.82)) ||
        metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, title_->text()).height() <=
            2 * metrics.lineSpacing())
      break;
  }
  if (font != title_->font()) title_->setFont(font);
}

void VelmoraSetupTutorialView::logMedia() const {
  switch (model_->selectedSlide()) {
    case Slide::welcome: log().info("[SetupTutorial] media appeared slide=welcome branch=hero-illustration"); break;
    case Slide::bluetooth:
      log().info("[SetupTutorial] media appeared slide=bluetooth branch=video hasRemoteURL=%{bool}d",
                 VelmoraVideoLinks::bluetoothConnectionExample().remoteURL.has_value());
      break;
    case Slide::iphone:
      log().info("[SetupTutorial] media appeared slide=iphone branch=placeholder hasRemoteURL=%{bool}d",
                 VelmoraVideoLinks::iphoneSetupPlaceholder().remoteURL.has_value());
      break;
    case Slide::verification:
      log().info("[SetupTutorial] media appeared slide=verification branch=checklist-hero ready=%{bool}d",
                 model_->canFinish());
      break;
  }
}

namespace {

// The video pane numbers these titles when its link has no address, so the still lists the same
// steps as the rows below it.
std::vector<std::string> setupStepTitles(VelmoraSetupTutorialSlide slide) {
  std::vector<std::string> titles;
  for (const auto& row : VelmoraSetupTutorialModel::infoRows(slide)) titles.push_back(row.title);
  return titles;
}

}  // namespace

// Replaces the media and details of the previous slide; on the first call both pointers are null
// and delete does nothing. The deletion is immediate, so a change of slide must not start from a
// widget inside them. The footer buttons are outside.
void VelmoraSetupTutorialView::rebuildSlide() {
  const Slide slide = model_->selectedSlide();
  delete media_;
  delete details_;
  // The hero was media_ itself, and the rows and hint were children of details_, so these pointers
  // must be cleared with them. Resetting hintShown_ lets a later visit to the verification slide
  // log its hint again.
  verificationHero_ = nullptr;
  checklistRows_.clear();
  hint_ = nullptr;
  hintShown_ = false;

  auto* band = mediaBand_->parentWidget();
  switch (slide) {
    case Slide::welcome: media_ = new VelmoraSetupTutorialHeroIllustration(band); break;
    case Slide::bluetooth:
      media_ = new VelmoraSetupTutorialVideoPane(VelmoraVideoLinks::bluetoothConnectionExample(),
                                                 "Bluetooth connection guide", setupStepTitles(slide), band);
      break;
    case Slide::iphone:
      media_ = new VelmoraSetupTutorialVideoPane(VelmoraVideoLinks::iphoneSetupPlaceholder(), "iPhone setup guide",
                                                 setupStepTitles(slide), band);
      break;
    case Slide::verification:
      // Both pointers name one widget: media_ is used to place and delete it, verificationHero_
      // lets refresh() call setReady().
      media_ = verificationHero_ = new VelmoraSetupTutorialVerificationHero(model_->canFinish(), band);
      break;
  }
  mediaBand_->addWidget(media_);

  // The title's parent is the details column, which is not kept as a member.
  details_ = new QWidget(title_->parentWidget());
  auto* stack = new QVBoxLayout(details_);
  stack->setContentsMargins(0, 0, 0, 0);
  if (slide != Slide::verification) {
    stack->setSpacing(14);
    for (const auto& row : VelmoraSetupTutorialModel::infoRows(slide))
      stack->addWidget(new VelmoraSetupTutorialInfoRow(row.icon, row.title, row.text, details_));
  } else {
    stack->setSpacing(12);
    for (auto item : allSetupChecklistItems) {
      // The row reads its state from the model and hands changes back to it. The item is captured
      // by value because the loop variable is gone by the time the callbacks run.
      auto* row = new VelmoraSetupChecklistRow(item,
                                               {[this, item] { return model_->isCompleted(item); },
                                                [this, item](bool on) { model_->setChecklistItem(item, on); }},
                                               details_);
      checklistRows_.push_back(row);
      stack->addWidget(row);
    }
    stack->addSpacing(2);
    // Showing details_ would show this line too; refresh() settles its visibility right after the
    // rebuild.
    hint_ =
        VelmoraSetupTutorialText::label(details_, localized("Complete all checks to enable Ready to Go."),
                                        VelmoraTextStyle::caption, false, VelmoraSetupTutorialPalette::secondaryText());
    stack->addWidget(hint_);
  }
  detailsHolder_->addWidget(details_);
  // Shown at once rather than on the layout's next turn.
  media_->show();
  details_->show();
  // A change of slide shows its media at once; the first one is logged
  // when the guide itself appears.
  if (shownSlide_ && isVisible()) logMedia();
  // Set last, since the test above uses the old value to tell the first build from a later change.
  shownSlide_ = slide;
}

// Rebuilding comes first because the steps after it update the widgets it creates. The calls after
// that set the state outright, so the model need not say what changed.
void VelmoraSetupTutorialView::refresh() {
  const Slide slide = model_->selectedSlide();
  if (shownSlide_ != slide) rebuildSlide();
  title_->setText(QString::fromStdString(title(slide)));
  // The label took its accessible name when it was made with empty text, so the name has to follow
  // each new title.
  title_->setAccessibleName(title_->text());
  fitTitle();
  subtitle_->setText(QString::fromStdString(subtitle(slide)));
  subtitle_->setAccessibleName(subtitle_->text());
  badge_->setSlide(slide);
  // dots_ holds plain QWidget pointers because Dot is known only in this file; the cast relies on
  // the constructor adding nothing but Dots.
  for (std::size_t i = 0; i < dots_.size(); ++i) static_cast<Dot*>(dots_[i])->setCurrent(int(i) == rawValue(slide));
  back_->setVisible(model_->showsBackButton());
  primary_->setText(QString::fromStdString(model_->primaryButtonTitle()));
  primary_->setAccessibleName(primary_->text());
  primary_->setToolTip(QString::fromStdString(model_->primaryButtonHelp()));
  primary_->setEnabled(model_->primaryButtonEnabled());
  if (verificationHero_) verificationHero_->setReady(model_->canFinish());
  for (auto* row : checklistRows_) row->refresh();
  if (hint_) {
    // Logged only when the hint goes from hidden to shown; without hintShown_ the line would
    // repeat on each refresh while checks remain open.
    const bool shows = model_->showsVerificationHint();
    hint_->setVisible(shows);
    if (shows && !hintShown_)
      log().info("[SetupTutorial] verification helper visible branch=checks-incomplete completed=%ld",
                 model_->completedCount());
    hintShown_ = shows;
  }
}

}  // namespace velmora
