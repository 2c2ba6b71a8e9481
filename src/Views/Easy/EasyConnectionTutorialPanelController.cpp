/*
 * Builds the tutorial shown beside a host window and keeps the floating panel that carries it in
 * place. The content widget lays itself out once, in its constructor, from the stage it is given;
 * a later stage means a new widget in the same panel. The controller's show sizes the content from
 * the host window, lets it fit itself, then installs, places and raises it. From then on the
 * host's move, resize and close events arrive through an event filter and reposition or hide the
 * panel. A host window must be attached before show, which otherwise logs and returns.
 */
#include "Views/Easy/EasyConnectionTutorialPanelController.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "Bluetooth/InputSurfaceDiagnostics.h"
#include "Platform/Desktop/WindowSystemGeometry.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Easy/EasyFloatingPanelPlacement.h"
#include "Views/Easy/EasyFloatingPanelWindow.h"
#include "Views/Easy/EasyPanelStyle.h"
#include "Views/Easy/EasyPlainButton.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraTextStyle.h"
#include "Views/Tutorial/TutorialVideoPlayerView.h"

// The phone's two mouse shortcuts, given at build time; without them the
// panel shows the manual steps only.
#ifndef VELMORA_MOUSE_ON_SHORTCUT_URL
#define VELMORA_MOUSE_ON_SHORTCUT_URL ""
#endif
#ifndef VELMORA_MOUSE_OFF_SHORTCUT_URL
#define VELMORA_MOUSE_OFF_SHORTCUT_URL ""
#endif

namespace velmora {

namespace {

// For log lines only: an asset named "intro" with extension "mp4" reads "intro.mp4", and a missing
// one reads "none".
std::string assetName(const std::optional<TutorialVideoAsset>& asset) {
  return asset ? asset->resourceName + "." + asset->fileExtension : std::string("none");
}

// Word wrap makes a label's height depend on its width. fitToContent relies on this when it asks
// the layout how tall the text is at the panel's width.
QLabel* wrapping(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  QLabel* label = EasyPanelStyle::label(text, font, color, parent);
  label->setWordWrap(true);
  return label;
}

// A card that paints its rounded box behind its children.
class Card : public QWidget {
 public:
  Card(QColor fill, QColor stroke, QWidget* parent) : QWidget(parent), fill_(fill), stroke_(stroke) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    EasyPanelStyle::paintRoundedBox(painter, QRectF(rect()), 8, fill_, stroke_);
  }

 private:
  QColor fill_, stroke_;
};

// Writes its appear line the first time it is shown.
class AppearLogger : public QObject {
 public:
  // The target becomes the parent, so the logger lives exactly as long as the widget it watches
  // and nobody has to keep or delete it.
  AppearLogger(QWidget* target, std::function<void()> onAppear) : QObject(target), onAppear_(std::move(onAppear)) {
    target->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    // A widget gets a Show event each time it is shown again. The exchange empties the member
    // before the call, so the body runs once, even if it causes another Show. Returning false lets
    // the widget handle the event as usual.
    if (event->type() == QEvent::Show && onAppear_) std::exchange(onAppear_, nullptr)();
    return false;
  }

 private:
  std::function<void()> onAppear_;
};

// The bare new is no leak, as the logger is a child of the widget. The body may run long after the
// building method has returned, so it must capture values and not references to locals.
void onAppear(QWidget* widget, std::function<void()> body) { new AppearLogger(widget, std::move(body)); }

QFont textFont(VelmoraTextStyle s, QFont::Weight w) { return textStyleFont(s, w); }

}  // namespace

const QUrl& EasyConnectionTutorialPanel::mouseOnShortcutURL() {
  // Kept static because a reference is returned: the object has to outlive the call. It is built
  // on the first call and shared by later ones.
  static const QUrl url(QStringLiteral(VELMORA_MOUSE_ON_SHORTCUT_URL));
  return url;
}

const QUrl& EasyConnectionTutorialPanel::mouseOffShortcutURL() {
  static const QUrl url(QStringLiteral(VELMORA_MOUSE_OFF_SHORTCUT_URL));
  return url;
}

// The preferred height is applied last, so it wins over the floor of 240. With a preferred height
// of 600, a panel of 700 gives 495, and one of 400 gives 240 since 195 is below the floor. With a
// preferred height of 200, both give 200.
double EasyConnectionTutorialPanel::videoDisplayHeight(const std::optional<TutorialVideoAsset>& asset,
                                                       double panelHeight) {
  if (!asset) return 0;
  return std::min(std::max(panelHeight - 205, 240.0), asset->preferredDisplayHeight);
}

QString EasyConnectionTutorialPanel::shortcutIdentifier(const QString& title) {
  // "Mouse On Shortcut" becomes "easy-connection-shortcut-mouse-on-shortcut". The identifier
  // follows the visible title, so rewording a title changes it too.
  return "easy-connection-shortcut-" + title.toLower().replace(' ', '-');
}

// The parameters are moved into the members, so the body and the build methods must read the
// members. Only the size, stage and colour scheme are still good to use under their parameter
// names.
EasyConnectionTutorialPanel::EasyConnectionTutorialPanel(EasyConnectionTutorialStage stage,
                                                         std::optional<TutorialVideoAsset> videoAsset, QSizeF size,
                                                         bool lightScheme, Action cannotFind, Action back, Action hide,
                                                         QWidget* parent, MouseShortcuts shortcuts)
    : QWidget(parent),
      stage_(stage),
      videoAsset_(std::move(videoAsset)),
      size_(size),
      light_(lightScheme),
      cannotFind_(std::move(cannotFind)),
      back_(std::move(back)),
      hide_(std::move(hide)),
      shortcuts_(std::move(shortcuts)) {
  VelmoraAccessibility::set(this, "easy-connection-tutorial-panel", {}, "easy-connection-tutorial-panel");
  // The size is fixed before the children are built. It is provisional: fitToContent may widen or
  // shorten it once the layout knows what its content needs.
  setFixedSize(size.toSize());
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(18, 18, 18, 18);
  column->setSpacing(12);
  if (stage_ != EasyConnectionTutorialStage::mouseSetup) {
    auto* badge = new QLabel("AirPlay", this);
    badge->setFont(textFont(VelmoraTextStyle::caption, QFont::Bold));
    badge->setStyleSheet("QLabel { color: rgb(10,132,255); background: rgba(10,132,255,36); border-radius: 10px; "
                         "padding: 5px 9px; }");
    column->addWidget(badge, 0, Qt::AlignLeft);
    const bool start = stage_ == EasyConnectionTutorialStage::airPlayStart;
    auto* title = wrapping(start ? "Start AirPlay on your iPhone" : "Can't find Velmora?",
                           textFont(VelmoraTextStyle::title3, QFont::Bold), EasyPanelStyle::primary(light_), this);
    title->setObjectName("easy-connection-tutorial-title");
    column->addWidget(title);
    buildAirPlayStage(column);
    // Takes up the height left over, which keeps the text at the top and the footer at the bottom
    // edge.
    column->addStretch(1);
  } else {
    // The stretch of 1 gives the guide the whole height. The footer added below is hidden in this
    // stage, and a layout gives hidden widgets no room.
    column->addWidget(buildMouseSetup(), 1);
  }
  column->addWidget(footer());
}

// Handles three cases: the mouse guide may grow in width, a stage with a video keeps the size it
// was given, and a stage without one takes its height from its text. The caller must use the
// returned size for the window around it, as the fixed size may have changed.
QSizeF EasyConnectionTutorialPanel::fitToContent(double minimumHeight) {
  if (stage_ == EasyConnectionTutorialStage::mouseSetup) {
    // The width follows the host's height at the phone's proportion, which
    // on a short screen is less than the shortcut rows need: the content
    // would be cut at the column's edge, as it never scrolls sideways.
    const auto* scroll = findChild<QScrollArea*>("easy-connection-tutorial-mouse-setup");
    if (scroll && scroll->widget()) {
      const QMargins outer = layout()->contentsMargins();
      // Adds up what stands between the content and the panel's edges. Content that needs 300, a
      // scroll bar of 14, no frame and margins of 18 on both sides make 350, so a panel 320 wide
      // grows to 350 while one of 400 stays as it is.
      const int needed = scroll->widget()->minimumSizeHint().width() + scroll->verticalScrollBar()->sizeHint().width() +
                         2 * scroll->frameWidth() + outer.left() + outer.right();
      if (needed > size_.width()) {
        size_.setWidth(needed);
        setFixedSize(size_.toSize());
      }
    }
    return size_;
  }
  if (videoAsset_) return size_;
  // Asks for the height at the current width, margins included, because the wrapped labels have no
  // fixed height of their own. A result of zero or less means the layout gave no usable answer,
  // and the height is then left alone.
  const int fitted = layout()->totalHeightForWidth(int(size_.width()));
  // The height given at construction is the upper bound and wins even over the minimum. With 700
  // given and a minimum of 420, text needing 380 gives 420, text needing 500 gives 500, and text
  // needing 900 gives 700.
  if (fitted > 0) size_.setHeight(std::min(size_.height(), std::max(double(fitted), minimumHeight)));
  setFixedSize(size_.toSize());
  return size_;
}

// Logs only for a panel that was really shown, so each disappeared line has an appeared line
// before it.
EasyConnectionTutorialPanel::~EasyConnectionTutorialPanel() {
  if (appeared_)
    VelmoraLogger::easyMode().info("[EasyConnectionTutorialPanel] disappeared stage=%{public}s", toString(stage_));
}

// Adds the instruction first, then the video if there is one. Without a video the start stage gets
// numbered steps instead, while troubleshooting goes straight on to its warning card.
void EasyConnectionTutorialPanel::buildAirPlayStage(QVBoxLayout* column) {
  const bool start = stage_ == EasyConnectionTutorialStage::airPlayStart;
  QLabel* text =
      start
          ? wrapping("Open Screen Mirroring on the iPhone, choose Velmora, then enter the pairing code if iPhone "
                     "asks for it.",
                     textFont(VelmoraTextStyle::callout, QFont::Normal), EasyPanelStyle::secondary(light_), this)
          : wrapping("Turn Wi-Fi off and on again on the iPhone. Make sure this computer and the iPhone are connected "
                     "to the same Wi-Fi network.",
                     textFont(VelmoraTextStyle::callout, QFont::DemiBold), EasyPanelStyle::orange(), this);
  text->setObjectName("easy-connection-tutorial-instruction");
  column->addWidget(text);
  if (videoAsset_) {
    // The video's height is taken from the panel's full height. fitToContent leaves that height
    // alone when there is a video, so the value stays right after fitting.
    column->addWidget(new TutorialVideoPlayerView(*videoAsset_, videoDisplayHeight(videoAsset_, size_.height()),
                                                  "easy-connection-" + toString(stage_), true, this));
  } else if (start) {
    // No video to show them: the same steps as numbered lines.
    auto* steps = new Card(EasyPanelStyle::withAlpha(EasyPanelStyle::primary(light_), 0.05),
                           EasyPanelStyle::withAlpha(EasyPanelStyle::primary(light_), 0.10), this);
    steps->setObjectName("easy-connection-tutorial-airplay-steps");
    auto* stepsColumn = new QVBoxLayout(steps);
    stepsColumn->setContentsMargins(12, 12, 12, 12);
    stepsColumn->setSpacing(8);
    const char* texts[] = {"On the iPhone, open Control Center.", "Tap Screen Mirroring.", "Choose Velmora.",
                           "Type the PIN that Velmora shows."};
    // The bound is written out by hand and has to match the number of texts above; a larger one
    // would read past the array.
    for (int i = 0; i < 4; ++i) {
      auto* row = new QHBoxLayout;
      row->setSpacing(10);
      auto* number = new QLabel(QString::number(i + 1), steps);
      number->setFont(textFont(VelmoraTextStyle::caption, QFont::Bold));
      number->setAlignment(Qt::AlignCenter);
      number->setFixedSize(22, 22);
      number->setStyleSheet("QLabel { color: white; background: rgb(10,132,255); border-radius: 11px; }");
      VelmoraAccessibility::hide(number);
      row->addWidget(number, 0, Qt::AlignTop);
      row->addWidget(wrapping(texts[i], textFont(VelmoraTextStyle::callout, QFont::Normal),
                              EasyPanelStyle::primary(light_), steps),
                     1);
      stepsColumn->addLayout(row);
    }
    column->addWidget(steps);
  }
  // The card about a lasting problem belongs to troubleshooting, so the start stage ends here.
  if (start) return;
  auto* card = new Card(EasyPanelStyle::withAlpha(EasyPanelStyle::orange(), 0.12),
                        EasyPanelStyle::withAlpha(EasyPanelStyle::orange(), 0.75), this);
  card->setObjectName("easy-connection-tutorial-persistence-card");
  auto* inner = new QVBoxLayout(card);
  inner->setContentsMargins(12, 12, 12, 12);
  inner->setSpacing(8);
  inner->addWidget(EasyPanelStyle::symbolLabel("exclamationmark.triangle.fill", "If the problem persists",
                                               textFont(VelmoraTextStyle::callout, QFont::Bold),
                                               EasyPanelStyle::orange(), card));
  inner->addWidget(wrapping("Quit and reopen Velmora, and consider turning your iPhone off and on again.",
                            textFont(VelmoraTextStyle::callout, QFont::DemiBold), EasyPanelStyle::primary(light_),
                            card));
  // Logged as an error, and when the card first becomes visible rather than when it is built, so a
  // panel that is built but never shown leaves no such line.
  onAppear(card, [] {
    VelmoraLogger::easyMode().error(
        "[EasyConnectionTutorialAirPlay] persistence warning displayed message=restart-velmora-or-iphone");
  });
  column->addWidget(card);
}

// Builds the guide from top to bottom: header, AssistiveTouch notice, shortcuts if both links
// exist, then the manual steps. Each part logs on its own first show, so the log tells which parts
// came up.
QWidget* EasyConnectionTutorialPanel::buildMouseSetup() {
  const Logger& log = VelmoraLogger::easyMode();
  auto* scroll = new QScrollArea(this);
  // fitToContent finds the scroll area by this name. If the two names differ, the lookup returns
  // null and the width is no longer widened to fit the rows.
  scroll->setObjectName("easy-connection-tutorial-mouse-setup");
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the content follow the viewport's width, which is what makes the wrapped labels break at
  // the panel's edge instead of keeping their own width.
  scroll->setWidgetResizable(true);
  // With no horizontal bar, content wider than the viewport is cut off and cannot be reached.
  // fitToContent prevents this by widening the panel.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The vertical bar is always there, so its width is a constant part of the sum in fitToContent
  // and the text does not wrap anew when scrolling becomes necessary.
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->viewport()->setAutoFillBackground(false);
  auto* content = new QWidget(scroll);
  content->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 4, 0);
  column->setSpacing(12);
  const QColor primary = EasyPanelStyle::primary(light_), secondary = EasyPanelStyle::secondary(light_);
  const QColor cardFill = light_ ? QColor(255, 255, 255) : QColor(30, 30, 30);

  // Header.
  auto* header = new QWidget(content);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(0, 0, 0, 2);
  headerRow->setSpacing(12);
  auto* icon = EasyPanelStyle::symbol("computermouse", 18, Qt::white, header, 36);
  icon->setStyleSheet("QLabel { background: rgb(10,132,255); border-radius: 8px; }");
  headerRow->addWidget(icon, 0, Qt::AlignTop);
  auto* headerText = new QVBoxLayout;
  headerText->setSpacing(4);
  headerText->addWidget(
      wrapping("Setup Mouse Control", textFont(VelmoraTextStyle::title3, QFont::Bold), primary, header));
  headerText->addWidget(wrapping("Enable AssistiveTouch once, then use shortcuts to turn mouse mode on and off faster.",
                                 textFont(VelmoraTextStyle::callout, QFont::Normal), secondary, header));
  headerRow->addLayout(headerText, 1);
  onAppear(header, [] { VelmoraLogger::easyMode().info("[EasyConnectionTutorialMouseSetup] header displayed"); });
  column->addWidget(header);

  // AssistiveTouch card.
  auto* required = new Card(cardFill, EasyPanelStyle::withAlpha(EasyPanelStyle::orange(), 0.36), content);
  auto* requiredRow = new QHBoxLayout(required);
  requiredRow->setContentsMargins(12, 12, 12, 12);
  requiredRow->setSpacing(10);
  auto* hand = EasyPanelStyle::symbol("hand.tap.fill", 15, EasyPanelStyle::orange(), required, 26);
  hand->setStyleSheet("QLabel { background: rgba(255,149,0,36); border-radius: 7px; }");
  requiredRow->addWidget(hand, 0, Qt::AlignTop);
  auto* requiredText = new QVBoxLayout;
  requiredText->setSpacing(3);
  requiredText->addWidget(
      wrapping("AssistiveTouch required", textFont(VelmoraTextStyle::callout, QFont::DemiBold), primary, required));
  requiredText->addWidget(wrapping("Mouse control only works after AssistiveTouch is enabled on your iPhone.",
                                   textFont(VelmoraTextStyle::callout, QFont::Normal), secondary, required));
  requiredRow->addLayout(requiredText, 1);
  onAppear(required, [] {
    VelmoraLogger::easyMode().info(
        "[EasyConnectionTutorialMouseSetup] required notice displayed message=assistive-touch-required");
  });
  column->addWidget(required);

  // Shortcuts card, only with the two links the build was given.
  const bool withShortcuts = !shortcuts_.on.isEmpty() && !shortcuts_.off.isEmpty();
  if (withShortcuts) {
    auto* shortcuts = new Card(cardFill, EasyPanelStyle::withAlpha(primary, 0.10), content);
    auto* shortcutsColumn = new QVBoxLayout(shortcuts);
    shortcutsColumn->setContentsMargins(14, 14, 14, 14);
    shortcutsColumn->setSpacing(10);
    shortcutsColumn->addWidget(
        wrapping("Shortcuts", textFont(VelmoraTextStyle::headline, QFont::Bold), primary, shortcuts));
    shortcutsColumn->addWidget(wrapping("Add both shortcuts to your iPhone for quick mouse on/off control.",
                                        textFont(VelmoraTextStyle::callout, QFont::Normal), secondary, shortcuts));
    // The url is a reference into shortcuts_, which holds for the length of the loop below.
    // Nothing that outlives the loop may keep a Shortcut.
    struct Shortcut {
      const char* title;
      const char* symbol;
      const QUrl& url;
    };
    for (const Shortcut& s : {Shortcut{"Mouse On Shortcut", "cursorarrow.click.2", shortcuts_.on},
                              Shortcut{"Mouse Off Shortcut", "xmark.circle", shortcuts_.off}}) {
      auto* button = new EasyPlainButton(Qt::Horizontal, shortcuts);
      button->row()->setContentsMargins(10, 0, 10, 0);
      button->row()->setSpacing(10);
      button->setMinimumHeight(34);
      button->setBox(7, EasyPanelStyle::withAlpha(primary, 0.06), Qt::transparent);
      const QString url = s.url.toString();
      button->setAccessibility(shortcutIdentifier(s.title), s.title, url);
      button->addToRow(EasyPanelStyle::symbol(s.symbol, 13, EasyPanelStyle::blue(), button, 18));
      auto* title = new QLabel(s.title, button);
      title->setFont(textFont(VelmoraTextStyle::callout, QFont::DemiBold));
      EasyPanelStyle::setTextColor(title, primary);
      button->addToRow(title);
      // Pushes the arrow added next to the right end of the row, leaving the symbol and title on
      // the left.
      button->row()->addStretch(1);
      button->addToRow(EasyPanelStyle::symbol("arrow.up.right", 10, secondary, button));
      // The click comes long after the loop's Shortcut is gone, so the handler gets its own copies
      // of the title and the link.
      const std::string titleText = s.title;
      const QUrl link = s.url;
      connect(button, &QAbstractButton::clicked, button, [titleText, link] {
        VelmoraLogger::easyMode().info(
            "[EasyConnectionTutorialMouseSetup] shortcut opened title=%{public}s url=%{public}s", titleText,
            link.toString().toStdString());
        QDesktopServices::openUrl(link);
      });
      shortcutsColumn->addWidget(button);
    }
    // The link texts are made now and captured by value, so the logger needs nothing from the
    // panel when it runs.
    onAppear(shortcuts, [on = shortcuts_.on.toString().toStdString(), off = shortcuts_.off.toString().toStdString()] {
      VelmoraLogger::easyMode().info(
          "[EasyConnectionTutorialMouseSetup] shortcuts displayed onURL=%{public}s offURL=%{public}s", on, off);
    });
    column->addWidget(shortcuts);
  }

  // Manual section.
  auto* manual = new QWidget(content);
  auto* manualColumn = new QVBoxLayout(manual);
  manualColumn->setContentsMargins(0, 0, 0, 0);
  manualColumn->setSpacing(12);
  // "Or" needs something before it: without the shortcuts card the steps are the only way and go
  // without this heading.
  if (withShortcuts)
    manualColumn->addWidget(
        wrapping("Or do it manually", textFont(VelmoraTextStyle::headline, QFont::Bold), primary, manual));
  auto* steps = new Card(cardFill, EasyPanelStyle::withAlpha(primary, 0.10), manual);
  auto* stepsColumn = new QVBoxLayout(steps);
  stepsColumn->setContentsMargins(14, 14, 14, 14);
  stepsColumn->setSpacing(10);
  stepsColumn->addWidget(
      wrapping("Steps on your iPhone", textFont(VelmoraTextStyle::headline, QFont::Bold), primary, steps));
  const char* texts[] = {"Open Settings.", "Go to Accessibility > Touch > AssistiveTouch.", "Turn AssistiveTouch on.",
                         "Keep AssistiveTouch enabled while you use mouse control from your computer."};
  // The count has to match the texts above and is repeated in the line logged when the steps
  // appear, so a change to the steps touches all three. The object names run from
  // easy-connection-mouse-step-1 to easy-connection-mouse-step-4.
  for (int i = 0; i < 4; ++i) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* number = new QLabel(QString::number(i + 1), steps);
    number->setObjectName(QString("easy-connection-mouse-step-%1").arg(i + 1));
    number->setFont(textFont(VelmoraTextStyle::caption, QFont::Bold));
    number->setAlignment(Qt::AlignCenter);
    number->setFixedSize(22, 22);
    number->setStyleSheet("QLabel { color: black; background: rgb(48,209,88); border-radius: 11px; }");
    row->addWidget(number, 0, Qt::AlignTop);
    row->addWidget(wrapping(texts[i], textFont(VelmoraTextStyle::callout, QFont::Normal), primary, steps), 1);
    stepsColumn->addLayout(row);
  }
  onAppear(steps, [] { VelmoraLogger::easyMode().info("[EasyConnectionTutorialMouseSetup] steps displayed count=4"); });
  manualColumn->addWidget(steps);
  onAppear(manual, [] {
    VelmoraLogger::easyMode().info("[EasyConnectionTutorialMouseSetup] manual text instructions displayed");
  });
  column->addWidget(manual);
  column->addStretch(1);
  // Set last, when the layout is in place and filled, because the scroll area sizes the widget
  // from its size hint at this point. The scroll area also takes over ownership.
  scroll->setWidget(content);
  onAppear(scroll, [on = shortcuts_.on.toString().toStdString(), off = shortcuts_.off.toString().toStdString()] {
    VelmoraLogger::easyMode().info(
        "[EasyConnectionTutorialMouseSetup] content displayed order=required-shortcuts-manual "
        "requiredAssistiveTouch=true mouseOnShortcut=%{public}s mouseOffShortcut=%{public}s",
        on, off);
  });
  (void)log;
  return scroll;
}

// Returns a row for every stage, so the constructor can add it without asking which one it has.
// The hide link is common to the AirPlay stages; Back appears only in troubleshooting and the
// cannot-find button only in the start stage.
QWidget* EasyConnectionTutorialPanel::footer() {
  auto* row = new QWidget(this);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  const std::string stageName = toString(stage_);
  // Makes one footer button with its identifier, log line and action. The log line must have one
  // place for a string, which receives the stage name.
  auto button = [&](const QString& text, const QString& identifier, LogFormatString<std::string> line,
                    const Action& action) {
    auto* b = new QPushButton(text, row);
    VelmoraAccessibility::set(b, identifier, text, identifier);
    // The lambda copies the action and the stage name, since the references passed in do not last
    // until a click. The line is logged before the action runs, and an empty action leaves just
    // the line.
    connect(b, &QPushButton::clicked, b, [line, stageName, action] {
      VelmoraLogger::easyMode().info(line, stageName);
      if (action) action();
    });
    return b;
  };
  // The guide has no footer buttons. The empty row is hidden so that it takes neither height nor
  // spacing below the scroll area.
  if (stage_ == EasyConnectionTutorialStage::mouseSetup) {
    row->hide();
    return row;
  }
  QPushButton* hideLink = button("Don't show again", "easy-connection-tutorial-hide",
                                 "[EasyConnectionTutorial] hide link tapped stage=%{public}s", hide_);
  hideLink->setFlat(true);
  QFont link = textFont(VelmoraTextStyle::caption, QFont::DemiBold);
  link.setUnderline(true);
  hideLink->setFont(link);
  hideLink->setCursor(Qt::PointingHandCursor);
  EasyPanelStyle::setTextColor(hideLink, EasyPanelStyle::secondary(light_));
  layout->addWidget(hideLink);
  if (stage_ == EasyConnectionTutorialStage::airPlayTroubleshooting) {
    QPushButton* backButton = button("Back", "easy-connection-tutorial-back",
                                     "[EasyConnectionTutorial] back button tapped stage=%{public}s", back_);
    backButton->setIcon(
        QIcon(EasyPanelStyle::symbol("chevron.left", 12, EasyPanelStyle::primary(light_), row)->pixmap()));
    layout->addWidget(backButton);
  }
  // Separates the two sides: the hide link and Back stay on the left, and the cannot-find button
  // added after it goes to the right.
  layout->addStretch(1);
  if (stage_ == EasyConnectionTutorialStage::airPlayStart) {
    QPushButton* cannotFind =
        button("I cannot find it", "easy-connection-tutorial-cannot-find",
               "[EasyConnectionTutorial] cannot find button tapped stage=%{public}s", cannotFind_);
    cannotFind->setDefault(true);
    // The sheet leaves the style no focus ring to draw; the usual blue one
    // would vanish on the blue face, so this one has the text's colour.
    cannotFind->setStyleSheet(QString("QPushButton { color: white; background: rgb(10,132,255); border-radius: 6px; "
                                      "border: 2px solid rgb(10,132,255); padding: 2px 8px; } "
                                      "QPushButton:focus { border-color: %1; }")
                                  .arg(EasyPanelStyle::primary(light_).name()));
    layout->addWidget(cannotFind);
  }
  return row;
}

// Can run many times, as when a hidden panel is shown again, but logs only the first. The flag
// also tells the destructor that there is something to close off. By this time fitToContent has
// run if the controller made the panel, so the logged size is the fitted one.
void EasyConnectionTutorialPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (appeared_) return;
  appeared_ = true;
  VelmoraLogger::easyMode().info(
      "[EasyConnectionTutorialPanel] appeared stage=%{public}s width=%f height=%f videoHeight=%f videoAsset=%{public}s",
      toString(stage_), size_.width(), size_.height(), videoDisplayHeight(videoAsset_, size_.height()),
      assetName(videoAsset_));
}

void EasyConnectionTutorialPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  EasyPanelStyle::paintMaterial(painter, QRectF(rect()), light_);
}

EasyConnectionTutorialPanelController::EasyConnectionTutorialPanelController(QObject* parent) : QObject(parent) {}

// Going with its page, the controller hides its panel and stops watching.
EasyConnectionTutorialPanelController::~EasyConnectionTutorialPanelController() {
  if (observing_) observing_->removeEventFilter(this);
  // The panel may already be gone; the QPointer then gives null, and deleting null does nothing.
  delete panel_.data();
}

// The controller passes itself along with the window's name. Its eventFilter acts on this panel's
// Close and Move events, and closedByUser takes the filter off again.
QWidget* EasyConnectionTutorialPanelController::makePanel() {
  QWidget* panel = EasyFloatingPanelWindow::make("easy-connection-tutorial-panel-window", this,
                                                 EasyFloatingPanelWindow::Focus::onClick);
  VelmoraLogger::easyMode().info("[EasyConnectionTutorialPanelWindow] created");
  return panel;
}

// May be called again while the panel is up: the window is reused and gets new content and a new
// close action. The order matters, as the size must be known to build the content, the content may
// then correct that size, and the placement needs the final one.
void EasyConnectionTutorialPanelController::show(EasyConnectionTutorialStage stage,
                                                 const std::optional<TutorialVideoAsset>& videoAsset,
                                                 const std::string& source, bool lightScheme, Actions actions) {
  const Logger& log = VelmoraLogger::easyMode();
  // Both size and place come from the host window, so without one nothing is shown. The return
  // comes before any member changes, which leaves an earlier stage and its close action as they
  // were.
  if (!hostWindow_) {
    log.info(
        "[EasyConnectionTutorialPanelWindow] show skipped source=%{public}s branch=no-host-window stage=%{public}s",
        source, toString(stage));
    return;
  }
  // Empty on the first show and after the user has closed the panel; after a plain hide the old
  // window is still there.
  if (!panel_) panel_ = makePanel();
  // The close action stays with the controller, which is the one to see the window close. The
  // other three go to the content, whose footer buttons run them.
  closeAction_ = std::move(actions.close);
  currentStage_ = stage;
  QSizeF size = resolvedContentSize(hostWindow_);
  panel_->setWindowTitle(isAirPlayStage(stage) ? "Velmora AirPlay" : "Velmora Mouse Setup");
  panel_->setMinimumSize(EasyFloatingPanelPlacement::tutorialMinimumSize.toSize());
  auto* content = new EasyConnectionTutorialPanel(stage, videoAsset, size, lightScheme, std::move(actions.cannotFind),
                                                  std::move(actions.back), std::move(actions.hide), panel_);
  // The content may have become wider or shorter than asked, so the window takes this size and not
  // the one resolved from the host.
  size = content->fitToContent(EasyFloatingPanelPlacement::tutorialMinimumSize.height());
  panel_->resize(size.toSize());
  EasyFloatingPanelWindow::setContent(panel_, content);
  // Called directly and not through positionVisiblePanel, which would skip a panel that is not
  // visible yet. Placing it before it is raised keeps it from appearing in its old place first.
  position(source);
  EasyFloatingPanelWindow::orderFront(panel_);
  log.info(
      "[EasyConnectionTutorialPanelWindow] shown source=%{public}s stage=%{public}s hostWindow=%ld width=%f height=%f "
      "videoAsset=%{public}s",
      source, toString(stage), long(hostWindow_->winId()), size.width(), size.height(), assetName(videoAsset));
}

// The stage and the close action are dropped even when there is no panel. Hiding from code
// therefore never runs the close action; only a close by the user does. The window itself is kept
// for the next show.
void EasyConnectionTutorialPanelController::hide(const std::string& reason) {
  currentStage_.reset();
  closeAction_ = nullptr;
  const Logger& log = VelmoraLogger::easyMode();
  if (!panel_) {
    log.debug("[EasyConnectionTutorialPanelWindow] hide skipped reason=%{public}s branch=no-panel", reason);
    return;
  }
  panel_->hide();
  EasyFloatingPanelWindow::clearContent(panel_);
  log.info("[EasyConnectionTutorialPanelWindow] hidden reason=%{public}s", reason);
}

// Moves the event filter from the old host to the new one and places a visible panel beside it.
// Attaching alone never shows a panel. With null the old host is let go and the method returns,
// leaving the panel's visibility as it is.
void EasyConnectionTutorialPanelController::attachHostWindow(QWindow* window, const std::string& reason) {
  // The same window again needs no new filter, only a fresh placement. Null passed while there is
  // no host ends here too, and positionVisiblePanel then skips it.
  if (window == hostWindow_.data()) {
    positionVisiblePanel(reason + "-same-window");
    return;
  }
  // Has to come before the new window is filtered: the method works on observing_, which still
  // names the old host here.
  removeHostWindowObservers(reason + "-window-changed");
  hostWindow_ = window;
  const Logger& log = VelmoraLogger::easyMode();
  if (!window) {
    log.info("[EasyConnectionTutorialPanelWindow] host detached reason=%{public}s", reason);
    return;
  }
  installHostWindowObservers(window, reason);
  positionVisiblePanel(reason + "-attached");
  log.info("[EasyConnectionTutorialPanelWindow] host attached reason=%{public}s windowNumber=%ld frame=%{public}s",
           reason, long(window->winId()),
           InputSurfaceDiagnostics::rectString(QRectF(WindowSystemGeometry::frame(window))));
}

// Expects that no other window is being observed, as observing_ remembers just one. The logged
// count agrees with the three host events that eventFilter handles: move, resize and close.
void EasyConnectionTutorialPanelController::installHostWindowObservers(QWindow* window, const std::string& reason) {
  window->installEventFilter(this);
  observing_ = window;
  VelmoraLogger::easyMode().info(
      "[EasyConnectionTutorialPanelWindow] host observers installed reason=%{public}s windowNumber=%ld count=%ld",
      reason, long(window->winId()), 3L);
}

void EasyConnectionTutorialPanelController::removeHostWindowObservers(const std::string& reason) {
  // True when nothing was observed and also when the observed window has been destroyed, since the
  // QPointer clears itself. Either way there is no filter left to remove.
  if (!observing_) return;
  observing_->removeEventFilter(this);
  observing_.clear();
  VelmoraLogger::easyMode().info(
      "[EasyConnectionTutorialPanelWindow] host observers removed reason=%{public}s count=%ld", reason, 3L);
}

// The guarded way to place the panel, used for host events and attachment. These can come while
// the panel is hidden or was never made, and then only a debug line is written.
void EasyConnectionTutorialPanelController::positionVisiblePanel(const std::string& reason) {
  if (panel_ && panel_->isVisible() && hostWindow_) {
    position(reason);
    return;
  }
  VelmoraLogger::easyMode().debug(
      "[EasyConnectionTutorialPanelWindow] reposition skipped reason=%{public}s branch=not-visible-or-no-host", reason);
}

// Needs both a panel and a host window; it checks neither, so each caller must have made sure of
// them.
void EasyConnectionTutorialPanelController::position(const std::string& reason) {
  const QRectF screen = EasyFloatingPanelWindow::screenArea(hostWindow_);
  const Logger& log = VelmoraLogger::easyMode();
  if (screen.isEmpty()) {
    log.info("[EasyConnectionTutorialPanelWindow] positioned reason=%{public}s branch=no-screen-center", reason);
    return;
  }
  const QRectF host(WindowSystemGeometry::frame(hostWindow_));
  const QSizeF size = EasyFloatingPanelWindow::frameSize(panel_, hostWindow_);
  // Noted before the move below, because that move sends a Move event back to eventFilter. The
  // frame then has the size recorded here, so the event is ignored instead of starting another
  // placement.
  lastFrameSize_ = panel_->frameGeometry().size();
  const QPointF origin = EasyFloatingPanelPlacement::tutorialPanelOrigin(host, size, screen);
  panel_->move(origin.toPoint());
  log.info(
      "[EasyConnectionTutorialPanelWindow] positioned reason=%{public}s hostFrame=%{public}s panelFrame=%{public}s "
      "screenFrame=%{public}s",
      reason, InputSurfaceDiagnostics::rectString(host), InputSurfaceDiagnostics::rectString(QRectF(origin, size)),
      InputSurfaceDiagnostics::rectString(screen));
}

// Gives the size before the content has its say; show passes it to the new content, whose
// fitToContent may still change it. Without a usable screen area it falls back to the minimum
// size, and a null host counts as 0 by 0.
QSizeF EasyConnectionTutorialPanelController::resolvedContentSize(const QWindow* host) const {
  const QRectF screen = EasyFloatingPanelWindow::screenArea(host);
  const Logger& log = VelmoraLogger::easyMode();
  if (screen.isEmpty()) {
    log.info("[EasyConnectionTutorialPanelWindow] size resolved branch=no-screen");
    return EasyFloatingPanelPlacement::tutorialMinimumSize;
  }
  const QSizeF hostSize = host ? QSizeF(WindowSystemGeometry::frame(host).size()) : QSizeF(0, 0);
  const QSizeF size = EasyFloatingPanelPlacement::tutorialContentSize(hostSize, screen);
  log.debug(
      "[EasyConnectionTutorialPanelWindow] size resolved hostWidth=%f hostHeight=%f screenWidth=%f screenHeight=%f "
      "width=%f height=%f",
      hostSize.width(), hostSize.height(), screen.width(), screen.height(), size.width(), size.height());
  return size;
}

// Runs while the panel's own Close event is being delivered. All state is cleared before the
// action is called, so an action that calls show finds no panel and makes a new one instead of
// reusing the window that is closing.
void EasyConnectionTutorialPanelController::closedByUser() {
  Action action = std::move(closeAction_);
  // A moved-from std::function has no guaranteed content, so it is emptied explicitly to make sure
  // the action cannot run twice.
  closeAction_ = nullptr;
  QWidget* closing = panel_;
  panel_.clear();
  const std::optional<EasyConnectionTutorialStage> previous = currentStage_;
  currentStage_.reset();
  // The old window lives on until the event loop deletes it. Without the filter its remaining
  // events no longer reach this controller.
  closing->removeEventFilter(this);
  // Deleting at once would destroy the window in the middle of handling its own event.
  closing->deleteLater();
  VelmoraLogger::easyMode().info("[EasyConnectionTutorialPanelWindow] closed previousStage=%{public}s",
                                 toString(previous));
  // Comes last, when the members already describe a controller without a panel.
  if (action) action();
}

// Serves two sources: the panel, for closing by the user and for a changed frame, and the host
// window, for moves, resizes and closing. Events from anything else pass straight through.
bool EasyConnectionTutorialPanelController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == panel_) {
    // Spontaneous events come from the window system, such as a click on the close button. A close
    // made by the program is not spontaneous and so does not run the user's close action.
    if (event->type() == QEvent::Close && event->spontaneous()) {
      closedByUser();
    } else if (event->type() == QEvent::Move && hostWindow_ && panel_->isVisible() &&
               panel_->frameGeometry().size() != lastFrameSize_) {
      // The window manager framed the panel: place the whole frame again.
      position("panel-framed");
    }
  } else if (watched == observing_ && watched == hostWindow_) {
    switch (event->type()) {
      case QEvent::Move: positionVisiblePanel("host-window-moved"); break;
      case QEvent::Resize: positionVisiblePanel("host-window-resized"); break;
      case QEvent::Close:
        hide("host-window-will-close");
        removeHostWindowObservers("host-window-will-close");
        // Forgetting the host lets the same window be attached again later. If it were kept,
        // attachHostWindow would take the same-window path and never put the filter back. Until a
        // new attachment, show is skipped.
        hostWindow_.clear();
        break;
      default: break;
    }
  }
  // The base class returns false, so the watched windows still handle every event themselves, the
  // closes included.
  return QObject::eventFilter(watched, event);
}

}  // namespace velmora
