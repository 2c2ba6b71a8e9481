/*
 * Draws the command toolbar and keeps it in step with the value handed to apply, which is the
 * entry point for changes. apply stores the value, rebuilds the button row if the command lists
 * changed, then restyles the buttons, refills the overflow menu and refreshes availability and
 * unlock feedback, in that order. Clicks and drags go back out through the callbacks in value_,
 * which are looked up when they fire, so they use the latest value. The feedback popover is a
 * separate popup window that reports its own dismissal, and code that closes it must disconnect it
 * first.
 */
#include "Views/Easy/EasyFloatingToolbarPanelContent.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include "App/AppSettings.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Easy/EasyFloatingToolbarHostWindowDragSurface.h"
#include "Views/Style/VelmoraStyle.h"
#include "Views/Style/VelmoraSymbols.h"

namespace velmora {

namespace {

constexpr int buttonSide = 28;
constexpr int symbolSize = 18;
constexpr double cornerRadius = 8;

// A symbol that yields no pixmap gives an empty icon, so the button or menu item still works, just
// without a picture.
QIcon tinted(const std::string& symbol, const QColor& color) {
  QPixmap p = VelmoraSymbols::pixmap(symbol, symbolSize, color, 2);
  return p.isNull() ? QIcon() : QIcon(p);
}

QColor namedColor(EasyNamedColor color) {
  switch (color) {
    case EasyNamedColor::green: return QColor(52, 199, 89);
    case EasyNamedColor::orange: return QColor(255, 149, 0);
    case EasyNamedColor::red: return QColor(255, 59, 48);
    default: return QColor(142, 142, 147);
  }
}

// The buttons are styled by sheet, which the style's own focus ring does not reach.
QString buttonSheet(const QString& background, const QPalette& palette) {
  return QString("QToolButton{border:none;border-radius:8px;background:%1;}"
                 "QToolButton:focus{border:2px solid %2;}")
      .arg(background, VelmoraFocusRing::color(palette).name());
}

// The mouse timestamp travels as the event number, which the panel controller puts in its drag
// logs.
EasyToolbarDragEvent dragEvent(QMouseEvent* e) { return {e->globalPosition(), long(e->timestamp())}; }

}  // namespace

// --- unlock feedback ---------------------------------------------------------

EasyAutoUnlockFeedbackPopover::EasyAutoUnlockFeedbackPopover(const EasyAutoUnlockFeedback& feedback, bool lightScheme,
                                                             QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint), feedback_(feedback), light_(lightScheme) {
  setObjectName("easy-auto-unlock-feedback");
  setAccessibleName(QString::fromStdString(feedback.message()));
  // The popover deletes itself on close, which is why the toolbar holds it through a QPointer.
  setAttribute(Qt::WA_DeleteOnClose);
  setAttribute(Qt::WA_TranslucentBackground);
  QFont f = font();
  f.setWeight(QFont::DemiBold);
  setFont(f);
  const QFontMetrics m(f);
  // The text gets 220 less 12 of padding on both sides and 26 for the symbol and its gap (18 + 8),
  // which is 170 wide; 1000 is only generous height for wrapping. paintEvent lays the text out in
  // the same width, so the two must change together or lines will be cut off.
  const QRect text =
      m.boundingRect(QRect(0, 0, 220 - 24 - 26, 1000), Qt::TextWordWrap, QString::fromStdString(feedback.message()));
  // The 20 is the 10 left above and below the text in paintEvent; a single short line still gets
  // the symbol's height.
  setFixedSize(220, std::max(text.height(), symbolSize) + 20);
}

void EasyAutoUnlockFeedbackPopover::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(light_ ? QColor(255, 255, 255) : QColor(36, 36, 38));
  p.drawRoundedRect(QRectF(rect()), 10, 10);
  const QRectF icon(12, (height() - symbolSize) / 2.0, symbolSize, symbolSize);
  VelmoraSymbols::paint(p, icon, feedback_.systemImage(), namedColor(feedback_.symbolColor()));
  p.setPen(light_ ? Qt::black : Qt::white);
  p.drawText(QRectF(12 + symbolSize + 8, 10, width() - 24 - symbolSize - 8, height() - 20),
             Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, QString::fromStdString(feedback_.message()));
}

void EasyAutoUnlockFeedbackPopover::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Sent for every hide, whether the user clicked elsewhere or code closed the popover. The
  // toolbar answers it by clearing the feedback.
  emit dismissed();
}

// --- content -----------------------------------------------------------------

EasyFloatingToolbarPanelContent::EasyFloatingToolbarPanelContent(QWidget* parent) : QWidget(parent) {
  setObjectName("easy-floating-toolbar-content");
  setAttribute(Qt::WA_TranslucentBackground);
  dragSurface_ = new EasyFloatingToolbarHostWindowDragSurface(this);
  dragSurface_->setObjectName("easy-floating-toolbar-drag-surface");
  row_ = new QHBoxLayout(this);
  // The row is inset by 20 at the sides and 8 above and below; presses in these gaps land on the
  // drag surface beneath.
  row_->setContentsMargins(12 + 8, 8, 12 + 8, 8);
  row_->setSpacing(6);
  overflow_ = new QToolButton(this);
  overflow_->setObjectName("easy-toolbar-overflow-menu");
  overflow_->setToolTip("Show more Easy controls");
  overflow_->setAccessibleName("Show more Easy controls");
  overflow_->setPopupMode(QToolButton::InstantPopup);
  overflow_->setAutoRaise(true);
  overflow_->setFixedSize(buttonSide, buttonSide);
  overflow_->setIconSize(QSize(symbolSize, symbolSize));
  overflow_->setFocusPolicy(Qt::TabFocus);
  overflow_->setStyleSheet(buttonSheet("transparent", palette()) + " QToolButton::menu-indicator{image:none;}");
  menu_ = new QMenu(overflow_);
  menu_->setObjectName("easy-toolbar-overflow-menu-items");
  menu_->setToolTipsVisible(true);  // a disabled item says why
  overflow_->setMenu(menu_);
  connect(menu_, &QMenu::aboutToShow, this, [this] {
    VelmoraLogger::easyMode().debug("[EasyToolbarOverflow] appeared commands=%{public}s",
                                    EasyToolbarCommands::storageValue(value_.overflowCommands));
  });
  // Kept at the bottom of the stack, so buttons get their own clicks and the surface sees just
  // what falls between them.
  dragSurface_->lower();
}

EasyFloatingToolbarPanelContent::~EasyFloatingToolbarPanelContent() {
  // As a child, the popover would otherwise be destroyed by the base class after value_ and
  // popover_ are gone, and its dismissed handler uses both. It is disconnected first so that
  // deleting it does not clear the feedback.
  if (popover_) {
    popover_->disconnect(this);
    delete popover_.data();
  }
}

QToolButton* EasyFloatingToolbarPanelContent::commandButton(EasyToolbarCommand command) const {
  const auto it = buttons_.find(command);
  return it == buttons_.end() ? nullptr : it->second;
}

void EasyFloatingToolbarPanelContent::apply(EasyFloatingToolbarPanelContentValue value) {
  // Read before the new value is applied, so that the log below can tell a real change from a mere
  // refresh.
  const bool wasEnabled = dragSurface_->isDragEnabled();
  value_ = std::move(value);
  dragSurface_->setDragEnabled(value_.allowsHostWindowDragging);
  dragSurface_->beginDrag = [this](QMouseEvent* e) {
    if (value_.beginHostWindowDrag) value_.beginHostWindowDrag(dragEvent(e));
  };
  dragSurface_->updateDrag = [this](QMouseEvent* e) {
    if (value_.updateHostWindowDrag) value_.updateHostWindowDrag(dragEvent(e));
  };
  dragSurface_->endDrag = [this](QMouseEvent* e) {
    if (value_.endHostWindowDrag) value_.endHostWindowDrag(dragEvent(e));
  };
  const Logger& log = VelmoraLogger::easyMode();
  if (!rowBuilt_ || wasEnabled != value_.allowsHostWindowDragging)
    log.info("[EasyFloatingToolbarPanel] drag surface configured reason=%{public}s enabled=%{bool}d",
             std::string(rowBuilt_ ? "updateWidget" : "makeWidget"), value_.allowsHostWindowDragging);
  else
    log.debug("[EasyFloatingToolbarPanel] drag surface refreshed reason=updateWidget enabled=%{bool}d",
              value_.allowsHostWindowDragging);
  // Unchanged command lists keep their buttons, and with them focus and a press in progress. What
  // follows depends on order: restyleButtons needs the final buttons, and refreshFromBindings
  // comes last because it disables items and adds reasons to tooltips that the two steps before it
  // have just reset.
  if (!rowBuilt_ || value_.visibleCommands != shownVisible_ || value_.overflowCommands != shownOverflow_) rebuildRow();
  restyleButtons();
  rebuildMenu();
  refreshFromBindings();
  update();
}

void EasyFloatingToolbarPanelContent::rebuildRow() {
  rowBuilt_ = true;
  shownVisible_ = value_.visibleCommands;
  shownOverflow_ = value_.overflowCommands;
  // The overflow button is reused for the toolbar's whole life; it is taken out here so that it
  // can be added again after the new buttons.
  row_->removeWidget(overflow_);
  for (auto& [command, button] : buttons_) {
    row_->removeWidget(button);
    button->hide();
    button->deleteLater();  // it may be the one whose click brought this sync
  }
  buttons_.clear();
  // All widgets have been taken out by now, so the loop below frees nothing but stretch items.
  row_->addStretch(0);
  while (row_->count() > 0) delete row_->takeAt(0);
  // Equal stretches at both ends keep the buttons centred when the panel is wider than they need.
  row_->addStretch(1);
  for (EasyToolbarCommand command : value_.visibleCommands) {
    auto* button = new QToolButton(this);
    button->setObjectName(QString::fromStdString("easy-toolbar-command-" + EasyToolbarCommands::rawValue(command)));
    button->setFixedSize(buttonSide, buttonSide);
    button->setIconSize(QSize(symbolSize, symbolSize));
    // Reached with Tab and pressed with Space; a click leaves focus where it was.
    button->setFocusPolicy(Qt::TabFocus);
    connect(button, &QToolButton::clicked, this, [this, command] {
      // After the click has finished: a command may rebuild or end this toolbar.
      QTimer::singleShot(0, this,
                         [this, command] { value_.commands.performCommand(command, "floating-toolbar-visible"); });
    });
    row_->addWidget(button);
    buttons_[command] = button;
  }
  overflow_->setVisible(!value_.overflowCommands.empty());
  if (!value_.overflowCommands.empty()) row_->addWidget(overflow_);
  row_->addStretch(1);
  VelmoraLogger::easyMode().debug("[EasyToolbarPriority] candidate visible=%ld overflow=%ld",
                                  long(value_.visibleCommands.size()), long(value_.overflowCommands.size()));
}

std::vector<QWidget*> EasyFloatingToolbarPanelContent::tabStops() const {
  // The row's own order: the focus chain has the overflow menu, made first, ahead of the buttons.
  std::vector<QWidget*> stops;
  auto add = [&](QWidget* w) {
    // isVisibleTo asks whether the widget would show if the toolbar did, so the stops are right
    // even while the panel itself is hidden.
    if (w && w->isVisibleTo(this) && w->isEnabled()) stops.push_back(w);
  };
  for (EasyToolbarCommand command : shownVisible_)
    if (auto it = buttons_.find(command); it != buttons_.end()) add(it->second);
  add(overflow_);
  return stops;
}

QWidget* EasyFloatingToolbarPanelContent::nextTabStop(bool backward) const {
  const std::vector<QWidget*> stops = tabStops();
  if (stops.empty()) return nullptr;
  // focusWidget remembers the window's last focused child even when the window is not active, so
  // the answer holds while another window has the keyboard. Focus on something outside the stops
  // counts as none. With stops A, B and overflow and focus on B, forward gives overflow, and from
  // there null.
  const auto at = std::find(stops.begin(), stops.end(), window()->focusWidget());
  if (at == stops.end()) return backward ? stops.back() : stops.front();
  if (backward) return at == stops.begin() ? nullptr : *(at - 1);
  return at + 1 == stops.end() ? nullptr : *(at + 1);
}

bool EasyFloatingToolbarPanelContent::focusNextPrevChild(bool next) {
  const std::vector<QWidget*> stops = tabStops();
  QWidget* to = nextTabStop(!next);
  // nextTabStop reports the end of the row as null, which the controller uses to pass Tab to
  // another window. If the key still arrives here, focus wraps to the opposite end.
  if (!to && !stops.empty()) to = next ? stops.front() : stops.back();
  if (!to) return QWidget::focusNextPrevChild(next);
  to->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

void EasyFloatingToolbarPanelContent::restyleButtons() {
  const EasyToolbarCommandContext& c = value_.commands;
  for (auto& [command, button] : buttons_) {
    const bool active = c.isActiveCommand(command);
    const QString title = QString::fromStdString(c.actionTitle(command));
    // Plain title for now; refreshAvailability replaces it with title and reason when the command
    // is unavailable.
    button->setToolTip(title);
    button->setAccessibleName(title);
    button->setIcon(tinted(c.systemImageName(command), active ? Qt::black : Qt::white));
    button->setStyleSheet(buttonSheet(active ? "#ffffff" : "#000000", palette()));
    button->setProperty("easyActive", active);
  }
  overflow_->setIcon(tinted("ellipsis.circle", lightScheme() ? Qt::black : Qt::white));
}

void EasyFloatingToolbarPanelContent::rebuildMenu() {
  // clear deletes the old actions, so no pointer to an overflow action may be kept across apply.
  menu_->clear();
  const EasyToolbarCommandContext& c = value_.commands;
  const QColor accent = palette().color(QPalette::Highlight);
  const QColor primary = lightScheme() ? Qt::black : Qt::white;
  for (EasyToolbarCommand command : value_.overflowCommands) {
    const bool active = c.isActiveCommand(command);
    QAction* action = menu_->addAction(tinted(c.systemImageName(command), active ? accent : primary),
                                       QString::fromStdString(c.actionTitle(command)));
    action->setObjectName(
        QString::fromStdString("easy-toolbar-overflow-command-" + EasyToolbarCommands::rawValue(command)));
    action->setProperty("easyActive", active);
    // The raw value lets refreshAvailability find the command again from the action alone.
    action->setProperty("easyCommand", QString::fromStdString(EasyToolbarCommands::rawValue(command)));
    // Run after the menu has finished with the trigger: the command may lead to apply, which
    // deletes the very action being handled. With this as context, the call is dropped if the
    // toolbar goes first.
    connect(action, &QAction::triggered, this, [this, command] {
      QTimer::singleShot(0, this,
                         [this, command] { value_.commands.performCommand(command, "floating-toolbar-overflow"); });
    });
  }
}

QWidget* EasyFloatingToolbarPanelContent::feedbackAnchor() const {
  // The unlock button itself if it is in the row, else the overflow button that hides it. With
  // neither there is no anchor and no popover is shown.
  if (QToolButton* b = commandButton(EasyToolbarCommand::autoUnlock)) return b;
  for (EasyToolbarCommand c : value_.overflowCommands)
    if (c == EasyToolbarCommand::autoUnlock) return overflow_;
  return nullptr;
}

// A command that needs a phone that is not there is disabled and says why.
void EasyFloatingToolbarPanelContent::refreshAvailability() {
  const EasyToolbarCommandContext& c = value_.commands;
  for (auto& [command, button] : buttons_) {
    const std::optional<std::string> reason = c.unavailableReason(command);
    const QString title = QString::fromStdString(c.actionTitle(command));
    button->setEnabled(!reason);
    button->setToolTip(reason ? title + ": " + QString::fromStdString(*reason) : title);
    button->setAccessibleDescription(reason ? QString::fromStdString(*reason) : QString());
  }
  for (QAction* action : menu_->actions()) {
    const auto command = EasyToolbarCommands::fromRawValue(action->property("easyCommand").toString().toStdString());
    if (!command) continue;
    const std::optional<std::string> reason = c.unavailableReason(*command);
    action->setEnabled(!reason);
    action->setToolTip(reason ? action->text() + ": " + QString::fromStdString(*reason) : action->text());
  }
}

void EasyFloatingToolbarPanelContent::refreshFromBindings() {
  refreshAvailability();
  const std::optional<EasyAutoUnlockFeedback> feedback = value_.commands.easyAutoUnlockFeedback.value();
  // Feedback that was cleared or replaced takes its old popover down. Disconnecting comes before
  // close, because the dismissed handler would otherwise set the binding to nothing and wipe the
  // new feedback.
  if (popover_ && (!feedback || popover_->feedback() != *feedback)) {
    popover_->disconnect(this);
    popover_->close();
    popover_ = nullptr;
  }
  if (!feedback || popover_) return;
  QWidget* anchor = feedbackAnchor();
  // While the toolbar is hidden the feedback stays in its binding, and showEvent calls this again
  // to present it.
  if (!anchor || !isVisible()) return;
  popover_ = new EasyAutoUnlockFeedbackPopover(*feedback, lightScheme(), this);
  connect(popover_, &EasyAutoUnlockFeedbackPopover::dismissed, this, [this] {
    popover_ = nullptr;
    // The user closing the popover clears the binding as well, or the next refresh would open it
    // again.
    value_.commands.easyAutoUnlockFeedback(std::nullopt);
  });
  // The popup is a window of its own, so it is placed in global coordinates: 6 under the anchor's
  // bottom edge, with its centre on the anchor's.
  const QPoint below = anchor->mapToGlobal(QPoint(anchor->width() / 2, anchor->height() + 6));
  popover_->move(below.x() - popover_->width() / 2, below.y());
  popover_->show();
}

void EasyFloatingToolbarPanelContent::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool light = lightScheme();
  const std::string style = value_.sanitizedBackgroundStyle();
  QColor fill = light ? QColor(255, 255, 255) : QColor(0, 0, 0);
  // A style other than these two keeps the opaque fill.
  if (style == "minimal") {
    fill.setAlphaF(0.72);
  } else if (style == "glass") {
    fill = light ? QColor(246, 246, 246) : QColor(40, 40, 42);
    fill.setAlphaF(0.86);
  }
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
  p.fillPath(path, fill);
}

void EasyFloatingToolbarPanelContent::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  dragSurface_->setGeometry(rect());
  dragSurface_->lower();
}

void EasyFloatingToolbarPanelContent::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refreshFromBindings();
  // The bindings are refreshed at each show, but the appearance is logged just once per toolbar.
  if (appeared_) return;
  appeared_ = true;
  VelmoraLogger::easyMode().info(
      "[EasyFloatingToolbarPanel] content appeared visibleCount=%ld overflowCount=%ld visibleCommands=%{public}s "
      "overflowCommands=%{public}s chrome=minimal-buttons-only hostWindowDragging=%{bool}d backgroundStyle=%{public}s",
      long(value_.visibleCommands.size()), long(value_.overflowCommands.size()),
      EasyToolbarCommands::storageValue(value_.visibleCommands),
      EasyToolbarCommands::storageValue(value_.overflowCommands), value_.allowsHostWindowDragging,
      value_.sanitizedBackgroundStyle());
}

}  // namespace velmora
