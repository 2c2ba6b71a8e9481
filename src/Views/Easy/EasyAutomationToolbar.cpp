/*
 * Draws a row of controls for recording, replaying and an agent endpoint, all from one value that
 * apply() stores. The value carries the services to read from and the callbacks to run. The widget
 * keeps no recording or replay state of its own: refresh() reads it anew after apply(), after a
 * service's changed signal and after a palette change. The toggles and the replay entries call
 * back through a zero timer, and a callback that is not set is skipped. The replay menu is built
 * afresh each time it is about to open.
 */
#include "Views/Easy/EasyAutomationToolbar.h"

#include <algorithm>

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include "App/Easy/EasyModeServices.h"
#include "Automation/EasyAutomationReplaySessionSummary.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Style/VelmoraStyle.h"
#include "Views/Style/VelmoraSymbols.h"

namespace velmora {

namespace {

constexpr int controlSide = 24;
constexpr int symbolSize = 18;
// Limits the submenus in the replay menu; Play Latest and Loop Latest still search the whole list.
constexpr std::size_t listedSessions = 8;

const QColor green(52, 199, 89), orange(255, 149, 0), red(255, 59, 48), grey(142, 142, 147);

// A symbol that yields no pixmap becomes an empty icon, so callers can set the result unchecked.
QIcon tinted(const std::string& symbol, const QColor& color, int size = symbolSize) {
  QPixmap p = VelmoraSymbols::pixmap(symbol, size, color, 2);
  return p.isNull() ? QIcon() : QIcon(p);
}

// Reached with Tab and pressed with Space; a click leaves focus where it was.
QToolButton* makeButton(QWidget* parent, const char* name) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setAutoRaise(true);
  b->setFocusPolicy(Qt::TabFocus);
  b->setFixedSize(controlSide, controlSide);
  b->setIconSize(QSize(symbolSize, symbolSize));
  return b;
}

// The sheet leaves the style no focus ring of its own to draw.
QString automationButtonSheet(const QPalette& palette) {
  return QString("QToolButton{border:none;border-radius:6px;background:transparent;}"
                 "QToolButton:focus{border:2px solid %1;} QToolButton::menu-indicator{image:none;}")
      .arg(VelmoraFocusRing::color(palette).name());
}

// The Menu key counts with any modifier, F10 with Shift alone: the comparison is for equality, so
// Ctrl+Shift+F10 does not match.
bool opensContextMenu(const QKeyEvent* key) {
  return key->key() == Qt::Key_Menu || (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier);
}

// The agent toggle's symbol with its status dot in the lower trailing corner.
QIcon agentIcon(const QColor& symbol, const QColor& dot) {
  // 48 device pixels at a ratio of 2 are 24 logical ones, the units of all drawing below. The
  // symbol spans 3 to 21 and is thus centred; the dot spans 16 to 23 and is painted second, so it
  // covers the symbol's corner.
  QPixmap p(controlSide * 2, controlSide * 2);
  p.setDevicePixelRatio(2);
  p.fill(Qt::transparent);
  QPainter painter(&p);
  painter.setRenderHint(QPainter::Antialiasing);
  VelmoraSymbols::paint(painter, QRectF(3, 3, symbolSize, symbolSize), "network", symbol);
  const QRectF d(controlSide - 8, controlSide - 8, 7, 7);
  painter.setBrush(dot);
  QColor stroke(0, 0, 0);
  stroke.setAlphaF(0.18);
  painter.setPen(QPen(stroke, 0.5));
  painter.drawEllipse(d);
  return QIcon(p);
}

}  // namespace

EasyAutomationToolbar::EasyAutomationToolbar(QWidget* parent) : QWidget(parent) {
  setObjectName("easy-automation-toolbar");
  setAttribute(Qt::WA_TranslucentBackground);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 6, 8, 6);
  row->setSpacing(7);
  record_ = makeButton(this, "easy-automation-record-toggle");
  connect(record_, &QToolButton::clicked, this, [this] {
    // Runs once the click has been fully delivered, so the callback may apply a new value or
    // remove the toolbar without doing so inside the button's own signal. The timer goes with the
    // toolbar, and the callback is looked up when it fires, not when the click came.
    QTimer::singleShot(0, this, [this] {
      if (value_.toggleRecording) value_.toggleRecording();
    });
  });
  statusDot_ = new QLabel(this);
  statusDot_->setAccessibleName("Recording");  // shown only while recording
  statusSymbol_ = new QLabel(this);
  statusText_ = new QLabel(this);
  statusText_->setObjectName("easy-automation-status");
  statusCount_ = new QLabel(this);
  frameSymbol_ = new QLabel(this);
  QFont caption = font();
  // Four fifths of the normal size but at least 7 points: 13 gives 10.4, while 8 would give 6.4
  // and becomes 7. A font set in pixels reports -1 and gets 7 too.
  caption.setPointSizeF(std::max(7.0, caption.pointSizeF() * 0.8));
  for (QLabel* l : {statusText_, statusCount_}) l->setFont(caption);
  QFont bold = caption;
  bold.setBold(true);
  statusText_->setFont(bold);
  replay_ = makeButton(this, "easy-automation-replay-menu");
  replay_->setPopupMode(QToolButton::InstantPopup);
  replay_->setAccessibleName("Play saved automation");
  replayMenu_ = new QMenu(replay_);
  replay_->setMenu(replayMenu_);
  // The signal comes before the menu appears, so the entries show the sessions and replay state of
  // that moment.
  connect(replayMenu_, &QMenu::aboutToShow, this, &EasyAutomationToolbar::rebuildReplayMenu);
  agent_ = makeButton(this, "easy-automation-agent-toggle");
  agent_->setContextMenuPolicy(Qt::CustomContextMenu);
  agentMenu_ = new QMenu(agent_);
  QAction* copy =
      agentMenu_->addAction(tinted("key", palette().color(QPalette::WindowText)), "Copy Automation Access Token");
  copy->setObjectName("easy-automation-copy-access-token");
  // This menu is built once, so the callback is read from value_ at the time of use and follows
  // later calls of apply().
  connect(copy, &QAction::triggered, this, [this] {
    if (value_.copyAgentAccessToken) value_.copyAgentAccessToken();
  });
  connect(agent_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { agentMenu_->popup(agent_->mapToGlobal(at)); });
  // Also held down, from the keyboard and as a screen reader's Show Menu:
  // copying the token needs no right click.
  agent_->setMenu(agentMenu_);
  // Delayed, where the replay button pops up instantly: a plain click has to remain the endpoint
  // toggle.
  agent_->setPopupMode(QToolButton::DelayedPopup);
  agent_->installEventFilter(this);
  connect(agent_, &QToolButton::clicked, this, [this] {
    QTimer::singleShot(0, this, [this] {
      if (value_.toggleAgentEndpoint) value_.toggleAgentEndpoint();
    });
  });
  row->addStretch(1);
  for (QWidget* w : std::initializer_list<QWidget*>{record_, statusDot_, statusSymbol_, statusText_, statusCount_,
                                                    frameSymbol_, replay_, agent_})
    row->addWidget(w);
  // Equal stretches at both ends keep the row centred as status labels come and go, since hidden
  // ones take no room.
  row->addStretch(1);
  restyleButtons();
}

void EasyAutomationToolbar::restyleButtons() {
  const QString sheet = automationButtonSheet(palette());
  for (QToolButton* b : {record_, replay_, agent_}) b->setStyleSheet(sheet);
}

// Takes the context menu keys on the agent button, opens the menu at the button's lower left
// corner and swallows the key, so the button does not act on it as well.
bool EasyAutomationToolbar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == agent_ && event->type() == QEvent::KeyPress && opensContextMenu(static_cast<QKeyEvent*>(event))) {
    // Opened from the keyboard, its item is ready for Return.
    agentMenu_->popup(agent_->mapToGlobal(QPoint(0, agent_->height())));
    agentMenu_->setActiveAction(agentMenu_->actions().value(0));
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// The order matters: observe() connects to the services in the new value, so that has to be stored
// first, and refresh() then draws their present state.
void EasyAutomationToolbar::apply(EasyAutomationToolbarValue value) {
  value_ = std::move(value);
  observe();
  refresh();
}

// Old connections are cut before new ones are made. Otherwise applying the same recorder twice
// would redraw twice for each change, and a service no longer in the value would still cause
// redraws.
void EasyAutomationToolbar::observe() {
  for (const auto& c : observed_) disconnect(c);
  observed_.clear();
  auto redraw = [this] { refresh(); };
  if (value_.recorder)
    observed_.push_back(connect(value_.recorder.get(), &EasyAutomationRecorderPort::changed, this, redraw));
  if (value_.replayEngine)
    observed_.push_back(connect(value_.replayEngine.get(), &EasyAutomationReplayPort::changed, this, redraw));
  if (value_.agentEndpointServer)
    observed_.push_back(connect(value_.agentEndpointServer.get(), &EasyAgentEndpointPort::changed, this, redraw));
}

// Each service may be null, which reads as not recording, not replaying, nothing saved or not
// listening. It can be called at any time, as it sets every control from scratch.
void EasyAutomationToolbar::refresh() {
  const QColor primary = palette().color(QPalette::WindowText);
  const QColor secondary = grey;
  const QColor accent = palette().color(QPalette::Highlight);
  const bool recording = value_.recorder && value_.recorder->isRecording();
  const bool replaying = value_.replayEngine && value_.replayEngine->isReplaying();
  const bool looping = value_.replayEngine && value_.replayEngine->isLooping();
  const bool saved = value_.recorder && value_.recorder->lastSavedURL().has_value();

  record_->setIcon(tinted(recording ? "stop.circle.fill" : "record.circle", recording ? red : primary));
  const QString recordLabel = recording ? "Stop automation recording" : "Record automation";
  record_->setToolTip(recordLabel);
  record_->setAccessibleName(recordLabel);

  // All status labels are emptied and hidden first, so each branch below names just what it shows
  // and nothing is left over from the previous state.
  for (QLabel* l : {statusDot_, statusSymbol_, statusText_, statusCount_, frameSymbol_}) {
    l->clear();
    l->setToolTip({});
    l->hide();
  }
  auto showText = [&](QLabel* l, const QString& text, const QColor& color) {
    l->setText(text);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, color);
    l->setPalette(p);
    l->show();
  };
  auto showSymbol = [&](QLabel* l, const std::string& symbol, const QColor& color, const QString& help = {}) {
    l->setPixmap(VelmoraSymbols::pixmap(symbol, 12, color, 2));
    l->setToolTip(help);
    l->setAccessibleName(help);
    l->show();
  };
  // Recording takes precedence over replaying; the saved mark and the notice appear only when
  // neither is going on.
  if (recording) {
    statusDot_->setPixmap(VelmoraSymbols::dot(red, 7, 2));
    statusDot_->show();
    showText(statusText_, "REC", primary);
    showText(statusCount_, QString::number(value_.recorder->eventCount()), secondary);
    if (value_.hasFrame) showSymbol(frameSymbol_, "photo", secondary, "Frame capture available");
    else showSymbol(frameSymbol_, "photo.slash", orange, "No frame available");
  } else if (replaying) {
    showSymbol(statusSymbol_, looping ? "repeat.circle.fill" : "play.circle.fill", accent);
    showText(statusText_, looping ? "LOOP" : "PLAY", primary);
    showText(statusCount_,
             QString("%1/%2").arg(value_.replayEngine->eventIndex()).arg(value_.replayEngine->eventCount()), secondary);
  } else {
    // A recording that ended other than by a plain save says how.
    const std::string ended = value_.recorder ? value_.recorder->statusText() : std::string();
    // These four texts are ordinary states and stay silent; any other text, say "Stopped", is
    // shown in orange. The saved mark depends on the last saved URL instead, so both can be
    // visible together.
    const bool notice = !ended.empty() && ended != "Ready" && ended != "Saved" && ended != "Recording";
    if (saved) showSymbol(statusSymbol_, "checkmark.circle.fill", green, "Automation saved");
    if (notice) showText(statusText_, QString::fromStdString(ended), orange);
  }

  replay_->setIcon(tinted(replaying ? "stop.circle" : "play.circle", primary));
  replay_->setToolTip(replaying ? "Replay automation" : "Play saved automation");

  const bool listening = value_.agentEndpointServer && value_.agentEndpointServer->isListening();
  QColor symbol = primary, dot = secondary;
  QString help = "Automation off — right-click to copy access token";
  // Listening is tested before enabled. Enabled but not yet listening gives an orange dot with the
  // symbol in the text colour; with neither, the dot stays grey.
  if (listening) {
    symbol = dot = green;
    help = "Automation on — right-click to copy access token";
  } else if (value_.agentEndpointEnabled) {
    dot = orange;
    help = "Automation starting — right-click to copy access token";
  }
  agent_->setIcon(agentIcon(symbol, dot));
  agent_->setToolTip(help);
  agent_->setAccessibleName(help);
}

void EasyAutomationToolbar::rebuildReplayMenu() {
  replayMenu_->clear();
  const QColor primary = palette().color(QPalette::WindowText);
  // Each entry's action is copied into its connection and again into the timer, so it runs after
  // the menu has finished with the click and does not depend on the entry still existing.
  auto add = [&](QMenu* menu, const char* symbol, const QString& title, const std::string& id, auto action) {
    QAction* a = menu->addAction(tinted(symbol, primary), title);
    a->setObjectName(QString::fromStdString(id));
    connect(a, &QAction::triggered, this, [this, action] { QTimer::singleShot(0, this, action); });
  };
  const bool replaying = value_.replayEngine && value_.replayEngine->isReplaying();
  const std::vector<EasyAutomationReplaySessionSummary> sessions =
      value_.replayEngine ? value_.replayEngine->sessions() : std::vector<EasyAutomationReplaySessionSummary>{};
  // The session is captured by copy, because the list it comes from is local to this method and
  // gone by the time an entry is chosen.
  auto play = [this](EasyAutomationReplaySessionSummary s, bool loop) {
    return [this, s, loop] {
      if (value_.playSession) value_.playSession(s, loop);
    };
  };
  if (replaying) {
    add(replayMenu_, "stop.fill", "Stop Replay", "easy-automation-stop-replay", [this] {
      if (value_.stopReplay) value_.stopReplay();
    });
    replayMenu_->addSeparator();
  }
  if (!sessions.empty()) {
    // The latest that can be replayed; damaged ones are listed with why.
    const auto latest = std::ranges::find_if(sessions, [](const auto& s) { return !s.isDamaged(); });
    if (latest != sessions.end()) {
      add(replayMenu_, "play.fill", "Play Latest", "easy-automation-play-latest", play(*latest, false));
      add(replayMenu_, "repeat", "Loop Latest", "easy-automation-loop-latest", play(*latest, true));
    }
    replayMenu_->addSeparator();
    for (std::size_t i = 0; i < sessions.size() && i < listedSessions; ++i) {
      const auto& s = sessions[i];
      const QString detail =
          s.isDamaged() ? QStringLiteral("Damaged") : QString::number(s.replayableEventCount) + " inputs";
      QMenu* sub = replayMenu_->addMenu(QString::fromStdString(s.displayTitle()) + "\n" + detail);
      sub->menuAction()->setObjectName(QString::fromStdString("easy-automation-session-" + s.id));
      // A damaged session keeps its place in the list, but its submenu holds one disabled line
      // with the reason, and the play entries are skipped.
      if (s.isDamaged()) {
        QAction* why = sub->addAction(QString::fromStdString("Cannot replay: " + s.damage));
        why->setObjectName(QString::fromStdString("easy-automation-damaged-session-" + s.id));
        why->setEnabled(false);
        continue;
      }
      add(sub, "play.fill", "Play Once", "easy-automation-play-session-" + s.id, play(s, false));
      add(sub, "repeat", "Loop", "easy-automation-loop-session-" + s.id, play(s, true));
    }
  } else {
    QAction* none = replayMenu_->addAction("No Recordings");
    none->setObjectName("easy-automation-no-recordings");
  }
  replayMenu_->addSeparator();
  // Offered even when there are no recordings. A changed list shows the next time the menu opens,
  // as the entries are not rebuilt while it is up.
  add(replayMenu_, "arrow.clockwise", "Refresh", "easy-automation-refresh-sessions", [this] {
    if (value_.refreshSessions) value_.refreshSessions();
  });
}

void EasyAutomationToolbar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // The half-pixel inset keeps the one-pixel outline whole: at a width of 200 the path runs from
  // 0.5 to 199.5 and the stroke covers 0 to 200, with nothing cut off at the edge.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  QColor fill = palette().color(QPalette::Window);
  fill.setAlphaF(0.9);
  p.fillPath(path, fill);
  QColor stroke = palette().color(QPalette::WindowText);
  stroke.setAlphaF(0.12);
  p.setPen(QPen(stroke, 1));
  p.drawPath(path);
}

void EasyAutomationToolbar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The symbols are tinted with the appearance's text colour.
  if (event->type() != QEvent::PaletteChange) return;
  // The focus colour is written into the sheet as fixed text, so the sheets have to be built again
  // along with the icons.
  restyleButtons();
  refresh();
}

void EasyAutomationToolbar::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  const bool recording = value_.recorder && value_.recorder->isRecording();
  const bool replaying = value_.replayEngine && value_.replayEngine->isReplaying();
  const bool saved = value_.recorder && value_.recorder->lastSavedURL().has_value();
  const long sessions = value_.replayEngine ? long(value_.replayEngine->sessions().size()) : 0;
  VelmoraLogger::automation().info(
      "[EasyAutomationToolbar] appeared recording=%{bool}d replaying=%{bool}d saved=%{bool}d sessions=%ld", recording,
      replaying, saved, sessions);
  // Comes after the log line, whose session count is therefore the one from before this reload. It
  // runs on every show, so sessions added while the toolbar was hidden can be picked up.
  if (value_.refreshSessions) value_.refreshSessions();
}

}  // namespace velmora
