/*
 * Shows the state of a Bluetooth panel controller in a window and sends the user's clicks back to
 * it. The presenter keeps one window per controller in a registry and reuses it, so closing only
 * hides it. State flows one way: a click calls the controller, the controller changes its model
 * and signals, and refresh() copies the model into the widgets. Log entries take a separate path
 * and reach the view only while it is shown, so the view is refilled from the controller's buffer
 * whenever it reappears. Text and width changes end in fitHeightToContent(), which keeps the
 * window tall enough for its cards.
 */
#include "Views/Bluetooth/BluetoothHIDPanelWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QSaveFile>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWindow>
#include <map>

#include "App/AppSettings.h"
#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/BluetoothRuntime.h"
#include "Platform/Desktop/WindowSystemGeometry.h"
#include "Views/Bluetooth/BluetoothDeviceSelectorDialog.h"
#include "Views/Bluetooth/BluetoothPanelColors.h"
#include "Views/Bluetooth/BluetoothPanelPairingPrompt.h"
#include "Views/Bluetooth/BluetoothRestartMessageBox.h"
#include "Views/Bluetooth/InteractiveTutorialBluetoothPanelOverlay.h"
#include "Views/Easy/EasyFloatingPanelPlacement.h"
#include "Views/Easy/EasyFloatingPanelWindow.h"

namespace velmora {

namespace {

// Keyed by the address of the port, not of the controller object, as the two can differ when the
// port is one of several bases. The QPointer turns null if a window is destroyed, so a stale entry
// cannot return a dangling pointer.
std::map<const BluetoothHIDPanelPort*, QPointer<BluetoothHIDPanelWindow>>& windows() {
  static std::map<const BluetoothHIDPanelPort*, QPointer<BluetoothHIDPanelWindow>> all;
  return all;
}

// Includes the alpha, which style sheets accept in front of the colour: an opaque #0A84FF comes
// out as "#ff0a84ff".
QString css(const QColor& color) { return color.name(QColor::HexArgb); }

QFont logFont() {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(11);
  return font;
}

// The picture has no text for a screen reader to read, so the description serves as both its
// accessible name and its accessible description.
QLabel* iconView(const QString& resource, int pointSize, const QString& description, QWidget* parent) {
  auto* view = new QLabel(parent);
  view->setPixmap(QIcon(resource).pixmap(pointSize, pointSize));
  view->setAlignment(Qt::AlignCenter);
  view->setAccessibleName(description);
  view->setAccessibleDescription(description);
  return view;
}

}  // namespace

void BluetoothHIDPanelWindow::installPresenter() {
  BluetoothHIDPanelController::setPanelPresenter([](BluetoothHIDPanelController& controller) {
    // This reference stays valid although the constructor below writes to the same map, because
    // std::map does not move its elements. A first lookup inserts a null entry, which is what
    // makes `reused` false.
    auto& window = windows()[&controller.panelPort()];
    const bool reused = static_cast<bool>(window);
    if (!window) window = new BluetoothHIDPanelWindow(controller);
    window->present(reused);
  });
}

BluetoothHIDPanelWindow* BluetoothHIDPanelWindow::existing(const BluetoothHIDPanelController& controller) {
  // The cast picks the port's address inside the controller. It has to be the one panelPort()
  // gives, or the lookup misses the window.
  auto it = windows().find(static_cast<const BluetoothHIDPanelPort*>(&controller));
  return it == windows().end() ? nullptr : it->second.data();
}

// The order matters: build() makes the widgets that the signal handlers and the closing refresh()
// write to, and the prompt and the alert must exist before the controller receives their plain
// pointers. The window has no parent, so the registry entry is how it is found again.
BluetoothHIDPanelWindow::BluetoothHIDPanelWindow(BluetoothHIDPanelController& controller)
    : QWidget(nullptr, Qt::Window), controller_(controller.panelPort()) {
  setAttribute(Qt::WA_DeleteOnClose, false);
  setWindowTitle("Connect Bluetooth Input");
  setAccessibleName("Connect Bluetooth Input");
  resize(500, 390);
  setMinimumSize(440, baseMinimumHeight);
  // Escape closes the panel as its title bar's close does.
  connect(new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WindowShortcut),
          &QShortcut::activated, this, &QWidget::close);
  build();
  prompt_ = std::make_unique<BluetoothPanelPairingPrompt>(this);
  restartAlert_ = std::make_unique<BluetoothRestartMessageBox>(this);
  controller_.setPairingPrompt(prompt_.get());
  controller_.setRestartAlert(restartAlert_.get());
  controller_.setDeviceSelectorFactory(
      BluetoothDeviceSelectorDialog::factory(controller_.runtime()->backendPtr(), this));
  connect(&controller, &BluetoothHIDPanelController::panelChanged, this, [this] { refresh(); });
  connect(&controller, &BluetoothHIDPanelController::logAppended, this,
          [this](const std::string& entry) { appendLogEntry(entry); });
  // A hide asked for by the controller does not pass through closeEvent(), so the new visibility
  // is reported here.
  connect(&controller, &BluetoothHIDPanelController::panelHideRequested, this, [this] {
    hide();
    controller_.setPanelVisible(false);
  });
  windows()[&controller_] = this;
  refresh();
}

// The controller holds plain pointers to the prompt and the alert, which die with this window's
// members, so they are withdrawn first. The controller must therefore outlive the window.
BluetoothHIDPanelWindow::~BluetoothHIDPanelWindow() {
  controller_.setPairingPrompt(nullptr);
  controller_.setRestartAlert(nullptr);
  controller_.setDeviceSelectorFactory(nullptr);
  windows().erase(&controller_);
}

// Each label joins one of two lists, which applyAppearance() walks to colour it. A label made
// without this helper would keep its old colour when the appearance changes.
QLabel* BluetoothHIDPanelWindow::label(const QString& text, int pointSize, int weight, bool primary) {
  auto* l = new QLabel(text, this);
  QFont font = l->font();
  // The panel's sizes are in screen points, one pixel each at 96 dpi.
  font.setPixelSize(pointSize);
  font.setWeight(static_cast<QFont::Weight>(weight));
  l->setFont(font);
  (primary ? primaryLabels_ : secondaryLabels_).push_back(l);
  return l;
}

// Adding the views to the layout makes them children of the frame, whatever parent they were
// created with. The object name is what the card style sheet matches, so the background does not
// spread to labels inside the card, which are QFrames too.
QFrame* BluetoothHIDPanelWindow::card(const QList<QWidget*>& views, int spacing) {
  auto* frame = new QFrame(this);
  frame->setObjectName("bluetoothPanelCard");
  auto* layout = new QVBoxLayout(frame);
  layout->setSpacing(spacing);
  layout->setContentsMargins(12, 12, 12, 12);
  for (QWidget* view : views) layout->addWidget(view);
  cards_.push_back(frame);
  return frame;
}

void BluetoothHIDPanelWindow::build() {
  auto* column = new QVBoxLayout(this);
  column->setSpacing(10);
  column->setContentsMargins(16, 16, 16, 16);

  // Header.
  auto* header = new QHBoxLayout();
  header->setSpacing(12);
  auto* badge = iconView(":/BluetoothPanel/keyboard-badge-ellipsis.svg", 17, "Bluetooth input", this);
  badge->setFixedSize(34, 34);
  badge->setStyleSheet("background-color: #0A84FF; border-radius: 8px;");
  header->addWidget(badge, 0, Qt::AlignVCenter);
  auto* titles = new QVBoxLayout();
  titles->setSpacing(4);
  titles->addWidget(label("Connect Bluetooth", 19, QFont::Bold, true));
  instruction_ = label({}, 12, QFont::Normal, false);
  instruction_->setWordWrap(true);
  titles->addWidget(instruction_);
  header->addLayout(titles, 1);
  column->addLayout(header);

  // Setup card.
  status_ = label({}, 13, QFont::DemiBold, false);
  // Screen readers read the value; what it is goes in the description.
  status_->setAccessibleDescription("Bluetooth status");
  auto* actions = new QWidget(this);
  auto* actionRow = new QHBoxLayout(actions);
  actionRow->setContentsMargins(0, 0, 0, 0);
  actionRow->setSpacing(10);
  prepare_ = new QPushButton("Prepare Bluetooth", actions);
  reset_ = new QPushButton("Reset", actions);
  for (QPushButton* b : {prepare_, reset_}) {
    QFont font = b->font();
    font.setPixelSize(13);
    b->setFont(font);
    b->setMinimumHeight(28);
  }
  progress_ = new QProgressBar(actions);
  // An empty range makes the bar a busy indicator with no percentage. refresh() shows it only
  // while the model says that progress is animating.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedSize(60, 8);
  progress_->setAccessibleName("Bluetooth preparation progress");
  actionRow->addWidget(prepare_);
  actionRow->addWidget(reset_);
  actionRow->addWidget(progress_, 0, Qt::AlignVCenter);
  actionRow->addStretch(1);
  column->addWidget(card({label("Setup", 13, QFont::DemiBold, true), status_, actions}, 8));

  // Saved-device row.
  auto* saved = new QFrame(this);
  saved->setObjectName("bluetoothPanelCard");
  cards_.push_back(saved);
  // The buttons sit under the phone's line, so that the line keeps the card's width.
  auto* savedColumn = new QVBoxLayout(saved);
  savedColumn->setSpacing(8);
  savedColumn->setContentsMargins(12, 10, 12, 10);
  auto* savedRow = new QHBoxLayout();
  savedRow->setSpacing(12);
  savedColumn->addLayout(savedRow);
  auto* savedButtons = new QHBoxLayout();
  savedButtons->setSpacing(8);
  // Indents the buttons to the start of the phone's text: 34 for the icon's fixed width plus 12
  // for the spacing of the row above, 46 pixels in all.
  savedButtons->addSpacing(34 + 12);
  savedColumn->addLayout(savedButtons);
  auto* phone = iconView(":/BluetoothPanel/iphone.svg", 28, "Saved phone", saved);
  phone->setFixedWidth(34);
  savedRow->addWidget(phone);
  auto* savedText = new QVBoxLayout();
  savedText->setSpacing(2);
  savedText->addWidget(label("Saved iPhone", 12, QFont::DemiBold, false));
  deviceInfo_ = label({}, 13, QFont::Medium, true);
  deviceInfo_->setAccessibleDescription("Saved iPhone");
  deviceInfo_->setMinimumWidth(40);
  // The width hint is ignored so that a long device name cannot widen the window. The label takes
  // whatever width the row leaves, and the event filter cuts the text again when that changes.
  deviceInfo_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  deviceInfo_->installEventFilter(this);
  savedText->addWidget(deviceInfo_);
  savedRow->addLayout(savedText, 1);
  reconnect_ = new QPushButton("Connect", saved);
  forget_ = new QPushButton("Forget", saved);
  choose_ = new QPushButton("Choose iPhone…", saved);
  choose_->setEnabled(false);
  for (QPushButton* b : {reconnect_, forget_, choose_}) {
    QFont font = b->font();
    font.setPixelSize(13);
    b->setFont(font);
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    savedButtons->addWidget(b);
  }
  savedButtons->addStretch(1);
  column->addWidget(saved);

  // Input status card.
  keystrokeStatus_ = label({}, 12, QFont::Normal, false);
  mouseStatus_ = label({}, 12, QFont::Normal, false);
  keystrokeStatus_->setWordWrap(true);
  mouseStatus_->setWordWrap(true);
  column->addWidget(card({keystrokeStatus_, mouseStatus_}, 6));

  // Manual typing row: kept hidden.
  auto* manual = new QWidget(this);
  auto* manualRow = new QHBoxLayout(manual);
  sendField_ = new QLineEdit(manual);
  send_ = new QPushButton("Send", manual);
  mouseToggle_ = new QPushButton("Mouse", manual);
  // Each control is hidden on its own as well as with the row, so showing the row alone would not
  // bring them back. They are still connected and refreshed like the visible ones.
  for (QWidget* w :
       {static_cast<QWidget*>(sendField_), static_cast<QWidget*>(send_), static_cast<QWidget*>(mouseToggle_)}) {
    manualRow->addWidget(w);
    w->hide();
  }
  send_->setEnabled(false);
  mouseToggle_->setEnabled(false);
  manual->hide();
  column->addWidget(manual);

  // Log switch, log and its actions.
  auto* switchRow = new QHBoxLayout();
  switchRow->addStretch(1);
  advancedLogs_ = new QCheckBox("Show Advanced Logs", this);
  switchRow->addWidget(advancedLogs_);
  column->addLayout(switchRow);
  logView_ = new QPlainTextEdit(this);
  logView_->setReadOnly(true);
  logView_->setFont(logFont());
  logView_->setFixedHeight(150);
  logView_->setAccessibleName("Bluetooth log");
  logView_->hide();
  column->addWidget(logView_);
  logActions_ = new QWidget(this);
  auto* logRow = new QHBoxLayout(logActions_);
  logRow->setContentsMargins(0, 0, 0, 0);
  logRow->setSpacing(8);
  auto* copy = new QPushButton("Copy Logs", logActions_);
  auto* save = new QPushButton("Save Logs…", logActions_);
  logRow->addWidget(copy);
  logRow->addWidget(save);
  logRow->addStretch(1);
  logActions_->hide();
  column->addWidget(logActions_);
  column->addStretch(1);  // the content hugs the top of a taller window

  // The controller's lifetime object is the context of these connections, so Qt drops them when it
  // is destroyed and a later click does not reach a dead controller.
  connect(prepare_, &QPushButton::clicked, controller_.lifetimeObject(), [this] { controller_.prepareTapped(); });
  connect(reset_, &QPushButton::clicked, controller_.lifetimeObject(), [this] { controller_.resetPrepareTapped(); });
  connect(reconnect_, &QPushButton::clicked, controller_.lifetimeObject(), [this] { controller_.reconnectTapped(); });
  connect(forget_, &QPushButton::clicked, controller_.lifetimeObject(),
          [this] { controller_.forgetSavedDeviceTapped(); });
  connect(choose_, &QPushButton::clicked, controller_.lifetimeObject(), [this] { controller_.connectTapped(); });
  connect(send_, &QPushButton::clicked, controller_.lifetimeObject(), [this] {
    // The field is cleared only when the controller reports success, so refused text stays there
    // for another try.
    if (controller_.sendTapped(sendField_->text().toStdString())) sendField_->clear();
  });
  connect(mouseToggle_, &QPushButton::clicked, controller_.lifetimeObject(),
          [this] { controller_.mouseToggleTapped(); });
  // Consumer-key buttons carry their consumer bit; the panel makes none.
  for (QPushButton* key : specialKeyButtons_)
    connect(key, &QPushButton::clicked, controller_.lifetimeObject(), [this, key] {
      // A button without the property sends 0, and the cast keeps only the low eight bits.
      controller_.specialKeyTapped(static_cast<std::uint8_t>(key->property("consumerBit").toUInt()),
                                   key->text().toStdString());
    });
  // The controller is told first, because appendLogEntry() checks its flag. Entries that came
  // while the log was off were not added to the view, so turning it on refills it from the buffer.
  // Turning it off lowers the minimum height but leaves the window as tall as it was.
  connect(advancedLogs_, &QCheckBox::toggled, this, [this](bool on) {
    controller_.toggleAdvancedLogs(on);
    logView_->setVisible(on);
    logActions_->setVisible(on);
    if (on) refreshVisibleLogView();
    fitHeightToContent();
  });
  connect(copy, &QPushButton::clicked, this, [this] { copyLogs(); });
  connect(save, &QPushButton::clicked, this, [this] { saveLogs(); });

  overlay_ = std::make_unique<InteractiveTutorialBluetoothPanelOverlayController>(controller_.tutorial());
  // Comes last because it styles the cards, labels and log view collected above.
  applyAppearance();
}

// Gives the status and mouse lines the plain secondary colour, like other labels in that list.
// refresh() has to follow to restore the colours the model asks for.
void BluetoothHIDPanelWindow::applyAppearance() {
  const auto colors = BluetoothPanelColors::current();
  light_ = colors.light;
  QPalette palette = AppSettings::appearancePalette(light_);
  palette.setColor(QPalette::Window, colors.background);
  palette.setColor(QPalette::WindowText, colors.primaryText);
  setPalette(palette);
  setAutoFillBackground(true);
  for (QFrame* c : cards_)
    c->setStyleSheet(QStringLiteral("QFrame#bluetoothPanelCard { background-color: %1; border-radius: 8px; }")
                         .arg(css(colors.card)));
  for (QLabel* l : primaryLabels_) l->setStyleSheet(QStringLiteral("color: %1;").arg(css(colors.primaryText)));
  for (QLabel* l : secondaryLabels_) l->setStyleSheet(QStringLiteral("color: %1;").arg(css(colors.secondaryText)));
  logView_->setStyleSheet(QStringLiteral("QPlainTextEdit { background-color: %1; color: %2; }")
                              .arg(css(colors.card), css(colors.primaryText)));
}

// Copies the whole model each time instead of tracking what changed, so it can be called at any
// point after build().
void BluetoothHIDPanelWindow::refresh() {
  const auto& model = controller_.panel();
  const auto colors = BluetoothPanelColors::current();
  status_->setText(QString::fromStdString(model.statusText));
  status_->setAccessibleName(status_->text());
  status_->setStyleSheet(QStringLiteral("color: %1;").arg(css(colors.color(model.statusColor))));
  instruction_->setText(QString::fromStdString(model.instruction));
  // The tooltip holds the whole line and is the source elideDeviceInfo() cuts from, so it must be
  // set before that call.
  deviceInfo_->setToolTip(QString::fromStdString(model.savedDeviceLine));
  deviceInfo_->setAccessibleName(deviceInfo_->toolTip());  // whole, where the drawn line is cut
  elideDeviceInfo();
  keystrokeStatus_->setText(QString::fromStdString(model.keystrokeStatusText));
  mouseStatus_->setText(QString::fromStdString(model.mouseStatusText));
  mouseStatus_->setStyleSheet(QStringLiteral("color: %1;").arg(css(colors.color(model.mouseStatusColor))));
  progress_->setVisible(model.progressAnimating);
  prepare_->setEnabled(model.prepareEnabled);
  choose_->setEnabled(model.connectEnabled);
  reconnect_->setEnabled(model.reconnectEnabled);
  forget_->setEnabled(model.forgetEnabled);
  send_->setEnabled(model.sendEnabled);
  mouseToggle_->setEnabled(model.mouseToggleEnabled);
  mouseToggle_->setText(QString::fromStdString(model.mouseToggleTitle));
  // Without a tint the empty style sheet removes an earlier one and gives the button its normal
  // look back.
  mouseToggle_->setStyleSheet(
      model.mouseToggleTint ? QStringLiteral("color: %1;").arg(css(colors.color(*model.mouseToggleTint))) : QString());
  for (QPushButton* key : specialKeyButtons_) key->setEnabled(model.specialKeysEnabled);
  fitHeightToContent();
}

void BluetoothHIDPanelWindow::fitHeightToContent() {
  // Never shorter than what the cards need at this width: the log, or a long
  // instruction, grows the window instead of squeezing the cards together.
  QLayout* column = layout();
  if (!column) return;
  // Applies pending text and visibility changes to the layout now, since the measurement below
  // would otherwise use old sizes.
  column->activate();
  // Wrapped labels need more height the narrower the window is, so the height is asked for at the
  // current width.
  const int needed =
      column->hasHeightForWidth() ? column->totalHeightForWidth(width()) : column->totalMinimumSize().height();
  // The window grows but is never shrunk here. If the content needs 520, more than the base
  // minimum, a window 390 high gets a minimum of 520 and is resized to it; when the content later
  // needs only 400, the minimum drops and the height stays 520.
  const int floor = std::max(baseMinimumHeight, needed);
  if (minimumHeight() != floor) setMinimumHeight(floor);
  if (height() < floor) resize(width(), floor);
}

void BluetoothHIDPanelWindow::elideDeviceInfo() {
  // Truncated in the middle so that the name's start and the state word stay.
  const QString full = deviceInfo_->toolTip();
  // Cuts the full line from the tooltip, not the label's own text, which may already be shortened
  // and could not grow back in a wider window.
  deviceInfo_->setText(
      deviceInfo_->fontMetrics().elidedText(full, Qt::ElideMiddle, std::max(deviceInfo_->width(), 40)));
}

// Watches the label itself because its width is set by the layout. The event is passed on, so the
// label still handles its own resize.
bool BluetoothHIDPanelWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == deviceInfo_ && event->type() == QEvent::Resize) elideDeviceInfo();
  return QWidget::eventFilter(watched, event);
}

// Only a change of width matters. fitHeightToContent() resizes the height alone, so the event it
// causes does not start another round.
void BluetoothHIDPanelWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Wrapped texts take more lines in a narrower window.
  if (event->oldSize().width() != event->size().width()) fitHeightToContent();
}

// Beside the window the user opened it from (the Easy window), else beside
// Velmora's other visible window, else centred on the screen.
void BluetoothHIDPanelWindow::placeBesideOpeningWindow() {
  // Read before this window is shown and activated, while the window the user came from can still
  // be the active one.
  QWidget* reference = QApplication::activeWindow();
  if (reference == this || (reference && !reference->isVisible())) reference = nullptr;
  // Takes the first visible normal window or dialog in the list. Tool windows, popups and tooltips
  // have other window types and are passed over.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (reference) break;
    const Qt::WindowType type = w->windowType();
    if (w != this && w->isVisible() && (type == Qt::Window || type == Qt::Dialog)) reference = w;
  }
  QWindow* handle = reference ? reference->windowHandle() : nullptr;
  const QRectF screen = EasyFloatingPanelWindow::screenArea(handle);
  if (screen.isEmpty()) return;
  const QSizeF size = EasyFloatingPanelWindow::frameSize(this, handle);
  // The centred position, kept when there is no reference window: on a screen area of 1920 by 1080
  // at the origin, a frame of 500 by 390 goes to 710, 345.
  QPointF origin(screen.center().x() - size.width() / 2, screen.center().y() - size.height() / 2);
  if (handle)
    origin = EasyFloatingPanelPlacement::tutorialPanelOrigin(QRectF(WindowSystemGeometry::frame(handle)), size, screen);
  move(origin.toPoint());
}

// refresh() comes after applyAppearance() to put the model's colours back, and before the
// placement because it can change the height that the placement measures. A panel that is already
// visible stays where it is and is only raised.
void BluetoothHIDPanelWindow::present(bool reused) {
  applyAppearance();
  refresh();
  if (!isVisible()) placeBesideOpeningWindow();
  overlay_->attach(this, prepare_, choose_, reused ? "Bluetooth panel reused" : "Bluetooth panel created");
  show();
  raise();
  activateWindow();
}

// The log is refilled here because appendLogEntry() drops entries while the window is hidden.
void BluetoothHIDPanelWindow::showEvent(QShowEvent* event) {
  controller_.setPanelVisible(true);
  elideDeviceInfo();
  if (advancedLogs_->isChecked()) refreshVisibleLogView();
  QWidget::showEvent(event);
}

// Escape arrives here too, through close(). The controller hears of the request before the window
// disappears, and ignoring the event stops Qt from carrying out the close itself.
void BluetoothHIDPanelWindow::closeEvent(QCloseEvent* event) {
  // Hidden, not closed: the next show reuses the window and its state.
  controller_.panelCloseRequested();
  event->ignore();
  hide();
}

// Entries are joined without a separator, so the line breaks come from the entries themselves. The
// last one is cut to avoid an empty line at the end: "a\n" and "b\n" become "a\nb".
void BluetoothHIDPanelWindow::refreshVisibleLogView() {
  QString text;
  for (auto& entry : controller_.logBuffer()) text += QString::fromStdString(entry);
  if (text.endsWith('\n')) text.chop(1);
  logView_->setPlainText(text);
  logView_->verticalScrollBar()->setValue(logView_->verticalScrollBar()->maximum());
}

// Skipping an entry here loses nothing that the buffer holds, as the view is rebuilt from it when
// shown again. appendPlainText() starts a new line itself, so keeping the entry's own line break
// would leave a blank line after it.
void BluetoothHIDPanelWindow::appendLogEntry(const std::string& entry) {
  if (!controller_.panel().advancedLogVisible || !isVisible()) return;
  QString line = QString::fromStdString(entry);
  if (line.endsWith('\n')) line.chop(1);
  logView_->appendPlainText(line);
  logView_->verticalScrollBar()->setValue(logView_->verticalScrollBar()->maximum());
}

void BluetoothHIDPanelWindow::copyLogs() {
  QGuiApplication::clipboard()->setText(QString::fromStdString(controller_.copyLogs()));
}

// open() returns at once and the outcome arrives through finished(). The suggested file name is
// derived from the current time.
void BluetoothHIDPanelWindow::saveLogs() {
  auto* dialog = new QFileDialog(this, "Save Logs");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setNameFilter("Plain text (*.log *.txt)");
  dialog->selectFile(
      QString::fromStdString(BluetoothHIDPanelController::suggestedLogFileName(QDateTime::currentSecsSinceEpoch())));
  QPointer<BluetoothHIDPanelWindow> weak(this);
  connect(dialog, &QFileDialog::finished, this, [weak, dialog](int result) {
    if (!weak) return;
    const QStringList files = dialog->selectedFiles();
    // An accepted dialog that yields no usable path is reported to the controller as a cancel.
    if (result != QDialog::Accepted || files.isEmpty() || files.first().isEmpty()) {
      weak->controller_.logSaveCancelled();
      return;
    }
    weak->saveLogsTo(files.first());
  });
  dialog->open();
}

// QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed save
// leaves an existing log as it was. The result goes to the controller either way, and the return
// value repeats it for the caller.
bool BluetoothHIDPanelWindow::saveLogsTo(const QString& path) {
  QSaveFile file(path);
  const QByteArray bytes = QString::fromStdString(controller_.logText()).toUtf8();
  // The checks run in order and stop at the first failure, so nothing is committed after a short
  // write. The length compared is that of the converted UTF-8 bytes, not a count of characters.
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    controller_.logSaveFailed(file.errorString().toStdString());
    return false;
  }
  controller_.logsSaved(path.toStdString());
  return true;
}

}  // namespace velmora
