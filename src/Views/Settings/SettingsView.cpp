/*
 * Builds the settings page: a sidebar or a compact picker chooses the panel, and a scrolled form
 * shows its controls. A new panel throws the form away and builds another, while a new width only
 * swaps the bars, header and margins. Controls write to settings_, and its changed and storeFailed
 * signals run refreshers_, the closures that copy current values back into the controls. Passcode
 * work runs on another thread through offMain and returns by MainQueue, with presenceGeneration_
 * marking outdated answers.
 */
#include "Views/Settings/SettingsView.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShowEvent>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

#include "App/PasscodeManager.h"
#include "App/SoftwareUpdateController.h"
#include "Platform/Core/DetachedThread.h"
#include "Platform/Core/MissingServiceText.h"
#include "Platform/Queues/MainQueue.h"
#include "Shared/EasyAirPlayQuality.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Controls/VelmoraDivider.h"
#include "Views/Controls/VelmoraSegmentedPicker.h"
#include "Views/Settings/EasyToolbarOrderSettingsView.h"
#include "Views/Settings/SettingsBarMaterial.h"
#include "Views/Settings/SettingsChangeObservers.h"
#include "Views/Settings/SettingsCompactPanelPicker.h"
#include "Views/Settings/SettingsDetailHeader.h"
#include "Views/Settings/SettingsFullWidthToggleStyle.h"
#include "Views/Settings/SettingsLayout.h"
#include "Views/Settings/SettingsResponsivePair.h"
#include "Views/Settings/SettingsShortcutRow.h"
#include "Views/Settings/SettingsSidebar.h"
#include "Views/Settings/SettingsStoreNotice.h"
#include "Views/Settings/SettingsWindowConfigurator.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

namespace {

class BarArea : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    SettingsBarMaterial::paint(painter, rect(), palette());
  }
};

// A grouped form's card: its rows on a rounded panel.
class SectionCard : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Half a point inside the edge, so the 1-wide stroke centred on the path covers 0 to 1 and is
    // not clipped.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    // The window colour's lightness, 0 to 255, chooses the fill: 240 gives solid white, while 40
    // gives white at alpha 14, a faint lift over a dark background.
    const bool light = palette().color(QPalette::Window).lightness() > 128;
    QColor fill = light ? QColor(255, 255, 255) : QColor(255, 255, 255, 14);
    painter.fillPath(path, fill);
    QColor stroke = palette().color(QPalette::WindowText);
    stroke.setAlphaF(0.1f);
    painter.strokePath(path, QPen(stroke, 1));
  }
};


}  // namespace

// The functions are matched to the fields of PasscodeStore by position: load, save, remove,
// serviceMissing. The last two both take nothing and return a bool, so swapping them could still
// compile.
SettingsView::PasscodeStore SettingsView::keychainPasscodeStore() {
  return {[] { return PasscodeManager::load(); }, [](const std::string& p) { return PasscodeManager::save(p); },
          [] { return PasscodeManager::remove(); }, [] { return PasscodeManager::secretServiceMissing(); }};
}

// Delegates with the store backed by PasscodeManager; the other constructor lets the caller supply
// the four functions.
SettingsView::SettingsView(SoftwareUpdater* updater, bool isEmbedded, QWidget* parent)
    : SettingsView(updater, isEmbedded, keychainPasscodeStore(), parent) {}

// The order of building matters: the bars and the detail column have to exist before updateLayout
// touches them, and updateLayout runs before rebuildForm, so it allows for a null form_. updater
// may be null, and functions left empty in store are tested before use.
SettingsView::SettingsView(SoftwareUpdater* updater, bool isEmbedded, PasscodeStore store, QWidget* parent)
    : QWidget(parent), updater_(updater), isEmbedded_(isEmbedded), store_(std::move(store)) {
  setObjectName("settings-page");
  setMinimumSize(390, 520);
  // False without an updater; otherwise the copy starts equal to the updater's choice, so the
  // first handleSettingsAppear sees a change only if there was one.
  automaticallyChecksForUpdates_ = updater_ && updater_->automaticallyChecksForUpdates();
  observers_ = new SettingsChangeObservers(settings_, this);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  compactBar_ = new BarArea(this);
  compactBar_->setObjectName("settings-compact-bar");
  auto* barLayout = new QVBoxLayout(compactBar_);
  barLayout->setContentsMargins(12, 8, 12, 8);
  // Picker and sidebar both report to setSelectedPanel, which in turn tells both, so the hidden
  // one is up to date when a resize brings it into view.
  picker_ = new SettingsCompactPanelPicker(
      selectedPanel_, [this](SettingsPanel p) { setSelectedPanel(p); }, compactBar_);
  barLayout->addWidget(picker_);
  root->addWidget(compactBar_);
  compactDivider_ = divider(this, QFrame::HLine);
  root->addWidget(compactDivider_);

  auto* body = new QHBoxLayout();
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  sidebar_ = new SettingsSidebar(
      selectedPanel_, 8, [this](SettingsPanel p) { setSelectedPanel(p); }, this);
  body->addWidget(sidebar_);
  sidebarDivider_ = divider(this, QFrame::VLine);
  body->addWidget(sidebarDivider_);

  detail_ = new QWidget(this);
  detail_->setObjectName("settings-detail");
  detail_->setAutoFillBackground(true);
  detail_->setBackgroundRole(QPalette::Window);
  auto* column = new QVBoxLayout(detail_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  headerHolder_ = new QWidget(detail_);
  new QVBoxLayout(headerHolder_);
  column->addWidget(headerHolder_);
  // Outside the scroll area, so a failed save stays in view however far the form is scrolled.
  column->addWidget(new SettingsStoreNotice(settings_, "settings-store-notice", detail_));
  scroll_ = new QScrollArea(detail_);
  scroll_->setObjectName("settings-form");
  scroll_->setFrameShape(QFrame::NoFrame);
  // The form follows the viewport's width, which is what sends resize events to the responsive
  // rows. With no horizontal bar, content wider than the viewport could not be reached.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  column->addWidget(scroll_, 1);
  body->addWidget(detail_, 1);
  root->addLayout(body, 1);

  if (!isEmbedded_) {
    auto* configurator = new SettingsWindowConfigurator(this);
    configurator->setOnChromeTopInsetChange([this](double inset, const QString& reason) {
      windowChromeTopInset_ = inset;
      VelmoraLogger::ui().info("[SettingsView] widget inset applied reason=%{public}s chromeTopInset=%f",
                               reason.toStdString(), inset);
    });
  }

  // The argument is ignored: whichever setting changed, the whole form is read again, so controls
  // need no refresh of their own after a write.
  connect(&settings_, &AppSettings::changed, this, [this](const QString&) { refreshControls(); });
  // A change that was not stored: every control shows the stored value again.
  connect(&settings_, &AppSettings::storeFailed, this, [this](const QString&, const QString&) { refreshControls(); });
  // A first guess from the width before any layout; resizeEvent and the first showEvent measure
  // again.
  compact_ = SettingsLayout::isCompact(width());
  updateLayout(false);
  rebuildForm();
}

SettingsView::~SettingsView() = default;

// Both choosers come through here. The sidebar calls it from inside its own click handler and is
// called back below; the early return ends such a loop when the same panel comes round again.
// selectedPanel_ is set before those calls, because rebuildForm reads it and a call back would be
// compared with it.
void SettingsView::setSelectedPanel(SettingsPanel panel) {
  if (panel == selectedPanel_) return;
  const SettingsPanel from = selectedPanel_;
  selectedPanel_ = panel;
  VelmoraLogger::ui().info("[Settings] selectedPanel changed from=%{public}s to=%{public}s", toString(from),
                           toString(panel));
  sidebar_->setSelectedPanel(panel);
  picker_->setSelectedPanel(panel);
  // The header is updated in place; only a change between compact and regular builds a new one.
  if (header_) header_->setPanel(panel);
  rebuildForm();
}

// A spontaneous show, such as a restored window, is ignored. Each other show refreshes the
// updater's switch, logs the settings and looks for a stored passcode, while the layout and form
// are logged on the first one alone.
void SettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;
  const bool first = !appeared_;
  appeared_ = true;
  if (first) {
    compact_ = SettingsLayout::isCompact(width());
    updateLayout(true);
    VelmoraLogger::ui().info("[Settings] responsive layout appeared width=%f compact=%{bool}d", double(width()),
                             compact_);
    logDetailAppeared();
    // The constructor built the form while appeared_ was false, so rebuildForm did not log it;
    // later forms log themselves.
    logContentAppeared();
  }
  handleSettingsAppear();
  checkPasscodePresence();
}

// Acts only when the width crosses the compact limit, so dragging the window's edge does not
// rebuild the header at each step. Before the first show compact_ is still tracked, but nothing is
// logged.
void SettingsView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool compact = SettingsLayout::isCompact(event->size().width());
  if (compact == compact_) return;
  compact_ = compact;
  updateLayout(false);
  if (!appeared_) return;
  VelmoraLogger::ui().info("[Settings] responsive layout changed width=%f compact=%{bool}d",
                           double(event->size().width()), compact_);
  logDetailAppeared();
}

// Applies compact_, which the caller must have set first: it shows either the bar with its divider
// or the sidebar with its divider, and sets the header and margins to match.
void SettingsView::updateLayout(bool appearing) {
  (void)appearing;
  compactBar_->setVisible(compact_);
  compactDivider_->setVisible(compact_);
  sidebar_->setVisible(!compact_);
  sidebarDivider_->setVisible(!compact_);
  // A header is made when none exists or its form no longer matches compact_. It takes
  // selectedPanel_ at that moment, so it needs no setPanel call afterwards.
  if (!header_ || header_->isCompact() != compact_) {
    if (header_) {
      headerHolder_->layout()->removeWidget(header_);
      delete header_;
    }
    header_ = new SettingsDetailHeader(selectedPanel_, compact_, headerHolder_);
    headerHolder_->layout()->addWidget(header_);
  }
  if (compact_) headerHolder_->layout()->setContentsMargins(18, 12, 18, 12);
  else headerHolder_->layout()->setContentsMargins(32, 28, 32, 12);
  // These margins are repeated in rebuildForm, which sets them on a new form; the two places must
  // agree, or the form would shift at the next width change.
  if (form_) form_->setContentsMargins(compact_ ? 8 : 16, 0, compact_ ? 8 : 16, 16);
}

void SettingsView::logDetailAppeared() {
  if (compact_)
    VelmoraLogger::ui().info("[SettingsDetail] appeared layout=compact selected=%{public}s", toString(selectedPanel_));
  else VelmoraLogger::ui().info("[SettingsDetail] appeared selected=%{public}s", toString(selectedPanel_));
}

// Runs on each show that the window system did not cause. The updater's value is read first, since
// it can have changed while the page was hidden; an unchanged one ends at the first line of
// setAutomaticallyChecksForUpdates.
void SettingsView::handleSettingsAppear() {
  // A refresh that alters the switch runs its change action like a flip.
  if (updater_) setAutomaticallyChecksForUpdates(updater_->automaticallyChecksForUpdates());
  const Logger& ui = VelmoraLogger::ui();
  const Logger& easy = VelmoraLogger::easyMode();
  ui.info("[Settings] appeared layout=responsive selectedPanel=%{public}s", toString(selectedPanel_));
  ui.info("[Settings] alwaysOnTop=%{bool}d", settings_.alwaysOnTop());
  ui.info("[Settings] bluetoothAutoConnect=%{bool}d", settings_.bluetoothAutoConnect());
  easy.info("[Settings] easyToolbarAlwaysVisible=%{bool}d", settings_.easyToolbarAlwaysVisible());
  easy.info("[Settings] easyAirPlayConnectionTutorialHidden=%{bool}d", settings_.easyAirPlayConnectionTutorialHidden());
  // Comes before the quality is read below, so the logged value and display size are those left
  // after sanitizing.
  sanitizeAirPlayQualityPreference("settings appeared");
  easy.info("[Settings] easyMouseClutchMode=%{bool}d easyLiveMouse=%{bool}d easyHideLocalCursor=%{bool}d",
            settings_.easyMouseClutchMode(), settings_.easyLiveMouse(), settings_.easyHideLocalCursor());
  easy.info("[Settings] easyTrackpadSwipeToDragEnabled=%{bool}d mode=%{public}s",
            settings_.easyTrackpadSwipeToDragEnabled(), settings_.easyTrackpadSwipeToDragMode());
  easy.info("[Settings] easyToolbarCommandOrder legacy=%{public}s visible=%{public}s overflow=%{public}s",
            settings_.easyToolbarCommandOrder(), settings_.easyToolbarVisibleCommandOrder(),
            settings_.easyToolbarOverflowCommandOrder());
  easy.info("[Settings] easyToolbarStyle=%{public}s", settings_.easyToolbarStyle());
  easy.info("[Settings] easyFloatingToolbarAnchor=%{public}s allowsDragging=%{bool}d",
            settings_.easyFloatingToolbarAnchor(), settings_.easyFloatingToolbarAllowsDragging());
  easy.info("[Settings] easyToolbarVisibleCommandLimit=%ld backgroundStyle=%{public}s",
            settings_.easyToolbarVisibleCommandLimit(), settings_.easyToolbarBackgroundStyle());
  easy.info("[Settings] appAppearanceMode=%{public}s", settings_.appAppearanceMode());
  const std::string quality = settings_.easyAirPlayQuality();
  const auto size = EasyAirPlayQuality::displaySize(quality);
  easy.info("[Settings] easyAirPlayQuality=%{public}s display=%ldx%ld", quality, size.width, size.height);
}

// A stored value among allowedValues is left alone, and anything else is replaced by the choice's
// default and logged. Without this the quality pop-up would show no selection, as its findData
// would return -1.
void SettingsView::sanitizeAirPlayQualityPreference(const std::string& source) {
  const std::string stored = settings_.easyAirPlayQuality();
  const auto& choice = AppSettings::EasyAirPlayQualityChoice();
  if (std::find(choice.allowedValues.begin(), choice.allowedValues.end(), stored) != choice.allowedValues.end()) return;
  VelmoraLogger::easyMode().info(
      "[Settings] Easy AirPlay quality sanitized source=%{public}s requested=%{public}s applied=%{public}s", source,
      stored, choice.defaultValue);
  settings_.setEasyAirPlayQuality(choice.defaultValue);
}

// ---- Form ----

void SettingsView::rebuildForm() {
  // Emptied before anything else: the old refreshers hold raw pointers to controls of the form
  // that is about to go, and the sections below append their own.
  refreshers_.clear();
  auto* form = new QWidget();
  form->setObjectName("settings-form-content");
  auto* column = new QVBoxLayout(form);
  column->setSpacing(18);
  form->setContentsMargins(compact_ ? 8 : 16, 0, compact_ ? 8 : 16, 16);
  column->setContentsMargins(0, 4, 0, 0);
  switch (selectedPanel_) {
    case SettingsPanel::connection: connectionSection(column); break;
    case SettingsPanel::keyboardMouse:
      easyInputSection(column);
      scrollInputSection(column);
      shortcutsSection(column);
      break;
    case SettingsPanel::experiments: experimentsSection(column); break;
    case SettingsPanel::general: generalSection(column); break;
    case SettingsPanel::videoMirroring: easyVideoSection(column); break;
    case SettingsPanel::toolbar: easyToolbarSection(column); break;
    case SettingsPanel::updates:
      updatesSection(column);
      aboutSection(column);
      break;
  }
  column->addStretch(1);
  // takeWidget has to come before setWidget, which would delete the old form at once. Taken out
  // here, it goes through deleteLater, so a control still inside its own signal is not destroyed
  // under it. On the first build it is null.
  QWidget* previous = scroll_->takeWidget();
  scroll_->setWidget(form);
  form_ = form;
  if (previous) previous->deleteLater();
  refreshControls();
  if (appeared_) logContentAppeared();
}

void SettingsView::logContentAppeared() {
  const Logger& ui = VelmoraLogger::ui();
  switch (selectedPanel_) {
    case SettingsPanel::general:
      ui.info("[SettingsDetail] content branch=general alwaysOnTop=%{bool}d easyToolbarAlwaysVisible=%{bool}d "
              "airPlayTutorialHidden=%{bool}d",
              settings_.alwaysOnTop(), settings_.easyToolbarAlwaysVisible(),
              settings_.easyAirPlayConnectionTutorialHidden());
      ui.info("[SettingsGeneral] window section visible alwaysOnTop=%{bool}d easyToolbarAlwaysVisible=%{bool}d",
              settings_.alwaysOnTop(), settings_.easyToolbarAlwaysVisible());
      ui.info("[SettingsTutorials] section visible airPlayTutorialHidden=%{bool}d",
              settings_.easyAirPlayConnectionTutorialHidden());
      break;
    case SettingsPanel::connection:
      ui.info("[SettingsDetail] content branch=connection");
      ui.info("[SettingsConnection] section visible scope=general");
      break;
    case SettingsPanel::experiments:
      ui.info("[SettingsDetail] content branch=experiments trackpadSwipeToDrag=%{bool}d mode=%{public}s",
              settings_.easyTrackpadSwipeToDragEnabled(), settings_.easyTrackpadSwipeToDragMode());
      VelmoraLogger::easyMode().info(
          "[SettingsExperiments] section visible trackpadSwipeToDrag=%{bool}d mode=%{public}s",
          settings_.easyTrackpadSwipeToDragEnabled(), settings_.easyTrackpadSwipeToDragMode());
      break;
    default: ui.info("[SettingsDetail] content branch=%{public}s", toString(selectedPanel_)); break;
  }
}

// Called after a stored or refused change, for a new form, and when the updater's switch or the
// passcode state changes. Closures that set a toggle, slider or spin box block its signals, or the
// refresh would be taken for a user's change.
void SettingsView::refreshControls() {
  for (const auto& refresh : refreshers_) refresh();
}

// Adds a titled card to the form and gives back two things: the card, to be the parent of the
// controls, and its row layout through rows, which is overwritten. A panel with two sections can
// thus reuse the same variables.
QWidget* SettingsView::section(QVBoxLayout* form, const QString& title, QVBoxLayout*& rows) {
  auto* holder = new QWidget(form->parentWidget());
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* heading = new QLabel(title, holder);
  heading->setTextFormat(Qt::PlainText);
  heading->setFont(textStyleFont(VelmoraTextStyle::headline, QFont::DemiBold, font()));
  heading->setContentsMargins(4, 0, 0, 0);
  column->addWidget(heading);
  auto* card = new SectionCard(holder);
  rows = new QVBoxLayout(card);
  rows->setContentsMargins(14, 10, 14, 12);
  rows->setSpacing(6);
  column->addWidget(card);
  form->addWidget(holder);
  return card;
}

// Ties a switch to a value in both directions: toggled calls write, and a refresher calls read. A
// flip that cannot be stored therefore falls back, since storeFailed refreshes the controls and
// read returns the old value.
QWidget* SettingsView::toggle(QWidget* parent, const QString& title, const QString& identifier,
                              std::function<bool()> read, std::function<void(bool)> write) {
  auto* row = new SettingsFullWidthToggleStyle(title, identifier, parent);
  connect(row, &QCheckBox::toggled, this, [write](bool on) { write(on); });
  refreshers_.push_back([row, read] {
    // Without the blocker setChecked would emit toggled and write the value that was just read.
    const QSignalBlocker blocker(row);
    row->setChecked(read());
  });
  return row;
}

QLabel* SettingsView::helpText(QWidget* parent, const QString& content) {
  auto* label = new QLabel(content, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(textStyleFont(VelmoraTextStyle::caption, font()));
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

void SettingsView::connectionSection(QVBoxLayout* form) {
  QVBoxLayout* rows = nullptr;
  QWidget* card = section(form, "Connection", rows);
  rows->addWidget(toggle(
      card, "Auto-Reconnect", "settings-auto-reconnect", [this] { return settings_.autoReconnect(); },
      [this](bool on) { settings_.setAutoReconnect(on); }));
  rows->addWidget(toggle(
      card, "Bluetooth Auto-Connect", "settings-bluetooth-auto-connect",
      [this] { return settings_.bluetoothAutoConnect(); }, [this](bool on) { settings_.setBluetoothAutoConnect(on); }));
  rows->addWidget(helpText(card, "After AirPlay or Bluetooth starts, connect Bluetooth input to the saved app-paired "
                                 "device automatically."));
  rows->addWidget(toggle(
      card, "Auto-Unlock on Connect", "settings-auto-unlock", [this] { return settings_.autoUnlock(); },
      [this](bool on) { settings_.setAutoUnlock(on); }));
  QWidget* passcode = passcodeControls(card);
  rows->addWidget(passcode);
  // The passcode group is built even while auto-unlock is off and only hidden, so flipping the
  // switch brings it up through the refresh without a new form.
  refreshers_.push_back([this, passcode] { passcode->setVisible(settings_.autoUnlock()); });
}

// The state behind these controls lives in the view: passcodeInput_, passcodeSaved_,
// passcodeSaveError_ and passcodeOperationInFlight_. The refresher below copies it into them, so a
// rebuilt form, or a result that arrives after the panel was changed, still shows the current
// state.
QWidget* SettingsView::passcodeControls(QWidget* parent) {
  auto* group = new QWidget(parent);
  group->setObjectName("settings-passcode-controls");
  auto* column = new QVBoxLayout(group);
  column->setContentsMargins(0, 4, 0, 0);
  column->setSpacing(6);
  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  auto* field = new QLineEdit(group);
  VelmoraAccessibility::set(field, "settings-device-passcode", "Device Passcode");
  field->setPlaceholderText("Device Passcode");
  // Masked, and neither copied nor dragged out.
  field->setEchoMode(QLineEdit::Password);
  field->setDragEnabled(false);
  field->setContextMenuPolicy(Qt::NoContextMenu);
  field->setMinimumWidth(120);
  field->setMaximumWidth(180);
  // Brings back what was typed before the form was rebuilt. It is set before textChanged is
  // connected, so it does not run the handler.
  field->setText(passcodeInput_);
  auto* save = new QPushButton("Save", group);
  VelmoraAccessibility::set(save, "settings-save-passcode", "Save");
  save->setAutoDefault(false);
  auto* clear = new QPushButton("Clear", group);
  VelmoraAccessibility::set(clear, "settings-clear-passcode", "Clear");
  clear->setAutoDefault(false);
  row->addWidget(field);
  row->addWidget(save);
  row->addWidget(clear);
  row->addStretch(1);
  column->addLayout(row);
  auto* status = new QLabel(group);
  status->setObjectName("settings-passcode-status");
  status->setFont(textStyleFont(VelmoraTextStyle::caption, font()));
  column->addWidget(status);
  auto* error = new QLabel(group);
  error->setObjectName("settings-passcode-error");
  error->setTextFormat(Qt::PlainText);
  error->setWordWrap(true);
  error->setFont(textStyleFont(VelmoraTextStyle::body, font()));
  error->setStyleSheet("color: #e5484d;");
  column->addWidget(error);

  connect(field, &QLineEdit::textChanged, this, [this, save](const QString& text) {
    passcodeInput_ = text;
    save->setEnabled(!passcodeInput_.isEmpty() && !passcodeOperationInFlight_);
  });
  connect(save, &QPushButton::clicked, this, [this] { savePasscode(); });
  connect(clear, &QPushButton::clicked, this, [this] { clearPasscode(); });
  QPointer<QLineEdit> fieldRef(field);
  refreshers_.push_back([this, fieldRef, save, clear, status, error] {
    // Written only when it differs, because setText moves the cursor to the end and drops the undo
    // history. After a successful save passcodeInput_ is empty, and this is what empties the
    // field.
    if (fieldRef && fieldRef->text() != passcodeInput_) {
      const QSignalBlocker blocker(fieldRef.data());
      fieldRef->setText(passcodeInput_);
    }
    // Same rule as in the textChanged handler, needed here too because the blocker above keeps
    // that handler from running and the in-flight flag changes without any typing.
    save->setEnabled(!passcodeInput_.isEmpty() && !passcodeOperationInFlight_);
    clear->setVisible(passcodeSaved_);
    clear->setEnabled(!passcodeOperationInFlight_);
    status->setText(passcodeSaved_ ? "Passcode saved securely" : "No passcode stored");
    QPalette p = status->palette();
    p.setColor(QPalette::WindowText,
               passcodeSaved_ ? QColor(0x30, 0xA4, 0x6C) : palette().color(QPalette::PlaceholderText));
    status->setPalette(p);
    error->setVisible(passcodeSaveError_.has_value());
    error->setText(passcodeSaveError_.value_or(QString()));
  });
  return group;
}

void SettingsView::easyInputSection(QVBoxLayout* form) {
  QVBoxLayout* rows = nullptr;
  QWidget* card = section(form, "Bluetooth Input", rows);
  rows->addWidget(toggle(
      card, "Right-Button Clutch Mode", "settings-right-button-clutch",
      [this] { return settings_.easyMouseClutchMode(); }, [this](bool on) { settings_.setEasyMouseClutchMode(on); }));
  rows->addWidget(helpText(card, "Controls the right-button movement clutch. Live Mouse overrides it for real-time "
                                 "movement while the mirror window is focused."));
  rows->addWidget(toggle(
      card, "Live Mouse", "settings-live-mouse", [this] { return settings_.easyLiveMouse(); },
      [this](bool on) { settings_.setEasyLiveMouse(on); }));
  rows->addWidget(helpText(card, "When enabled, Easy forwards pointer movement in real time while the mirror window "
                                 "is focused."));
  rows->addWidget(toggle(
      card, "Hide Desktop Cursor Over Video", "settings-hide-mac-cursor",
      [this] { return settings_.easyHideLocalCursor(); }, [this](bool on) { settings_.setEasyHideLocalCursor(on); }));
  rows->addWidget(helpText(card, "Hide the local desktop pointer while hovering the Easy mirror surface."));
}

void SettingsView::scrollInputSection(QVBoxLayout* form) {
  QVBoxLayout* rows = nullptr;
  QWidget* card = section(form, "Input", rows);
  auto* label = new QLabel(card);
  label->setObjectName("settings-scroll-sensitivity-label");
  label->setTextFormat(Qt::PlainText);
  label->setFont(textStyleFont(VelmoraTextStyle::body, font()));
  auto* slider = new QSlider(Qt::Horizontal, card);
  VelmoraAccessibility::set(slider, "settings-scroll-sensitivity", "Scroll Sensitivity");
  // Set before valueChanged is connected: a new slider stands at 0, and if the range moved it to
  // the minimum, a connected handler would store that as the user's choice.
  slider->setRange(int(SettingsLayout::scrollSensitivityMinimum), int(SettingsLayout::scrollSensitivityMaximum));
  slider->setSingleStep(1);
  slider->setPageStep(1);
  // valueChanged fires throughout a drag, so each step is stored and the label follows, not only
  // the final position.
  slider->setTracking(true);
  connect(slider, &QSlider::valueChanged, this,
          [this](int value) { settings_.setScrollSensitivity(SettingsLayout::sanitizedScrollSensitivity(value)); });
  // The label is measured at its widest value, so that it does not move the slider as it changes.
  label->setMinimumWidth(QFontMetrics(label->font()).horizontalAdvance("Scroll Sensitivity: 20"));
  rows->addWidget(new SettingsResponsivePair(label, slider, card));
  refreshers_.push_back([this, label, slider] {
    const auto shown = SettingsLayout::scrollSensitivity(settings_.scrollSensitivity());
    const QString number = QString::number(shown.label);
    label->setText("Scroll Sensitivity: " + number);
    slider->setAccessibleDescription(number);
    const QSignalBlocker blocker(slider);
    slider->setValue(shown.slider);
  });
}

void SettingsView::experimentsSection(QVBoxLayout* form) {
  QVBoxLayout* rows = nullptr;
  QWidget* card = section(form, "Input Experiments", rows);
  rows->addWidget(toggle(
      card, "Trackpad Swipe Controls iPhone", "settings-trackpad-swipe-controls",
      [this] { return settings_.easyTrackpadSwipeToDragEnabled(); },
      [this](bool on) { settings_.setEasyTrackpadSwipeToDragEnabled(on); }));
  rows->addWidget(helpText(card, "When enabled, horizontal two-finger trackpad swipes over the Easy video surface are "
                                 "converted into iPhone mouse drags."));
  const auto& modes = AppSettings::EasyTrackpadSwipeToDragModeChoice();
  // Each segment pairs the stored value with the label shown for it; the picker hands the stored
  // value back.
  std::vector<std::pair<std::string, QString>> segments;
  for (const auto& value : modes.allowedValues)
    segments.emplace_back(value, QString::fromStdString(modes.label(value)));
  auto* picker = new VelmoraSegmentedPicker(
      "Swipe Delivery", "settings-swipe-delivery", std::move(segments),
      [this](const std::string& v) { settings_.setEasyTrackpadSwipeToDragMode(v); }, card);
  rows->addWidget(picker);
  rows->addWidget(helpText(card, "Live sends the drag while the trackpad gesture is moving. Delayed waits until the "
                                 "gesture ends, then sends one anchored swipe."));
  rows->addWidget(
      helpText(card, "Bluetooth mouse control and AssistiveTouch must already be configured on the iPhone."));
  // The delivery choice is disabled while swipe control is off. The toggle above needs no link to
  // the picker, because the settings' changed signal runs this closure.
  refreshers_.push_back([this, picker] {
    picker->setValue(settings_.easyTrackpadSwipeToDragMode());
    picker->setEnabled(settings_.easyTrackpadSwipeToDragEnabled());
  });
}

// ---- Toolbar, video, general, updates, shortcuts ----

QWidget* SettingsView::popUpPicker(QWidget* parent, const QString& title, const QString& identifier,
                                   const QString& label, const AppSettings::Choice& choice,
                                   std::function<std::string()> read, std::function<void(const std::string&)> write) {
  auto* caption = new QLabel(title, parent);
  caption->setTextFormat(Qt::PlainText);
  caption->setFont(textStyleFont(VelmoraTextStyle::body, font()));
  auto* box = new QComboBox(parent);
  VelmoraAccessibility::set(box, identifier, label);
  // Qt names a pop-up by its shown value on Linux; the caption labels it.
  caption->setBuddy(box);
  for (const std::string& value : choice.allowedValues)
    box->addItem(QString::fromStdString(choice.label(value)), QString::fromStdString(value));
  // activated is emitted for a user's pick and not for setCurrentIndex, so loading the value does
  // not write it. The stored value travels as item data, apart from the label that is shown.
  connect(box, &QComboBox::activated, this, [box, write](int index) {
    if (index >= 0) write(box->itemData(index).toString().toStdString());
  });
  // A stored value outside the set shows no selection.
  refreshers_.push_back([box, read] {
    const QSignalBlocker blocker(box);
    box->setCurrentIndex(box->findData(QString::fromStdString(read())));
  });
  return new SettingsResponsivePair(caption, box, parent);
}

void SettingsView::pushButton(QWidget* parent, QVBoxLayout* rows, const QString& title, const QString& identifier,
                              std::function<void()> action) {
  auto* button = new QPushButton(title, parent);
  VelmoraAccessibility::set(button, identifier, title);
  button->setAutoDefault(false);
  connect(button, &QPushButton::clicked, this, std::move(action));
  auto* row = new QHBoxLayout();
  row->addWidget(button);
  row->addStretch(1);
  rows->addLayout(row);
}

// The visible limit ties several parts together: the spin box writes it, and one refresher passes
// it to the title, the spin box, the order editor and the help line, so they change as one.
void SettingsView::easyToolbarSection(QVBoxLayout* form) {
  QVBoxLayout* rows = nullptr;
  QWidget* card = section(form, "Easy Toolbar", rows);
  const auto& modes = AppSettings::AppAppearanceModeChoice();
  std::vector<std::pair<std::string, QString>> segments;
  for (const auto& value : modes.allowedValues)
    segments.emplace_back(value, QString::fromStdString(modes.label(value)));
  auto* theme = new VelmoraSegmentedPicker(
      "Theme", "settings-toolbar-theme", std::move(segments),
      [this](const std::string& v) { settings_.setAppAppearanceMode(v); }, card);
  rows->addWidget(theme);
  refreshers_.push_back([this, theme] { theme->setValue(settings_.appAppearanceMode()); });
  rows->addWidget(popUpPicker(
      card, "Toolbar Background", "settings-toolbar-background", "Toolbar Background",
      AppSettings::EasyToolbarBackgroundStyleChoice(), [this] { return settings_.easyToolbarBackgroundStyle(); },
      [this](const std::string& v) { settings_.setEasyToolbarBackgroundStyle(v); }));
  rows->addWidget(popUpPicker(
      card, "Control Bar Position", "settings-control-bar-position", "Control Bar Position",
      AppSettings::EasyFloatingToolbarAnchorChoice(), [this] { return settings_.easyFloatingToolbarAnchor(); },
      [this](const std::string& v) { settings_.setEasyFloatingToolbarAnchor(v); }));
  rows->addWidget(helpText(card, "Show the mirroring control bar above or below the iPhone screen."));
  rows->addWidget(toggle(
      card, "Toolbar Always Visible", "settings-easy-toolbar-always-visible",
      [this] { return settings_.easyToolbarAlwaysVisible(); },
      [this](bool on) { settings_.setEasyToolbarAlwaysVisible(on); }));
  rows->addWidget(toggle(
      card, "Drag Window from Toolbar", "settings-drag-window-from-toolbar",
      [this] { return settings_.easyFloatingToolbarAllowsDragging(); },
      [this](bool on) { settings_.setEasyFloatingToolbarAllowsDragging(on); }));
  rows->addWidget(helpText(card, "Use the Move Toolbar command below to place the above/below control wherever you "
                                 "want, including inside the collapsible menu."));

  // Clamped on reading as well as on writing, since the stored number may lie outside the range.
  // It captures only this, so the refresher can keep a copy.
  auto limit = [this] {
    return EasyToolbarCommandLayout::clampedVisibleLimit(settings_.easyToolbarVisibleCommandLimit());
  };
  auto* stepperRow = new QWidget(card);
  auto* stepperLayout = new QHBoxLayout(stepperRow);
  stepperLayout->setContentsMargins(0, 0, 0, 0);
  stepperLayout->setSpacing(8);
  auto* stepperTitle = new QLabel(stepperRow);
  stepperTitle->setObjectName("settings-visible-toolbar-buttons-title");
  stepperTitle->setTextFormat(Qt::PlainText);
  stepperTitle->setFont(textStyleFont(VelmoraTextStyle::body, font()));
  auto* stepper = new QSpinBox(stepperRow);
  VelmoraAccessibility::set(stepper, "settings-visible-toolbar-buttons", "Visible Buttons");
  // The range comes before the connect below for a reason: a new spin box stands at 0, and raising
  // it to 1 emits valueChanged, which would store a limit of 1.
  stepper->setRange(1, 10);
  stepper->setSingleStep(1);
  stepperLayout->addWidget(stepperTitle);
  stepperLayout->addWidget(stepper);
  stepperLayout->addStretch(1);
  rows->addWidget(stepperRow);
  connect(stepper, &QSpinBox::valueChanged, this, [this](int value) {
    settings_.setEasyToolbarVisibleCommandLimit(EasyToolbarCommandLayout::clampedVisibleLimit(value));
  });
  rows->addWidget(helpText(card, "Controls how many commands stay as buttons before the rest move into the overflow "
                                 "menu."));
  auto* editor = new EasyToolbarOrderSettingsView(settings_, limit(), card);
  rows->addWidget(editor);
  QLabel* editorHelp = helpText(card, {});
  rows->addWidget(editorHelp);
  pushButton(card, rows, "Reset Toolbar Layout", "settings-reset-toolbar-layout",
             [this] { resetEasyToolbarSettings(); });
  refreshers_.push_back([limit, stepperTitle, stepper, editor, editorHelp] {
    const int n = limit();
    const QString number = QString::number(n);
    stepperTitle->setText("Visible Buttons: " + number);
    stepper->setAccessibleDescription(number);
    {
      const QSignalBlocker blocker(stepper);
      stepper->setValue(n);
    }
    editor->setMaximumVisibleCommandCount(n);
    editorHelp->setText("Drag icons between rows. Up to " + number +
                        " stay visible; the rest appear in the overflow menu.");
  });
}

// Restores the toolbar's limit, orders, style, visibility, anchor, dragging and background; the
// theme in the same panel is not touched. The orders come from EasyToolbarCommands, but the other
// values are literals here and do not follow a default changed elsewhere.
void SettingsView::resetEasyToolbarSettings() {
  using namespace EasyToolbarCommands;
  settings_.setEasyToolbarVisibleCommandLimit(6);
  settings_.setEasyToolbarCommandOrder(storageValue(defaultOrder()));
  settings_.setEasyToolbarVisibleCommandOrder(storageValue(defaultVisibleOrder()));
  settings_.setEasyToolbarOverflowCommandOrder(storageValue(defaultOverflowOrder()));
  settings_.setEasyToolbarStyle("floating");
  settings_.setEasyToolbarAlwaysVisible(true);
  settings_.setEasyFloatingToolbarAnchor("below");
  settings_.setEasyFloatingToolbarAllowsDragging(true);
  settings_.setEasyToolbarBackgroundStyle("solid");
  // The log reads the settings back, so it shows what they hold after the reset rather than what
  // was asked for.
  VelmoraLogger::easyMode().info(
      "[Settings] Easy toolbar reset requested visibleLimit=%ld visible=%{public}s overflow=%{public}s",
      settings_.easyToolbarVisibleCommandLimit(), settings_.easyToolbarVisibleCommandOrder(),
      settings_.easyToolbarOverflowCommandOrder());
}

void SettingsView::easyVideoSection(QVBoxLayout* form) {
  QVBoxLayout* rows = nullptr;
  QWidget* card = section(form, "Video Quality", rows);
  rows->addWidget(popUpPicker(
      card, "Quality", "settings-airplay-quality", "Video Quality", AppSettings::EasyAirPlayQualityChoice(),
      [this] { return settings_.easyAirPlayQuality(); },
      [this](const std::string& v) { settings_.setEasyAirPlayQuality(v); }));
  rows->addWidget(helpText(card, "Choose Balanced for a lighter stream or High for maximum detail. Reconnect AirPlay "
                                 "after changing quality."));
}

void SettingsView::generalSection(QVBoxLayout* form) {
  QVBoxLayout* rows = nullptr;
  QWidget* card = section(form, "Window", rows);
  rows->addWidget(toggle(
      card, "Always on Top", "settings-always-on-top", [this] { return settings_.alwaysOnTop(); },
      [this](bool on) { settings_.setAlwaysOnTop(on); }));
  rows->addWidget(toggle(
      card, "Toolbar Always Visible", "settings-general-toolbar-always-visible",
      [this] { return settings_.easyToolbarAlwaysVisible(); },
      [this](bool on) { settings_.setEasyToolbarAlwaysVisible(on); }));
  card = section(form, "Tutorials", rows);
  pushButton(card, rows, "Reset Tutorial Preferences", "settings-reset-tutorials", [this] {
    settings_.setEasyAirPlayConnectionTutorialHidden(false);
    VelmoraLogger::easyMode().info("[SettingsTutorials] reset requested airPlayTutorialHidden=%{bool}d",
                                   settings_.easyAirPlayConnectionTutorialHidden());
  });
  rows->addWidget(helpText(card, "Shows hidden tutorial prompts again, including the AirPlay connection guide."));
}

// Serves both the switch and handleSettingsAppear. The updater has the last word: if true cannot
// be stored over false, the re-read puts the member back to false, the log line is skipped and the
// refresh turns the switch off again. Without an updater the value lives in this view alone.
void SettingsView::setAutomaticallyChecksForUpdates(bool value) {
  if (value == automaticallyChecksForUpdates_) return;
  automaticallyChecksForUpdates_ = value;
  if (updater_) {
    updater_->setAutomaticallyChecksForUpdates(value);
    // A switch that could not be stored shows the stored value.
    automaticallyChecksForUpdates_ = updater_->automaticallyChecksForUpdates();
  }
  if (automaticallyChecksForUpdates_ == value)
    VelmoraLogger::ui().info("[Settings] automaticallyChecksForUpdates=%{bool}d", value);
  refreshControls();
}

void SettingsView::updatesSection(QVBoxLayout* form) {
  QVBoxLayout* rows = nullptr;
  QWidget* card = section(form, "Updates", rows);
  rows->addWidget(toggle(
      card, "Automatically check for updates", "settings-automatic-updates",
      [this] { return automaticallyChecksForUpdates_; }, [this](bool on) { setAutomaticallyChecksForUpdates(on); }));
  pushButton(card, rows, "Check for Updates...", "settings-check-for-updates", [this] {
    VelmoraLogger::ui().info("[Settings] Check for updates requested");
    if (updater_) updater_->checkForUpdates();
  });
}

void SettingsView::aboutSection(QVBoxLayout* form) {
  QVBoxLayout* rows = nullptr;
  QWidget* card = section(form, "About", rows);
  auto* name = new QLabel("Velmora", card);
  name->setTextFormat(Qt::PlainText);
  name->setAlignment(Qt::AlignCenter);
  name->setFont(textStyleFont(VelmoraTextStyle::headline, font()));
  rows->addWidget(name);
}

// Text for display; no key is bound from it here. The list is built on the first call and lives
// on, so the returned reference stays valid.
const std::vector<SettingsView::Shortcut>& SettingsView::shortcuts() {
  // Command is Ctrl and Option is Alt on this keyboard.
  static const std::vector<Shortcut> list{{"Ctrl+Shift+H", "Home Button"},
                                          {"Ctrl+S", "Save Screenshot"},
                                          {"Alt+Click", "Two-finger Pinch"},
                                          {"Alt+Drag", "Pinch/Spread"},
                                          {"Shift+Drag", "Two-finger Scroll"}};
  return list;
}

void SettingsView::shortcutsSection(QVBoxLayout* form) {
  QVBoxLayout* rows = nullptr;
  QWidget* card = section(form, "Shortcuts", rows);
  rows->setSpacing(4);
  for (const Shortcut& s : shortcuts()) rows->addWidget(shortcutRow(card, s.keys, s.description));
}

QWidget* SettingsView::shortcutRow(QWidget* parent, const QString& keys, const QString& description) {
  auto* keysLabel = new QLabel(keys, parent);
  keysLabel->setTextFormat(Qt::PlainText);
  QFont mono = textStyleFont(VelmoraTextStyle::body, font());
  // The style hint lets Qt choose a fixed-pitch face if no family goes by that name.
  mono.setFamily("monospace");
  mono.setStyleHint(QFont::Monospace);
  keysLabel->setFont(mono);
  auto* text = new QLabel(description, parent);
  text->setTextFormat(Qt::PlainText);
  text->setForegroundRole(QPalette::PlaceholderText);
  text->setWordWrap(true);
  return new SettingsShortcutRow(keysLabel, text, parent);
}

// ---- Passcode ----

void SettingsView::offMain(std::function<std::pair<bool, bool>()> work, std::function<void(bool, bool)> apply,
                           std::pair<bool, bool> unstarted) {
  // work runs on the other thread and must not touch the view, which may be destroyed meanwhile;
  // callers give it copies of what it needs. apply comes back through MainQueue and is dropped if
  // the view is gone, which the QPointer reveals.
  QPointer<SettingsView> self(this);
  const bool started = startDetachedThread([self, work, apply] {
    const auto [first, second] = work();
    // Structured bindings cannot be captured directly in C++17, hence the two named copies.
    MainQueue::shared().async([self, apply, first = first, second = second] {
      if (self) apply(first, second);
    });
  });
  // Without a thread the keyring is not touched: `unstarted` is the outcome.
  if (!started)
    MainQueue::shared().async([self, apply, unstarted] {
      if (self) apply(unstarted.first, unstarted.second);
    });
}

namespace {
// Tells whether the store holds a passcode; without a load function the answer is no. An empty
// stored string still counts as present, because only the optional is tested.
bool present(const SettingsView::PasscodeStore& store) {
  std::optional<std::string> value = store.load ? store.load() : std::nullopt;
  const bool found = value.has_value();
  if (value) std::fill(value->begin(), value->end(), '\0');
  return found;
}
}  // namespace

// Asks on another thread whether a passcode is stored. The new generation outdates checks still
// running: if check 1 comes back after check 2 was started, 1 differs from 2 and its answer is
// dropped.
void SettingsView::checkPasscodePresence() {
  const std::uint64_t generation = ++presenceGeneration_;
  PasscodeStore store = store_;
  offMain(
      [store] {
        const bool stored = present(store);
        // The missing service is asked about only when nothing was found; a passcode that loads
        // shows that the service is there.
        return std::pair{stored, !stored && store.serviceMissing && store.serviceMissing()};
      },
      [this, generation](bool stored, bool serviceMissing) {
        if (generation != presenceGeneration_) return;
        passcodeSaved_ = stored;
        // Told as the section opens, not only once a Save has failed.
        if (serviceMissing && !passcodeSaveError_) passcodeSaveError_ = QString(MissingServiceText::secretService);
        refreshControls();
      },
      {passcodeSaved_, false});
}

// Does nothing for empty input or while another operation runs. The flag is set and shown before
// the thread starts, so both buttons are disabled at once. If no thread starts, the outcome is a
// failed save with passcodeSaved_ as it was.
void SettingsView::savePasscode() {
  if (passcodeInput_.isEmpty() || passcodeOperationInFlight_) return;
  std::string text = passcodeInput_.toStdString();
  passcodeOperationInFlight_ = true;
  refreshControls();
  // Outdates a presence check already under way, whose answer could describe the store before this
  // save.
  const std::uint64_t generation = ++presenceGeneration_;
  PasscodeStore store = store_;
  offMain(
      [store, text]() mutable {
        const bool saved = store.save && store.save(text);
        std::fill(text.begin(), text.end(), '\0');
        // Presence is read after the save attempt and apart from its result: a failed save may
        // leave an earlier passcode in place, and the status then still says so.
        return std::pair{saved, present(store)};
      },
      [this, generation](bool saved, bool stored) {
        // Cleared whatever the generation, or both buttons would stay disabled. The generation
        // governs passcodeSaved_ alone, as a newer check may report it.
        passcodeOperationInFlight_ = false;
        if (generation == presenceGeneration_) passcodeSaved_ = stored;
        // Success clears input and error; on failure the input is kept for another try, and the
        // message depends on whether the service is missing.
        if (saved) {
          passcodeInput_.clear();
          passcodeSaveError_.reset();
        } else {
          const bool missing = store_.serviceMissing && store_.serviceMissing();
          passcodeSaveError_ = QString(missing ? MissingServiceText::secretService : saveFailedMessage);
        }
        refreshControls();
      },
      {false, passcodeSaved_});
}

// Follows the course of savePasscode and shares its flag, so this view does not start a removal
// while a save is running, or the reverse. The typed input is left as it is.
void SettingsView::clearPasscode() {
  if (passcodeOperationInFlight_) return;
  passcodeOperationInFlight_ = true;
  refreshControls();
  const std::uint64_t generation = ++presenceGeneration_;
  PasscodeStore store = store_;
  offMain(
      [store] {
        // Braces fix the order of evaluation from left to right, so the removal is done before
        // presence is checked.
        return std::pair{store.remove && store.remove(), present(store)};
      },
      [this, generation](bool deleted, bool stored) {
        passcodeOperationInFlight_ = false;
        // After a failed removal the entry may still be found; passcodeSaved_ is then true and
        // Clear remains visible for another try.
        if (generation == presenceGeneration_) passcodeSaved_ = stored;
        if (deleted) passcodeSaveError_.reset();
        else
          passcodeSaveError_ =
              QString(store_.serviceMissing && store_.serviceMissing() ? MissingServiceText::secretService
                                                                       : removeFailedMessage);
        refreshControls();
      },
      {false, passcodeSaved_});
}

}  // namespace velmora
