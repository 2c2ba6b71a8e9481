/*
 * Shows a diagnostics report in a scrolling view and lets the user copy, save or refresh it. The
 * constructor builds the lasting header and connects the model, the service status and the app
 * state to scheduleRebuild, which folds a burst of changes into one rebuild. rebuild throws away
 * the content widget and fills a new one through section and the row helpers, which parent their
 * labels to content_. Copy and save take the report from the model rather than from the labels.
 */
#include "Views/Diagnostics/DiagnosticsView.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaMethod>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

#include "AirPlay/AirPlayScreenStreamManager.h"
#include "App/AppSettings.h"
#include "App/AppState.h"
#include "App/RunningSources.h"
#include "Platform/Core/MissingServiceText.h"
#include "Platform/Desktop/SystemServicesStatus.h"
#include "Platform/Storage/Keychain.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Home/QVMUI.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraSymbols.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

namespace {

constexpr int kLabelWidth = 120;

QString text(const std::string& value) { return QString::fromStdString(value); }

QFont monospacedFont(VelmoraTextStyle style, int shrink = 0) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Sized in pixels from the text style's metrics, so fixed-width values match captions of the
  // same style; a shrink of 1 makes the text one pixel smaller.
  font.setPixelSize(textStyleMetrics(style).pixelSize - shrink);
  return font;
}

void useSecondaryColour(QLabel* label) {
  QPalette palette = label->palette();
  // Only this role changes in the copied palette, so the label keeps its other colours.
  palette.setColor(QPalette::WindowText, QVMUI::secondaryText(label->palette()));
  label->setPalette(palette);
}

void makeSelectable(QLabel* label) {
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Without this a QLabel guesses the format, and a value that looks like markup would be rendered
  // instead of shown as written.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
}

}  // namespace

// Starts with empty info and default options; the first show then asks the model for a refresh.
DiagnosticsView::DiagnosticsView(AppState& appState, std::function<void()> onClose, QWidget* parent)
    : DiagnosticsView(appState, std::move(onClose), DiagnosticsInfo::empty(), false, {}, parent) {}

// The view keeps a reference to appState, which must therefore outlive it. The model is a child of
// the view and is deleted with it.
DiagnosticsView::DiagnosticsView(AppState& appState, std::function<void()> onClose, DiagnosticsInfo info,
                                 bool isRefreshing, DiagnosticsViewModel::Options options, QWidget* parent)
    : QWidget(parent),
      appState_(appState),
      services_(std::make_unique<SystemServicesStatus>()),
      secretServiceReachable_(Keychain::secretServiceReachable()),
      onClose_(std::move(onClose)),
      model_(new DiagnosticsViewModel(appState, std::move(info), isRefreshing, std::move(options), this)) {
  setMinimumSize(520, 400);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  auto* header = new QHBoxLayout();
  header->setContentsMargins(16, 12, 16, 12);
  auto* title = new QLabel("Velmora Diagnostics", this);
  title->setFont(textStyleFont(VelmoraTextStyle::headline));
  VelmoraAccessibility::set(title, "diagnostics-title", "Velmora Diagnostics");
  header->addWidget(title, 0, Qt::AlignVCenter);
  header->addStretch(1);
  auto button = [&](const char* label, const char* symbol, const char* identifier, auto action) {
    auto* b = new QPushButton(label, this);
    b->setFont(textStyleFont(VelmoraTextStyle::subheadline));
    b->setIcon(QIcon(VelmoraSymbols::pixmap(symbol, 14, QVMUI::primaryText(palette()), devicePixelRatioF())));
    b->setIconSize(QSize(14, 14));
    // Inside a dialog push buttons are auto-default, and Return would press one of them.
    b->setAutoDefault(false);
    VelmoraAccessibility::set(b, identifier, label);
    connect(b, &QPushButton::clicked, this, action);
    header->addWidget(b, 0, Qt::AlignVCenter);
    return b;
  };
  button("Copy All", "doc.on.doc", "diagnostics-copy-all", [this] { copyAll(); });
  button("Save", "square.and.arrow.down", "diagnostics-save", [this] { saveToFile(); });
  refreshButton_ = button("Refresh", "arrow.clockwise", "diagnostics-refresh", [this] {
    VelmoraLogger::ui().info("[DiagnosticsView] refresh requested");
    model_->refresh();
  });
  button("Close", "xmark", "diagnostics-close", [this] {
    if (onClose_) onClose_();
  });
  // Escape closes it as the Close button does.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WindowShortcut);
  connect(escape, &QShortcut::activated, this, [this] {
    if (onClose_) onClose_();
  });
  stack->addLayout(header);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  stack->addWidget(divider);

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("diagnostics-scroll");
  // The content follows the viewport's width, which makes long values wrap, as there is no
  // horizontal scroll bar to reach them with.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A permanent bar keeps the wrap width the same whether or not the content overflows.
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  stack->addWidget(scroll_, 1);

  // The signal connected below reports later changes only, so the state the model starts with is
  // applied here.
  refreshButton_->setEnabled(!model_->isRefreshing());
  connect(model_, &DiagnosticsViewModel::isRefreshingChanged, this, [this] {
    refreshButton_->setEnabled(!model_->isRefreshing());
    // Checked again as a refresh begins and kept, so a rebuild uses the stored answer instead of
    // asking the keychain each time.
    if (model_->isRefreshing()) secretServiceReachable_ = Keychain::secretServiceReachable();
    scheduleRebuild();
  });
  connect(services_.get(), &SystemServicesStatus::changed, this, &DiagnosticsView::scheduleRebuild);
  connect(model_, &DiagnosticsViewModel::infoChanged, this, &DiagnosticsView::scheduleRebuild);
  // Every published change of the shared state redraws the rows; the
  // managers are read anew then.
  const QMetaMethod redraw = metaObject()->method(metaObject()->indexOfSlot("scheduleRebuild()"));
  const QMetaObject* state = appState.metaObject();
  // Starting at methodOffset leaves out inherited methods, so QObject's own signals, such as
  // destroyed, cause no redraw.
  for (int i = state->methodOffset(); i < state->methodCount(); ++i) {
    const QMetaMethod method = state->method(i);
    // A signal that carries arguments is passed over; a new one on the state must have none to
    // redraw the rows through this loop.
    if (method.methodType() == QMetaMethod::Signal && method.parameterCount() == 0)
      QObject::connect(&appState, method, this, redraw);
  }
  // Run directly rather than scheduled, so the view has its rows before it is first shown.
  rebuild();
}

// Defined here because destroying the unique_ptr member needs SystemServicesStatus to be a
// complete type.
DiagnosticsView::~DiagnosticsView() = default;

void DiagnosticsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A widget gets a show event each time it is shown or its window is restored; only the first one
  // starts a refresh.
  if (appeared_) return;
  appeared_ = true;
  VelmoraLogger::ui().info("[DiagnosticsView] appeared; refreshing");
  model_->refresh();
}

void DiagnosticsView::copyAll() {
  const std::string report = model_->generateReport();
  QClipboard* clipboard = QApplication::clipboard();
  clipboard->clear();
  clipboard->setText(text(report));
  // The count is in bytes, not characters: an em dash adds three in UTF-8.
  VelmoraLogger::ui().info("[DiagnosticsView] copied report bytes=%zu", report.size());
}

void DiagnosticsView::saveToFile() {
  // Taken before the dialog opens, so the file holds the state at the click even if the rows
  // change while the dialog is up.
  const std::string report = model_->generateReport();
  QFileDialog dialog(this, "Save Diagnostics");
  dialog.setObjectName("diagnostics-save-dialog");
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilter("Plain text (*.txt)");
  // Added when the typed name has no suffix: "notes" becomes "notes.txt".
  dialog.setDefaultSuffix("txt");
  const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  // With no usable desktop folder the dialog keeps its own starting directory.
  if (!desktop.isEmpty() && QDir(desktop).exists()) dialog.setDirectory(desktop);
  dialog.selectFile(DiagnosticsViewModel::reportFileName);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  // Written as a whole or not at all: a failed save leaves the old file.
  QSaveFile file(dialog.selectedFiles().first());
  // The chain stops at the first failure. A short write counts as one and skips commit, and
  // QSaveFile then discards its temporary file when it goes out of scope.
  const bool saved =
      file.open(QIODevice::WriteOnly) &&
      file.write(report.data(), static_cast<qint64>(report.size())) == static_cast<qint64>(report.size()) &&
      file.commit();
  VelmoraLogger::ui().info("[DiagnosticsView] save finished saved=%{bool}d", saved);
}

void DiagnosticsView::scheduleRebuild() {
  // Further calls are dropped while a rebuild is waiting, since that one will read the latest
  // values anyway.
  if (rebuildPending_) return;
  rebuildPending_ = true;
  // A zero timer fires once control is back in the event loop, so five signals in a row give one
  // rebuild. With the view as context, the call is dropped if the view is destroyed first.
  QTimer::singleShot(0, this, [this] {
    // Cleared before the work starts, so a change signalled during the rebuild schedules another
    // one instead of being lost.
    rebuildPending_ = false;
    rebuild();
  });
}

// Appends a titled block to the content and returns its layout for the row helpers to fill.
// content_ must already have its vertical layout, which the cast below takes for granted.
QVBoxLayout* DiagnosticsView::section(const QString& title) {
  auto* layout = new QVBoxLayout();
  layout->setSpacing(4);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addSpacing(4);
  auto* header = new QLabel(title, content_);
  header->setFont(textStyleFont(VelmoraTextStyle::subheadline, QFont::Bold));
  useSecondaryColour(header);
  header->setAccessibleName(title);
  layout->addWidget(header);
  static_cast<QVBoxLayout*>(content_->layout())->addLayout(layout);
  return layout;
}

void DiagnosticsView::row(QVBoxLayout* section, const QString& label, const std::string& value) {
  auto* line = new QHBoxLayout();
  line->setSpacing(8);
  auto* name = new QLabel(label, content_);
  name->setFont(textStyleFont(VelmoraTextStyle::caption));
  // The same width in each row lines the values up in one column across the sections.
  name->setFixedWidth(kLabelWidth);
  name->setAlignment(Qt::AlignRight | Qt::AlignTop);
  name->setWordWrap(true);
  useSecondaryColour(name);
  auto* shown = new QLabel(text(value), content_);
  shown->setFont(monospacedFont(VelmoraTextStyle::caption));
  makeSelectable(shown);
  shown->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  shown->setObjectName("diagnostics-value");
  // A long path breaks after its slashes rather than running out of the window.
  shown->setWordWrap(true);
  // Read as its value; the row's name is the description.
  shown->setAccessibleDescription(label);
  line->addWidget(name, 0, Qt::AlignTop);
  // Stretch 1 against 0 gives the value the width left over beside the label.
  line->addWidget(shown, 1, Qt::AlignTop);
  section->addLayout(line);
}

QLabel* DiagnosticsView::caption(QVBoxLayout* section, const QString& value) {
  auto* label = new QLabel(value, content_);
  label->setFont(textStyleFont(VelmoraTextStyle::caption));
  useSecondaryColour(label);
  section->addWidget(label);
  return label;
}

// Adds a selectable value across the full width, without a label column. The description names it
// to a screen reader, because the visible caption is a separate label.
QLabel* DiagnosticsView::monospaced(QVBoxLayout* section, const std::string& value, const QString& description) {
  auto* label = new QLabel(text(value), content_);
  label->setFont(monospacedFont(VelmoraTextStyle::caption));
  makeSelectable(label);
  label->setObjectName("diagnostics-value");
  label->setAccessibleDescription(description);
  section->addWidget(label);
  return label;
}

void DiagnosticsView::textBlock(QVBoxLayout* section, const std::string& value, const QString& description) {
  auto* block = new QLabel(text(value), content_);
  block->setFont(monospacedFont(VelmoraTextStyle::caption, 1));
  makeSelectable(block);
  block->setObjectName("diagnostics-text-block");
  block->setAccessibleDescription(description);
  block->setAutoFillBackground(false);
  const QColor base = palette().color(QPalette::Base);
  // The style sheet holds the colour as text, so it stays as it was at this rebuild; name() writes
  // white as #ffffff and leaves out alpha.
  block->setStyleSheet(
      QStringLiteral("QLabel { background-color: %1; border-radius: 6px; padding: 8px; }").arg(base.name()));
  section->addWidget(block);
}

void DiagnosticsView::rebuild() {
  // Has to be read while the old content is still in place; the last line gives it back to the
  // scroll bar.
  const int scrolled = scroll_->verticalScrollBar()->value();
  // takeWidget passes ownership to the caller, so the old content and its labels are deleted here.
  // On the first build it returns null, which delete accepts. content_ points to freed memory
  // until the next line replaces it.
  delete scroll_->takeWidget();
  content_ = new QWidget();
  content_->setObjectName("diagnostics-content");
  auto* sections = new QVBoxLayout(content_);
  sections->setContentsMargins(16, 16, 16, 16);
  sections->setSpacing(16);

  const DiagnosticsInfo& info = model_->info();
  auto orText = [](const std::string& value, const char* placeholder) {
    return value.empty() ? std::string(placeholder) : value;
  };
  // Applied below to the build error, build log, control trace and gesture events; the short
  // values are shown without it.
  auto customerFacing = [](const std::string& value) {
    return DiagnosticsViewModel::customerFacingDiagnosticsText(value);
  };

  QVBoxLayout* system = section("System");
  row(system, "Linux", DiagnosticsViewModel::systemVersionText());
  row(system, "Apple Support Components", DiagnosticsViewModel::configuredText(info.xcodeVersion));
  row(system, "Apple Support Tools", DiagnosticsViewModel::configuredText(info.xcodeCLIPath));
  row(system, "Mobile Device Support", info.iosSDKInstalled ? "Installed" : "Not found");

  // What the phone's picture, input, sound and passcode need from this desktop.
  QVBoxLayout* services = section("Services");
  auto running = [](bool up, const char* missing) { return std::string(up ? "Running" : missing); };
  row(services, "Avahi", running(services_->avahiRunning(), MissingServiceText::avahi));
  row(services, "Bluetooth (bluetoothd)", running(services_->bluetoothRunning(), MissingServiceText::bluetooth));
  row(services, "Sound Server", running(services_->soundServerRunning(), MissingServiceText::sound));
  // Uses the answer stored at construction or at the last refresh, while the three services above
  // are read from the status object at each rebuild.
  row(services, "Secret Service", running(secretServiceReachable_, MissingServiceText::secretService));

  QVBoxLayout* signing = section("Signing");
  row(signing, "Persisted Team", orText(info.persistedTeam, "(none)"));
  std::string teams;
  // The separator goes before each team but the first, so A and B give "A, B".
  for (const auto& team : info.detectedTeams) teams += (teams.empty() ? "" : ", ") + team;
  row(signing, "Detected Teams", orText(teams, "NONE"));
  // The placeholder stands for an unset optional, not for an empty string.
  row(signing, "Apple Account Team", info.xcodeAccountTeam.value_or("(not resolved)"));
  row(signing, "Certificate Subject", orText(info.certSubject, "(empty)"));
  caption(signing, "Certificates");
  monospaced(signing, orText(info.certificates, "NONE"), "Certificates");

  QVBoxLayout* device = section("Device");
  row(device, "Connection", toString(appState_.connectionState()));
  row(device, "Video Source", DiagnosticsViewModel::videoSourceName(appState_.activeVideoSource()));
  row(device, "Video Source ID", toString(appState_.activeVideoSource()));
  row(device, "Last Fallback", appState_.lastVideoFallbackReason().value_or("(none)"));
  row(device, "Frame Diagnostics", DiagnosticsViewModel::eventLogPath());
  // The model supplies both the labels and the number of these live rows; an empty list adds
  // nothing.
  for (const auto& live : model_->captureRows()) row(device, text(live.windowLabel), live.value);
  for (const auto& live : model_->airPlayRows()) row(device, text(live.windowLabel), live.value);
  if (info.devices.empty()) {
    row(device, "USB Devices", "None detected");
  } else {
    caption(device, "USB Devices");
    for (const auto& phone : info.devices) monospaced(device, phone.name + " \u2014 " + phone.udid, text(phone.udid));
  }

  QVBoxLayout* build = section("Device Control Build");
  row(build, "Cache Valid", info.cacheValid ? "Yes" : "No");
  row(build, "Cache Key", info.cacheKey);
  row(build, "Build Cache Path", info.derivedDataPath);
  row(build, "Device Control Version", info.wdaVersion);
  // The placeholder is chosen first, so it is shown as written and only a real error goes through
  // the conversion.
  row(build, "Last Build Error", info.lastBuildError.empty() ? "(none)" : customerFacing(info.lastBuildError));

  if (!info.buildLog.empty()) {
    // The heading is created within this call, so an empty log leaves no bare title behind.
    textBlock(section("Build Log (last 200 lines)"), customerFacing(info.buildLog), "Build Log");
  }
  const SourceDetailsPort* details = appState_.runningSources().get();
  // Either pointer may be null, and then the trace section is left out. Both are fetched again at
  // each rebuild and not kept.
  const AirPlayScreenStreamManager* airPlay = details ? details->airPlayDetails() : nullptr;
  if (airPlay && !airPlay->state().recentControlTrace.empty()) {
    std::string trace;
    for (const auto& entry : airPlay->state().recentControlTrace) trace += (trace.empty() ? "" : "\n") + entry;
    textBlock(section("AirPlay Control Trace"), customerFacing(trace), "AirPlay Control Trace");
  }

  QVBoxLayout* input = section("Input Experiments");
  row(input, "Trackpad Swipe To Drag", info.trackpadSwipeToDragEnabled ? "Enabled" : "Disabled");
  row(input, "Trackpad Swipe Mode",
      AppSettings::EasyTrackpadSwipeToDragModeChoice().label(info.trackpadSwipeToDragMode));
  row(input, "Trackpad Gesture Diagnostics", DiagnosticsViewModel::eventLogPath());
  if (info.recentTrackpadGestureEvents.empty()) {
    row(input, "Recent Trackpad Gesture Events", "(none)");
  } else {
    std::string events;
    // One event per line, with no newline before the first or after the last.
    for (const auto& event : info.recentTrackpadGestureEvents) events += (events.empty() ? "" : "\n") + event;
    caption(input, "Recent Trackpad Gesture Events");
    textBlock(input, customerFacing(events), "Recent Trackpad Gesture Events");
  }
  // Takes up spare height, so short content stays at the top instead of spreading over the window.
  sections->addStretch(1);

  // Handed over once it is filled; the scroll area owns the content from here until the next
  // rebuild takes it back.
  scroll_->setWidget(content_);
  // The bar clamps the value to its range: 900 with a maximum of 600 becomes 600.
  scroll_->verticalScrollBar()->setValue(scrolled);
}

}  // namespace velmora
