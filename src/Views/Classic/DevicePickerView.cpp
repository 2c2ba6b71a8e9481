/*
 * Lets the user start, follow, cancel and retry a USB connection, beside a fixed checklist of
 * manual preparations. The frame is built once in the constructor; after that reevaluate() swaps
 * the body of the connection card. Its inputs are the onboarding step in the settings,
 * isAutoLaunching_ and the manager's phase, and whatever changes one of them must lead to
 * reevaluate(). Button handlers set the flag and redraw first, then pass a request to the owner
 * through onConnect_, which is expected to do the connecting. Progress comes back through the
 * manager's phaseChanged signal.
 */
#include "Views/Classic/DevicePickerView.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "App/AppSettings.h"
#include "Device/DeviceManager.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Classic/AutoLaunchProgressView.h"
#include "Views/Classic/OnboardingWelcomeView.h"
#include "Views/Classic/USBLaunchFailureView.h"
#include "Views/Controls/VelmoraMirrorLogo.h"
#include "Views/Controls/VelmoraPrimaryButton.h"
#include "Views/Controls/VelmoraSymbolTile.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraSymbols.h"

namespace velmora {

namespace {

// Replaces the alpha of the text colour outright, so the opacity given is the final one.
QColor primary(const QWidget* w, double opacity) {
  QColor c = w->palette().color(QPalette::WindowText);
  c.setAlphaF(opacity);
  return c;
}

// A rounded rectangle of radius 8 with a hairline edge, filled as asked.
class Panel : public QWidget {
 public:
  // Takes a function instead of a colour and calls it on each paint, so the fill follows palette
  // changes. The function must not be empty.
  Panel(std::function<QColor(const QWidget*)> fill, QWidget* parent) : QWidget(parent), fill_(std::move(fill)) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The one-point stroke is centred on the path; insetting by half a point keeps its outer half
    // inside the widget, where it would otherwise be clipped.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.fillPath(path, fill_(this));
    p.setPen(QPen(primary(this, 0.10), 1));
    p.drawPath(path);
  }

 private:
  std::function<QColor(const QWidget*)> fill_;
};

QLabel* text(const QString& content, double pointScale, bool bold, bool secondary, QWidget* parent) {
  auto* label = new QLabel(content, parent);
  QFont font = label->font();
  // Sizes are relative to the default label font: at 13 points, a scale of 0.85 gives 11.05.
  font.setPointSizeF(font.pointSizeF() * pointScale);
  font.setBold(bold);
  label->setFont(font);
  label->setWordWrap(true);
  if (secondary) {
    QPalette palette = label->palette();
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(0.6);
    palette.setColor(QPalette::WindowText, c);
    label->setPalette(palette);
  }
  return label;
}

const auto& easyLog() { return VelmoraLogger::easyMode(); }

}  // namespace

// The order of construction matters. column_ must exist before the header, setup panel and
// sections are made, as they use it as parent. applyLayout() needs both layouts and setupPanel_,
// and reevaluate() needs primaryTitle_ and primaryBody_, so these two calls come last.
DevicePickerView::DevicePickerView(DeviceManager& deviceManager, std::function<void()> returnHome,
                                   std::function<void(const ConnectionState&)> onConnect, QWidget* parent)
    : QWidget(parent),
      deviceManager_(deviceManager),
      returnHome_(std::move(returnHome)),
      onConnect_(std::move(onConnect)),
      settings_(std::make_unique<AppSettings>()) {
  setObjectName("usb-connection-screen");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  // The page takes the width of the viewport, so with the horizontal bar off, long texts wrap
  // instead of running out of reach.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll);

  auto* page = new QWidget(scroll);
  auto* centring = new QHBoxLayout(page);
  centring->setContentsMargins(0, 0, 0, 0);
  column_ = new QWidget(page);
  // The column takes all the width up to 1040; beyond that the two stretches share the rest. A
  // 1200-point page leaves 160, so 80 on each side.
  column_->setMaximumWidth(1040);
  centring->addStretch(0);
  centring->addWidget(column_, 1);
  centring->addStretch(0);
  scroll->setWidget(page);

  columnLayout_ = new QVBoxLayout(column_);
  columnLayout_->setSpacing(18);
  columnLayout_->addWidget(makeHeader());
  // The direction here is just a starting value; applyLayout() sets it from the width.
  bodyLayout_ = new QBoxLayout(QBoxLayout::LeftToRight);
  bodyLayout_->setAlignment(Qt::AlignTop);
  columnLayout_->addLayout(bodyLayout_);
  columnLayout_->addStretch(1);

  setupPanel_ = makeSetupPanel();
  bodyLayout_->addWidget(setupPanel_, 0, Qt::AlignTop);

  auto* content = new QWidget(column_);
  auto* contentLayout = new QVBoxLayout(content);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->setSpacing(14);
  auto* primaryContent = new QWidget(content);
  primaryBody_ = new QVBoxLayout(primaryContent);
  primaryBody_->setContentsMargins(0, 0, 0, 0);
  // makeSection() sets primaryTitle_ to the new heading label, which stays empty until
  // reevaluate() gives it a text.
  contentLayout->addWidget(makeSection("iphone", primaryTitle_, primaryContent));
  QLabel* wirelessTitle = nullptr;
  auto* wireless = text("Use AirPlay for wireless mirroring. Keep USB connected whenever device control is enabled.",
                        0.85, false, true, content);
  VelmoraAccessibility::set(wireless, "wireless-display-security-info", wireless->text());
  contentLayout->addWidget(makeSection("airplayvideo", wirelessTitle, wireless));
  wirelessTitle->setText("Wireless display");
  contentLayout->addStretch(1);
  bodyLayout_->addWidget(content, 1, Qt::AlignTop);

  // The screen observes the device manager only; the launch phase reaches
  // it through the manager's auto-launch manager.
  connect(&deviceManager_.autoLauncher(), &AutoLaunchManager::phaseChanged, this, &DevicePickerView::phaseChanged);
  // Completes the path from setOnboardingStep(): that method only writes the setting, and the card
  // moves on when the change is reported here. Other keys are ignored.
  connect(settings_.get(), &AppSettings::changed, this, [this](const QString& key) {
    if (key != "onboardingStep") return;
    if (onboardingStep() == 1)
      easyLog().info(
          "[DevicePickerView] onboarding advanced to setup-ready; skipped automatic Xcode/WDA prerequisite checks "
          "branch=manual-only");
    reevaluate();
  });
  applyLayout();
  reevaluate();
}

DevicePickerView::~DevicePickerView() = default;

int DevicePickerView::onboardingStep() const { return settings_->onboardingStep(); }

void DevicePickerView::setOnboardingStep(int value) { settings_->setOnboardingStep(value); }

// Matches by case-sensitive substring, so a rule fires wherever its phrase occurs in a longer
// message. "No signing certificate found" matches the third rule and yields "Open Developer
// Settings" with the accounts page.
std::optional<DevicePickerView::ErrorFix> DevicePickerView::errorFixAction(const std::string& message) {
  struct Rule {
    const char* contains;
    const char* label;
    QUrl target;
  };
  static const QUrl accounts("xcode://preferences/accounts"), preferences("xcode://preferences");
  static const QUrl keychain = QUrl::fromLocalFile("/System/Applications/Utilities/Keychain Access.app");
  static const Rule rules[] = {
      {"No Apple ID account", "Open Developer Settings", accounts},
      {"No provisioning profile", "Open Developer Settings", accounts},
      {"No signing certificate", "Open Developer Settings", accounts},
      {"keychain is locked", "Open Secure Storage", keychain},
      {"Keychain unlock", "Open Secure Storage", keychain},
      {"iOS platform not installed", "Open Developer Settings", preferences},
  };
  // The table order decides when a message contains several phrases.
  for (const auto& rule : rules) {
    if (message.find(rule.contains) == std::string::npos) continue;
    // The action captures its own copy of the target, so it can be stored and run long after this
    // call returns.
    const QUrl target = rule.target;
    return ErrorFix{rule.label, target, [target] {
                      if (target.isValid()) QDesktopServices::openUrl(target);
                    }};
  }
  return std::nullopt;
}

// A running launch outranks a failed phase, so a retry shows progress even if the old failure is
// still set. With step 1, (true, true) gives progress and (false, true) gives error; step 0 gives
// welcome whatever the other two are.
DevicePickerView::Body DevicePickerView::body(int onboardingStep, bool isAutoLaunching, bool phaseFailed) {
  if (onboardingStep == 0) return Body::welcome;
  if (isAutoLaunching) return Body::progress;
  if (phaseFailed) return Body::error;
  return Body::connect;
}

QWidget* DevicePickerView::makeHeader() {
  auto* header = new QWidget(column_);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(14);
  row->addWidget(new VelmoraSymbolTile("cable.connector", 42, 20, VelmoraSymbolTile::Style::accent, header));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  texts->addWidget(text("USB Control", 1.6, true, false, header));
  texts->addWidget(text("Use USB for secure device control; AirPlay remains available for wireless mirroring.", 1.0,
                        false, true, header));
  row->addLayout(texts, 1);
  row->addSpacing(12);
  // The button exists only if the owner supplied a way back, so a screen without a home shows
  // none.
  if (returnHome_) {
    auto* home = new QPushButton("Home", header);
    home->setIcon(
        QIcon(VelmoraSymbols::pixmap("house.fill", 14, palette().color(QPalette::ButtonText), devicePixelRatioF())));
    home->setFlat(true);
    home->setCursor(Qt::PointingHandCursor);
    home->setStyleSheet("QPushButton { padding: 8px 12px; font-weight: 600; }");
    VelmoraAccessibility::set(home, "usb-home-button", "Home", {}, "Back to Home");
    connect(home, &QPushButton::clicked, this, [this] {
      VelmoraLogger::ui().info("[DevicePickerView] Home selected from USB header");
      if (returnHome_) returnHome_();
    });
    row->addWidget(home, 0, Qt::AlignVCenter);
  }
  return header;
}

// Purely instructions: nothing here tests whether a step has been done. The panel has no width of
// its own, as applyLayout() sets it.
QWidget* DevicePickerView::makeSetupPanel() {
  auto* panel = new Panel([](const QWidget* w) { return primary(w, 0.045); }, column_);
  panel->setObjectName("usb-setup-panel");
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(12);
  auto* top = new QHBoxLayout;
  top->setSpacing(10);
  auto* logo = new VelmoraMirrorLogo(42, panel);
  top->addWidget(logo);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(text("Before connecting", 1.1, true, false, panel));
  titles->addWidget(text("Complete these steps manually", 0.85, false, true, panel));
  top->addLayout(titles, 1);
  column->addLayout(top);
  auto* rows = new QVBoxLayout;
  rows->setSpacing(9);
  const std::pair<const char*, const char*> checklist[] = {
      {"hammer", "Install the required Apple components"},
      {"person.crop.circle", "Sign in to your Apple account when prompted"},
      {"cable.connector", "Connect iPhone by USB and trust this computer"}};
  for (const auto& [symbol, title] : checklist) {
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    auto* icon = new QLabel(panel);
    icon->setFixedWidth(16);
    icon->setPixmap(VelmoraSymbols::pixmap(symbol, 12, primary(panel, 0.6), devicePixelRatioF()));
    // The icon repeats what the text beside it says, so it is hidden from assistive technology.
    VelmoraAccessibility::hide(icon);
    line->addWidget(icon);
    line->addWidget(text(title, 1.0, false, true, panel), 1);
    rows->addLayout(line);
  }
  column->addLayout(rows);
  column->addStretch(1);
  return panel;
}

// Builds a card of icon, heading and content. The heading is returned through title, replacing
// whatever pointer the caller passed, so that the caller can set its text afterwards.
QWidget* DevicePickerView::makeSection(const char* icon, QLabel*& title, QWidget* content) {
  auto* section = new Panel(
      [](const QWidget* w) {
        // The product is an alpha of 0.054, a faint tint of the text colour.
        QColor c = primary(w, 0.3 * 0.18);  // the quaternary style at 30 %
        return c;
      },
      column_);
  auto* row = new QHBoxLayout(section);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(14);
  row->addWidget(new VelmoraSymbolTile(icon, 36, 18, VelmoraSymbolTile::Style::muted, section), 0, Qt::AlignVCenter);
  auto* column = new QVBoxLayout;
  column->setSpacing(10);
  title = text({}, 1.1, true, false, section);
  column->addWidget(title);
  // The content arrives with a different parent; from here on the section owns it.
  content->setParent(section);
  column->addWidget(content);
  row->addLayout(column, 1);
  return section;
}

// Brings the card in line with the current state. It may be called at any time and as often as
// needed, since it does nothing to the body when the result would be the same.
void DevicePickerView::reevaluate() {
  primaryTitle_->setText(onboardingStep() == 0 ? "First setup" : "Connect by USB");
  const auto& phase = deviceManager_.autoLauncher().phase();
  const bool failed = phase.kind == AutoLaunchManager::LaunchPhase::Kind::failed;
  const Body next = body(onboardingStep(), isAutoLaunching_, failed);
  // Keeping the existing body matters for progress: moving from startingTunnel to buildingWDA
  // gives progress both times, and a new view would restart its clock at zero. An error is rebuilt
  // only when its message differs. The null check lets the first call through, as body_ already
  // starts as connect.
  if (primaryContent_ && next == body_ && (next != Body::error || shownFailure_ == phase.failure)) return;
  body_ = next;
  shownFailure_ = failed ? phase.failure : std::string();
  // The call often comes from a button inside the old body, so deleting it at once would destroy
  // an object whose handler is still running. deleteLater() waits for the event loop, and hide()
  // keeps the old and new bodies from showing together until then.
  if (primaryContent_) {
    primaryContent_->hide();
    primaryContent_->deleteLater();
  }
  QWidget* content = nullptr;
  switch (next) {
    case Body::welcome:
      content = new OnboardingWelcomeView([this] {
        easyLog().info(
            "[DevicePickerView] onboarding welcome completed; Xcode/WDA prerequisite checks remain manual-only");
        setOnboardingStep(1);
      });
      break;
    case Body::progress:
      // The launch is stopped before the flag is cleared, so a non-failed phase reported during
      // stopAll() still leaves the checklist in place. The flag has no signal of its own, hence
      // the explicit reevaluate().
      content = new AutoLaunchProgressView(deviceManager_.autoLauncher(), [this] {
        deviceManager_.autoLauncher().stopAll();
        isAutoLaunching_ = false;
        reevaluate();
      });
      break;
    case Body::error: {
      auto* block = new USBLaunchFailureView;
      const auto fix = errorFixAction(phase.failure);
      block->setFailure(QString::fromStdString(phase.failure), fix ? std::optional<QString>(fix->label) : std::nullopt);
      // The action is copied into the handler because fix ends with this block. Using the view as
      // context drops the connection when the view goes.
      if (fix) connect(block, &USBLaunchFailureView::fixPressed, block, [action = fix->action] { action(); });
      connect(block, &USBLaunchFailureView::retryPressed, this, &DevicePickerView::retrySelected);
      content = block;
      break;
    }
    case Body::connect:
      content = new VelmoraPrimaryButton("Connect iPhone", [this] { connectSelected(); });
      VelmoraAccessibility::set(content, "usb-connect-iphone", "Connect iPhone");
      break;
  }
  // primaryContent_ is a QPointer and turns null if the widget is deleted elsewhere. The new body
  // was created without a parent; adding it to the layout gives it one, which then owns it.
  primaryContent_ = content;
  primaryBody_->addWidget(content);
}

// Reaching ready ends onboarding by moving step 0 or 1 to 2; higher values stay as they are. Ready
// leaves isAutoLaunching_ set, so the checklist remains and can show "Connected!". A failure
// clears the flag before reevaluate(), because body() would otherwise keep choosing progress.
void DevicePickerView::phaseChanged() {
  const auto kind = deviceManager_.autoLauncher().phase().kind;
  if (kind == AutoLaunchManager::LaunchPhase::Kind::ready && onboardingStep() <= 1) setOnboardingStep(2);
  if (kind == AutoLaunchManager::LaunchPhase::Kind::failed) isAutoLaunching_ = false;
  reevaluate();
}

// The flag is set and the checklist shown before the owner is called. If the launch fails within
// onConnect_ itself, phaseChanged() clears the flag and the error stays; setting the flag
// afterwards would overwrite that.
void DevicePickerView::connectSelected() {
  easyLog().info("[DevicePickerView] connect selected; starting explicit USB connection");
  isAutoLaunching_ = true;
  reevaluate();
  if (onConnect_) onConnect_(usbRequest());
}

void DevicePickerView::retrySelected() {
  easyLog().info("[DevicePickerView] retry selected; starting explicit USB connection after previous failure");
  isAutoLaunching_ = true;
  using Phase = AutoLaunchManager::LaunchPhase;
  // Clears the old failure, which would otherwise start the new checklist at step -1 with all rows
  // pending. The flag is already set, so a phaseChanged() triggered here picks progress and not
  // the Connect button.
  deviceManager_.autoLauncher().setPhase(Phase::of(Phase::Kind::idle));
  reevaluate();
  if (onConnect_) onConnect_(usbRequest());
}

void DevicePickerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A widget can be shown many times, for instance after being hidden; the scan and the log entry
  // belong to the first time.
  if (appeared_) return;
  appeared_ = true;
  easyLog().info("[DevicePickerView] appeared onboardingStep=%ld automaticPrerequisiteChecks=off branch=manual-only",
                 static_cast<long>(onboardingStep()));
  // Not tied to the screen: the manager finishes it after the screen is gone.
  deviceManager_.scanForDevices();
}

void DevicePickerView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  applyLayout();
}

// Chooses between stacked and side by side from the width of the whole screen, not of the column.
// The comparison is strict: 759 is compact, 760 is not. It runs on each resize, so it must set
// every property that differs between the modes, in both directions.
void DevicePickerView::applyLayout() {
  const bool compact = width() < compactBelowWidth;
  compact_ = compact;
  const int side = compact ? 16 : 24;
  columnLayout_->setContentsMargins(side, 18, side, 24);
  bodyLayout_->setDirection(compact ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  bodyLayout_->setSpacing(compact ? 14 : 18);
  if (compact) {
    // setFixedWidth() pins both the minimum and the maximum to 248, so returning to the stacked
    // layout has to release both. QWIDGETSIZE_MAX is Qt's value for no limit.
    setupPanel_->setMinimumWidth(0);
    setupPanel_->setMaximumWidth(QWIDGETSIZE_MAX);
  } else {
    setupPanel_->setFixedWidth(setupPanelWidth);
  }
  // Side by side, top alignment keeps the panel at its natural height instead of stretching it to
  // match the cards. Stacked, no alignment lets it fill its cell.
  bodyLayout_->setAlignment(setupPanel_, compact ? Qt::Alignment() : Qt::AlignTop);
}

}  // namespace velmora
