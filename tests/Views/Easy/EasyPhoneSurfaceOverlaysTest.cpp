// The phone surface's overlays as widgets: the status cards' content, the
// cursor bridge's balance and the pointer overlays' notifications.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <cmath>
#include <functional>

#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Platform/Desktop/CursorVisibility.h"
#include "Platform/Queues/ManualQueue.h"
#include "Views/Controls/ActivitySpinner.h"
#include "Views/Easy/EasyAirPlayVideoIdleOverlay.h"
#include "Views/Easy/EasyBluetoothAutoConnectOverlay.h"
#include "Views/Easy/EasyBluetoothGestureFeedbackOverlay.h"
#include "Views/Easy/EasyBroadcastRecoveryOverlay.h"
#include "Views/Easy/EasyLocalCursorVisibilityBridge.h"
#include "Views/Easy/EasyOverlayCard.h"
#include "Views/Easy/EasyPanelStyle.h"
#include "Views/Easy/EasyPointerTransportOverlay.h"
#include "Views/Easy/EasyRotationMismatchOverlay.h"
#include "Views/WidgetTestSupport.h"
#include "support/LogCapture.h"

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// ------------------------------------------------------------ status cards

TEST(EasyStatusOverlays, IdleAgeTextRoundsToWholeSeconds) {
  // With no age at all the text falls back to a waiting message instead of a number.
  EXPECT_EQ(EasyAirPlayVideoIdleOverlay::ageText(std::nullopt), "Waiting for new AirPlay frames");
  struct Row {
    double age;
    const char* text;
  };
  // 61.7 giving 62 shows that the age is rounded, not cut off, and that it stays in seconds past a
  // minute; 0.4 goes down to 0.
  for (const Row& r : {Row{0.4, "Last video update 0s ago"}, Row{12.4, "Last video update 12s ago"},
                       Row{61.7, "Last video update 62s ago"}})
    EXPECT_EQ(EasyAirPlayVideoIdleOverlay::ageText(r.age), r.text) << r.age;
}

// Nothing else redraws while the phone sends nothing: the age counts on by itself.
TEST(EasyStatusOverlays, IdleAgeCountsOnWhileShown) {
  // The overlay is a child of the picture, so the picture deletes it at the end of the test.
  QWidget picture;
  picture.resize(390, 844);
  auto* overlay = new EasyAirPlayVideoIdleOverlay(77, false, &picture);
  overlay->resize(picture.size());
  picture.show();
  auto* age = overlay->findChild<QLabel*>("easy-airplay-video-idle-age");
  ASSERT_TRUE(age);
  // The age is read from the accessible name, which carries the whole sentence whatever the label
  // draws.
  EXPECT_EQ(age->accessibleName(), "Last video update 77s ago");
  EXPECT_TRUE(waitUntil(
      [&] {
        // The count can only move on when events are handled, so each look lets the event loop run
        // for up to 50 ms.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        const QString text = age->accessibleName();
        // Split at spaces, the fourth word is the age: "77s" loses its last letter and becomes 77.
        // Waiting for 79 rather than 78 asks for at least two seconds of counting, and a late look
        // that finds 80 or more passes too.
        return text.startsWith("Last video update ") && text.section(' ', 3, 3).chopped(1).toInt() >= 79;
      },
      std::chrono::seconds(30)))
      << age->accessibleName().toStdString();
  // A new report restarts the count from its own age.
  overlay->setLastFrameAgeSeconds(5);
  // No events are handled between the call and this check, so the new age has to be on the label
  // when the setter returns.
  EXPECT_EQ(age->accessibleName(), "Last video update 5s ago");
}

// Feeds the warning card far more text than fits and checks that the drawn text is cut while the
// accessible name stays whole, then that the dismiss button calls back once.
TEST(EasyStatusOverlays, RotationWarningLabelCutsAndDismisses) {
  // 400 letters without a space give the line breaking nowhere to wrap, so the text has to be
  // split inside a word and still end within its lines.
  const std::string longMessage(400, 'm');
  EasyRotationMismatchWarning warning{"usb", "axis", "Rotation differs", "Mouse axes may be wrong " + longMessage,
                                      "frame=portrait displayed=landscape " + std::string(200, 'd')};
  int dismissed = 0;
  QWidget host;
  host.resize(360, 200);
  auto* card = new EasyRotationMismatchOverlay(
      warning, [&] { ++dismissed; }, false, &host);
  // The width is the host's 360 less 12 on either side. heightForWidth is not positive when a
  // widget's height doesn't depend on its width, and the size hint serves then.
  card->setGeometry(12, 12, 336, card->heightForWidth(336) > 0 ? card->heightForWidth(336) : card->sizeHint().height());
  host.show();
  settle();
  // The name joins title and message with a full stop and a space. The detail line is not part of
  // it.
  EXPECT_EQ(card->accessibleName(), QString::fromStdString("Rotation differs. Mouse axes may be wrong " + longMessage));
  QAbstractButton* dismiss = card->dismissButton();
  EXPECT_EQ(dismiss->objectName(), "easy-rotation-warning-dismiss");
  EXPECT_EQ(dismiss->accessibleName(), "Dismiss rotation warning");
  EXPECT_EQ(dismiss->toolTip(), "Dismiss rotation warning");
  EXPECT_EQ(dismiss->size(), QSize(22, 22));
  // The message keeps two lines, the detail one, each ending elided.
  for (auto* text : card->findChildren<EasyOverlayText*>()) {
    // text() holds what is drawn, with a line break between the drawn lines, so one break means
    // two lines; fullText() holds the uncut words.
    const int lines = int(text->text().count('\n')) + 1;
    EXPECT_LE(lines, text->maximumLines()) << text->fullText().left(20).toStdString();
    // Only the message and the detail are longer than 100 characters. The short title fits and
    // must not be required to end in an ellipsis.
    if (text->fullText().size() > 100) {
      EXPECT_TRUE(text->text().endsWith(QChar(0x2026))) << text->text().toStdString();
    }
  }
  QTest::mouseClick(dismiss, Qt::LeftButton);
  EXPECT_EQ(dismissed, 1);
}

// Checks the accent colour for pairs of kind and listening state, then lays out two cards that
// differ only in their badge to compare where their titles start.
TEST(EasyStatusOverlays, RecoveryAccentFallbacksAndBadgeColumn) {
  using K = EasyBroadcastUISnapshot::Kind;
  struct Row {
    K kind;
    bool listening;
    EasyNamedColor accent;
  };
  // Listening matters for a stale broadcast: orange while still listening, red when not. A failed
  // one is red either way, so the listening flag must not be looked at before the kind there.
  for (const Row& r : {Row{K::idle, false, EasyNamedColor::secondary}, Row{K::listening, false, EasyNamedColor::blue},
                       Row{K::connecting, true, EasyNamedColor::blue}, Row{K::live, false, EasyNamedColor::green},
                       Row{K::stale, true, EasyNamedColor::orange}, Row{K::stale, false, EasyNamedColor::red},
                       Row{K::disconnected, true, EasyNamedColor::orange}, Row{K::failed, true, EasyNamedColor::red},
                       Row{K::failed, false, EasyNamedColor::red}})
    EXPECT_EQ(EasyBroadcastRecoveryOverlay::accent(r.kind, r.listening), r.accent) << toString(r.kind);

  QWidget host;
  host.resize(420, 200);
  // Title, message and guidance stay unset on purpose, because the checks below are about what the
  // card puts in their place.
  EasyBroadcastUISnapshot snapshot;
  snapshot.kind = K::stale;
  snapshot.statusBadge = "Stale";
  snapshot.statusDetail = "No frames for 4 s";
  snapshot.isListening = true;
  auto* shortBadge = new EasyBroadcastRecoveryOverlay(snapshot, {}, false, &host);
  shortBadge->setGeometry(0, 0, 420, shortBadge->sizeHint().height());
  // The second card gets a much longer badge and is otherwise the same, so a difference in the
  // title's position could come only from the badge's width.
  snapshot.statusBadge = "Mobile App Pause";
  auto* wideBadge = new EasyBroadcastRecoveryOverlay(snapshot, {}, false, &host);
  wideBadge->setGeometry(0, 100, 420, wideBadge->sizeHint().height());
  host.show();
  settle();
  // findChildren lists the texts in the order they stand under their parents, so the indices below
  // rely on title, message and guidance being added in that order. The badge is not an
  // EasyOverlayText, or there would be four.
  auto texts = shortBadge->findChildren<EasyOverlayText*>();
  ASSERT_EQ(texts.size(), 3);
  // Title and message fall back to the detail; guidance keeps its line.
  EXPECT_EQ(texts[0]->fullText(), "No frames for 4 s");
  EXPECT_EQ(texts[1]->fullText(), "No frames for 4 s");
  // A single space instead of an empty string gives the guidance line a height, which the next
  // check confirms, so the card doesn't change size when guidance comes or goes.
  EXPECT_EQ(texts[2]->fullText(), " ");
  EXPECT_GT(texts[2]->height(), 0);
  // Equal x positions mean that the badge sits in a column whose width doesn't follow its words.
  EXPECT_EQ(shortBadge->titleLabel()->x(), wideBadge->titleLabel()->x());
  // The border takes its colour from the same rule as accent(): stale while listening is orange,
  // here at 0.35 opacity.
  EXPECT_EQ(shortBadge->look().border, EasyPanelStyle::withAlpha(EasyPanelStyle::named(EasyNamedColor::orange), 0.35));
}

// Takes one overlay through connected, another attempt, set-up required and deletion. It checks
// the log line written at each change and that a button exists only in the set-up phase.
TEST(EasyStatusOverlays, AutoConnectOnlySetupIsAButtonAndChangesLog) {
  LogCapture log;
  const LogLine overlayLine{.category = "EasyMode", .tag = "BluetoothAutoConnectOverlay"};
  // Counts the overlay's lines for one phase and attempt. A line counts only if it also has the
  // message and detail keys, so a line that lost either of them fails the test. Numbers are
  // compared as text, hence "3".
  auto linesFor = [&](const char* phase, const char* attempt) {
    return log.countLines(
        {.tag = overlayLine.tag, .fields = {{"phase", phase}, {"attempt", attempt}}, .keys = {"message", "detail"}});
  };
  using P = BluetoothAutoConnectOverlayPhase;
  BluetoothAutoConnectOverlayState connected{P::connected, "Keyboard connected", "iPhone", 3, 1};
  int actions = 0;
  QWidget host;
  host.resize(390, 120);
  auto* overlay = new EasyBluetoothAutoConnectOverlay(
      connected, [&] { ++actions; }, false, &host);
  overlay->setGeometry(0, 0, 390, 60);
  host.show();
  settle();
  EXPECT_EQ(overlay->objectName(), "easy-bluetooth-autoconnect-overlay");
  // Outside the set-up phase there must be no button at all, neither through the accessor nor as a
  // child found by name, since a leftover one could still take clicks or focus.
  EXPECT_EQ(overlay->setupButton(), nullptr);
  EXPECT_EQ(host.findChild<QWidget*>("easy-bluetooth-autoconnect-setup"), nullptr);
  EXPECT_EQ(overlay->card()->look().border,
            EasyPanelStyle::withAlpha(EasyPanelStyle::named(EasyNamedColor::green), 0.35));
  EXPECT_EQ(linesFor("connected", "3"), 1u) << log.dump();  // appeared

  // The same state again writes nothing; another attempt is a change.
  log.clear();
  overlay->setState(connected);
  EXPECT_EQ(log.countLines(overlayLine), 0u) << log.dump();
  BluetoothAutoConnectOverlayState again = connected;
  again.attemptID = 4;
  overlay->setState(again);
  // The total and the count for attempt 4 are both 1, so the change wrote its own line and no
  // other line under this tag.
  EXPECT_EQ(log.countLines(overlayLine), 1u);
  EXPECT_EQ(linesFor("connected", "4"), 1u);

  BluetoothAutoConnectOverlayState setup{P::setupRequired, "Set up mouse control", "Open the guide", 5, 0};
  // The same overlay object changes phase here, so the button has to be created on a state change
  // and not only in the constructor.
  overlay->setState(setup);
  settle();
  QAbstractButton* button = overlay->setupButton();
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->objectName(), "easy-bluetooth-autoconnect-setup");
  EXPECT_EQ(button->accessibleName(), "Complete setup tutorial");
  EXPECT_EQ(button->toolTip(), "Open setup tutorial");
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(actions, 1);
  // Cleared so that the line counted after the deletion can't be the one written when the set-up
  // state came in.
  log.clear();
  // Deleting the overlay takes it out of the host's children, so the host doesn't delete it again.
  // The line it writes must carry the last state, phase setupRequired and attempt 5, not the first
  // one.
  delete overlay;
  EXPECT_EQ(linesFor("setupRequired", "5"), 1u) << log.dump();  // disappeared
  // The connecting phase has no symbol, and callers get a null pointer rather than an empty
  // string, so they must check before using it.
  EXPECT_EQ(EasyBluetoothAutoConnectOverlay::indicatorSymbol(P::connecting), nullptr);
  EXPECT_STREQ(EasyBluetoothAutoConnectOverlay::indicatorSymbol(P::failed), "exclamationmark.triangle.fill");
}

// Over a white and over a black picture, in either appearance, each card's
// texts keep 4.5:1 against the plate as the card draws it there.
TEST(EasyStatusOverlays, CardTextsStayReadableOverAnyPicture) {
  // Undoes the sRGB transfer curve for one channel from 0 to 1, because luminance adds up only in
  // linear light.
  auto channel = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  auto luminance = [&](QColor c) {
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  // The lighter colour goes on top whichever argument it is, so the order doesn't matter and the
  // result is at least 1. White against black gives (1 + 0.05) / (0 + 0.05) = 21.
  auto contrast = [&](QColor a, QColor b) {
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
  };
  // Lays a colour that may be translucent over one taken as opaque: white at half opacity over
  // black gives 0.5 in each channel. The result is opaque and can go straight into contrast().
  auto over = [](QColor top, QColor below) {
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + below.redF() * (1 - a)),
                            float(top.greenF() * a + below.greenF() * (1 - a)),
                            float(top.blueF() * a + below.blueF() * (1 - a)));
  };
  using P = BluetoothAutoConnectOverlayPhase;
  using K = EasyBroadcastUISnapshot::Kind;
  // Each card comes with a function that builds it, because the loops below need a fresh one for
  // every combination. The widget belongs to the picture passed in.
  struct Card {
    const char* name;
    std::function<QWidget*(bool light, QWidget* picture)> make;
  };
  const Card cards[] = {
      {"bluetooth connecting",
       [](bool light, QWidget* picture) -> QWidget* {
         return new EasyBluetoothAutoConnectOverlay({P::connecting, "Bluetooth connecting", "Looking for iPhone", 1, 0},
                                                    {}, light, picture);
       }},
      {"airplay idle",
       [](bool light, QWidget* picture) -> QWidget* { return new EasyAirPlayVideoIdleOverlay(12, light, picture); }},
      {"recovery",
       [](bool light, QWidget* picture) -> QWidget* {
         EasyBroadcastUISnapshot snapshot;
         snapshot.kind = K::connecting;
         snapshot.isListening = true;
         snapshot.statusBadge = "Connecting";
         snapshot.statusDetail = "Waiting for the first frame";
         return new EasyBroadcastRecoveryOverlay(snapshot, {}, light, picture);
       }},
      {"rotation",
       [](bool light, QWidget* picture) -> QWidget* {
         return new EasyRotationMismatchOverlay({"usb", "axis", "Rotation differs", "Mouse axes may be wrong", "frame"},
                                                {}, light, picture);
       }},
  };
  for (const Card& card : cards)
    for (bool light : {true, false})
      for (QColor beneath : {QColor(Qt::white), QColor(Qt::black)}) {
        const std::string what =
            std::string(card.name) + (light ? " light over " : " dark over ") + beneath.name().toStdString();
        // The picture lives for one combination only and takes its card with it, so no state or
        // running animation carries over to the next.
        QWidget picture;
        // The picture has to paint its own window colour, since the card's plate is measured as
        // blended with whatever lies beneath it.
        picture.setAutoFillBackground(true);
        QPalette palette = picture.palette();
        palette.setColor(QPalette::Window, beneath);
        picture.setPalette(palette);
        picture.resize(390, 240);
        QWidget* overlay = card.make(light, &picture);
        overlay->setGeometry(0, 0, 390, 240);
        picture.show();
        // A factory may return the card itself or an overlay that holds one, so the search among
        // the children runs only when the cast fails.
        EasyOverlayCard* plateCard = qobject_cast<EasyOverlayCard*>(overlay);
        if (!plateCard) plateCard = overlay->findChild<EasyOverlayCard*>();
        ASSERT_TRUE(plateCard) << what;
        // Once its entrance is over: no fade left and the card where it was at the look before.
        QPoint at(-1, -1), before;
        // A look passes when no widget has a graphics effect left and the card stands where the
        // look before found it. Starting from (-1, -1) keeps the first look from matching a
        // settled card, so it takes two looks. Measuring earlier would catch faded colours and a
        // moving plate.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
              settle();
              before = at;
              at = plateCard->mapTo(&picture, QPoint(0, 0));
              bool fading = overlay->graphicsEffect();
              for (QWidget* w : overlay->findChildren<QWidget*>()) fading = fading || w->graphicsEffect();
              return !fading && at == before;
            },
            5000))
            << what;
        // The grab renders the picture and its children together, so the pixel read below already
        // contains the plate's translucency over the white or black.
        const QImage shot = picture.grab().toImage();
        // Inside the card's top padding, halfway along.
        const QPoint inPlate = plateCard->mapTo(&picture, QPoint(plateCard->width() / 2, 3));
        // Three rows below the card's top edge no text is drawn, so the pixel is pure plate and
        // not part of a letter.
        const QColor plate = shot.pixelColor(inPlate);
        int texts = 0;
        for (QLabel* label : overlay->findChildren<QLabel*>()) {
          // Hidden labels and blank ones, such as a guidance line holding only a space, draw no
          // ink whose contrast could matter.
          if (!label->isVisibleTo(&picture) || label->text().trimmed().isEmpty()) continue;
          ++texts;
          // The text colour may be translucent itself, so it is blended with the measured plate
          // first. Its raw palette value would give a contrast that nobody sees.
          const QColor ink = over(label->palette().color(QPalette::WindowText), plate);
          EXPECT_GE(contrast(ink, plate), 4.5) << what << ": " << label->text().toStdString();
        }
        // Without this count a card whose labels were all skipped would pass without one contrast
        // being checked.
        EXPECT_GE(texts, 2) << what;
      }
}

// ------------------------------------------------------------- cursor bridge

// The system count: each hide raises it, each unhide lowers it.
struct CountingCursor final : CursorVisibility {
  // hidden is the balance, hides less unhides, and should be 0 or 1 throughout. It would turn
  // negative if a restore came without a hide. The two totals show a repeated hide even when the
  // balance has come back to 0.
  int hidden = 0, hides = 0, unhides = 0;
  void hide() override { ++hidden, ++hides; }
  void unhide() override { --hidden, ++unhides; }
};

// Fatal assertions can be used only in functions that return void, hence the wrapper. A failure
// leaves this helper only, so the calling test goes on to its next line.
void activate(QWidget& window) { ASSERT_TRUE(activateWindow(window)); }

// The cards' drawings are kept for the paints the picture beneath asks for:
// each still draws as it did, a plain label's text and a spinner's steps, and
// a change of text or step is drawn anew.
TEST(EasyStatusOverlays, KeptDrawingsFollowTextAndSpinnerSteps) {
  QWidget host;
  host.resize(240, 80);
  auto* text = new EasyOverlayText("Connecting keyboard", QFont("DejaVu Sans", 11), QColor(240, 240, 240), 1, &host);
  // The text and the plain label are the same size, 200 by 24, so that their pictures can be
  // compared pixel by pixel.
  text->setGeometry(0, 0, 200, 24);
  auto* label = new QLabel(&host);
  label->setGeometry(0, 40, 200, 24);
  auto spinner = std::make_unique<ActivitySpinner>(16);
  host.show();
  spinner->show();
  settle();
  // Dresses the plain label in the text's font and palette and compares the two pictures. The
  // label serves as the reference for how the words would look without a kept drawing.
  auto drawnLike = [&](const QString& words) {
    label->setFont(text->font());
    label->setPalette(text->palette());
    label->setText(words);
    return text->grab().toImage() == label->grab().toImage();
  };
  const QImage first = text->grab().toImage();
  EXPECT_TRUE(drawnLike("Connecting keyboard"));
  EXPECT_EQ(text->grab().toImage(), first);  // kept
  text->setFullText("Keyboard connected");
  // A drawing kept from the old words would still equal the first picture here. The comparison
  // after it shows that the new one is also right and not merely different.
  EXPECT_NE(text->grab().toImage(), first);
  EXPECT_TRUE(drawnLike("Keyboard connected"));

  const QImage step = spinner->grab().toImage();
  EXPECT_EQ(spinner->grab().toImage(), step);
  // A spinner that went on showing its kept drawing after its step had changed would never differ,
  // and the wait would run out.
  ASSERT_TRUE(waitUntil([&] { return spinner->grab().toImage() != step; }));
}

// Drives the bridge through its ways of hiding and restoring: the setting, entering and leaving,
// window activation, a move to another window and deletion. The rule is that the cursor is hidden
// only with the setting on, the pointer inside and the window active, and that each hide is undone
// once.
TEST(EasyLocalCursorVisibilityBridge, OwesAtMostOneUnhideOnEveryPath) {
  LogCapture log;
  // Why the cursor was hidden or restored is written only to the log.
  auto logged = [&](const char* reason) {
    return log.has({.category = "EasyMode", .tag = "EasyCursor", .fields = {{"reason", reason}}});
  };
  // Declared before the windows so that it is destroyed after them. The bridge holds on to the
  // cursor and may still restore it while being torn down.
  CountingCursor cursor;
  QWidget window, other;
  window.resize(200, 300);
  other.resize(100, 100);
  auto* surface = new QWidget(&window);
  surface->setGeometry(0, 0, 200, 300);
  auto* bridge = new EasyLocalCursorVisibilityBridge(cursor, surface);
  window.show();
  other.show();
  activate(window);
  EXPECT_EQ(bridge->observedWindow(), window.windowHandle());
  // Enter and leave are sent to the surface, not to the bridge, which has to notice them on its
  // parent. sendEvent delivers at once, so the counts can be checked on the next line without a
  // real pointer.
  auto enter = [&] {
    QEvent e(QEvent::Enter);
    QCoreApplication::sendEvent(surface, &e);
  };
  auto leave = [&] {
    QEvent e(QEvent::Leave);
    QCoreApplication::sendEvent(surface, &e);
  };

  // Off by default: entering hides nothing.
  enter();
  EXPECT_EQ(cursor.hidden, 0);
  // The pointer was recorded as inside although the setting was off, so turning the setting on
  // hides at once without a new enter.
  bridge->update(true);
  EXPECT_EQ(cursor.hidden, 1);
  EXPECT_TRUE(logged("setting-changed"));
  bridge->update(true);
  EXPECT_EQ(log.countLines({.tag = "EasyCursor", .keys = {"enabled"}}), 1u) << "a repeated setting is no update";
  // A second enter while already hidden must not hide again: a system that counts hides would then
  // need two restores, and the bridge gives one.
  enter();
  EXPECT_EQ(cursor.hides, 1);
  leave();
  EXPECT_EQ(cursor.hidden, 0);
  EXPECT_TRUE(logged("mouse-exited"));

  enter();
  EXPECT_EQ(cursor.hidden, 1);
  activate(other);
  EXPECT_EQ(cursor.hidden, 0);
  EXPECT_TRUE(logged("window-resigned-key"));
  // No exit arrives while inactive; coming back hides again.
  leave();
  activate(window);
  EXPECT_EQ(cursor.hidden, 1);
  EXPECT_TRUE(logged("window-became-key"));

  // Switching off and on again with the pointer inside restores and hides without any enter or
  // leave event.
  bridge->update(false);
  EXPECT_EQ(cursor.hidden, 0);
  bridge->update(true);
  EXPECT_EQ(cursor.hidden, 1);
  // Moving to another window restores first and watches the new one only.
  surface->setParent(&other);
  surface->show();
  settle();
  EXPECT_EQ(bridge->observedWindow(), other.windowHandle());
  EXPECT_EQ(cursor.hidden, 0);
  EXPECT_TRUE(logged("viewDidMoveToWindow"));
  // Activating the old window first makes sure that the other one really goes from inactive to
  // active, which is the change the bridge hides on.
  activate(window);
  activate(other);
  EXPECT_EQ(cursor.hidden, 1);  // the pointer is still recorded inside
  // Deleted while it still owes a restore, so the destructor has to pay it.
  delete bridge;
  EXPECT_EQ(cursor.hidden, 0);
  EXPECT_TRUE(logged("deinit"));
  EXPECT_EQ(cursor.hides, cursor.unhides);
}

// Covers a button with the raised bridge and checks that neither hit testing nor a click stops at
// the bridge.
TEST(EasyLocalCursorVisibilityBridge, ClicksReachTheSurfaceBelow) {
  CountingCursor cursor;
  QWidget window;
  window.resize(200, 200);
  int clicks = 0;
  auto* button = new QPushButton("Below", &window);
  button->setGeometry(0, 0, 200, 200);
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  auto* bridge = new EasyLocalCursorVisibilityBridge(cursor, &window);
  bridge->setGeometry(0, 0, 200, 200);
  bridge->raise();
  window.show();
  settle();
  // childAt passes over widgets that are transparent to the mouse, so getting the button back
  // although the bridge lies on top shows that the bridge is one of them.
  EXPECT_EQ(window.childAt(100, 100), button);
  // The click goes to the native window, so Qt itself picks the widget under the point. Sent to
  // the button directly, it would succeed even with the bridge in the way.
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(100, 100));
  EXPECT_EQ(clicks, 1);
}

// ---------------------------------------------------------- gesture feedback

struct FeedbackFixture : ::testing::Test {
  // The queue is built from this time source, so it has to be declared first. The host comes after
  // the queue and the centre and is therefore destroyed before them, along with the overlay that
  // uses both.
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  ManualQueue main{"main", time};
  NotificationCenter center;
  QWidget host;
  // Owned by the host as its child. A test may delete it earlier, because Qt then removes it from
  // the host.
  EasyBluetoothGestureFeedbackOverlay* overlay = nullptr;

  void SetUp() override {
    // Half of a 390 by 844 phone in each direction, so one phone point is half a view point in the
    // tests below.
    host.resize(195, 422);
    overlay = new EasyBluetoothGestureFeedbackOverlay(center, main, &host);
    overlay->setGeometry(0, 0, 195, 422);
  }
  // What the overlay queues on main runs only when the queue is told to, so each post drains it
  // before the test looks at the result.
  void post(std::map<std::string, std::any> info) {
    center.post(NotificationName::easyBluetoothPointerFeedback, nullptr, std::move(info));
    main.runPending();
  }
  // The kind is put into the std::any as a std::string. A bare literal would be stored as a
  // character pointer, which a lookup for std::string doesn't match.
  void post(const std::string& kind, double x, double y) { post({{"kind", kind}, {"x", x}, {"y", y}}); }
};

TEST_F(FeedbackFixture, MapsPhonePointsWithTheYAxisTurned) {
  EXPECT_EQ(overlay->viewPoint(0, 0), QPointF(0, 422));
  EXPECT_EQ(overlay->viewPoint(390, 844), QPointF(195, 0));
  // x is 100 × 195 / 390 = 50. y is counted from the bottom, so 200 × 422 / 844 = 100 becomes 422
  // − 100 = 322.
  EXPECT_EQ(overlay->viewPoint(100, 200), QPointF(50, 322));
  overlay->setPhoneScreenSize({0, 844});
  // A phone size with a zero side can't be scaled from, so the whole point becomes (0, 0), and the
  // valid height isn't used alone.
  EXPECT_EQ(overlay->viewPoint(100, 200), QPointF(0, 0));
}

// Sends the feedback kinds in one long sequence. State carries over from step to step, so the
// order of the posts matters to the checks.
TEST_F(FeedbackFixture, KindsDrawTheirShapes) {
  post("clutchMove", 10, 10);
  EXPECT_FALSE(overlay->pressIndicator());
  post("tap", 195, 422);
  EXPECT_EQ(overlay->rippleCount(), 1u);
  EXPECT_EQ(overlay->ripple(0).position, QPointF(97.5, 211));
  // None of these kinds may leave a dot or a trail. "Tap" is among them because kinds are compared
  // with their case.
  for (const char* other : {"dragMoveFinal", "liveMove", "liveMoveAbsolute", "agentTap", "Tap"}) post(other, 10, 10);
  // A start without x, and then one with x given as text, are dropped whole; neither may put a dot
  // at a made-up position.
  post({{"kind", std::string("clutchStart")}, {"y", 20.0}});
  post({{"kind", std::string("clutchStart")}, {"x", std::string("20")}, {"y", 20.0}});
  EXPECT_FALSE(overlay->pressIndicator());
  EXPECT_FALSE(overlay->hasTrail());

  // A move without a start begins a trail but shows no dot.
  post("dragMove", 0, 0);
  EXPECT_TRUE(overlay->hasTrail());
  EXPECT_FALSE(overlay->pressIndicator());
  post("dragStart", 100, 100);
  ASSERT_TRUE(overlay->pressIndicator());
  EXPECT_EQ(overlay->pressIndicator()->color, EasyPanelStyle::named(EasyNamedColor::green));
  // The start begins a new trail, so the point left by the move before it is gone and only the
  // start point counts.
  EXPECT_EQ(overlay->trailPoints().size(), 1u);
  // 1.5 view points (3 phone points) only move the dot; 2 extend the trail.
  post("dragMove", 103, 100);
  EXPECT_EQ(overlay->trailPoints().size(), 1u);
  EXPECT_EQ(overlay->pressIndicator()->position, overlay->viewPoint(103, 100));
  // The distance is measured from the last point of the trail, not from the dot. From 100 to 104
  // is 4 phone points or 2 view points, enough to extend; from the dot at 103 it would be only
  // 0.5.
  post("dragMoveAbsolute", 104, 100);
  EXPECT_EQ(overlay->trailPoints().size(), 2u);
  // The clean-up after a drag end also takes a dot shown in the meantime.
  post("dragEnd", 120, 100);
  post("clutchEnd", 0, 0);
  post("clutchStart", 50, 50);
  EXPECT_EQ(overlay->pressIndicator()->color, EasyPanelStyle::blue());
  // The two steps bracket the delay of the clean-up: still pending at 170 ms, done at 190 ms. The
  // manual clock makes this exact on a slow machine.
  time->advance(170ms);
  EXPECT_TRUE(overlay->pressIndicator());
  time->advance(20ms);
  EXPECT_FALSE(overlay->pressIndicator());
  EXPECT_FALSE(overlay->hasTrail());

  post("rotationReset", 195, 422);
  EXPECT_EQ(overlay->pressIndicator()->color, EasyPanelStyle::orange());
  time->advance(280ms);
  EXPECT_FALSE(overlay->pressIndicator());
  // A gone overlay ignores its pending clean-up.
  post("dragEnd", 1, 1);
  // The clean-up queued by the drag end is still waiting when the overlay goes. Advancing the
  // clock afterwards runs it, and it must not touch the deleted widget.
  delete overlay;
  time->advance(1s);
}

TEST_F(FeedbackFixture, RipplesRemoveThemselves) {
  host.show();
  post("tap", 10, 10);
  post("tap", 20, 20);
  EXPECT_EQ(overlay->rippleCount(), 2u);
  // The manual clock stands still here, so the ripples have to end by the real event loop, which
  // this macro keeps running while it waits.
  QTRY_COMPARE_WITH_TIMEOUT(overlay->rippleCount(), 0u, 5000);
}

// -------------------------------------------------------------- pointer transport

TEST(EasyPointerTransportOverlay, ReadsSamplesAsTheNotificationGivesThem) {
  using Info = std::map<std::string, std::any>;
  const Info base{{"phase", std::string("tap")},
                  {"sequence", std::int64_t(12)},
                  {"variant", std::string("abs")},
                  {"targetX", 100.0},
                  {"targetY", 200.0},
                  {"surfaceWidth", 390.0}};
  // Builds a sample from a copy of the base, with the changes put in first and the dropped keys
  // taken out after, so the cases don't affect one another.
  auto with = [&](Info change, std::vector<std::string> drop = {}) {
    Info info = base;
    for (auto& [k, v] : change) info[k] = v;
    for (const auto& k : drop) info.erase(k);
    return EasyPointerTransportOverlay::sample(info);
  };
  auto s = with({});
  ASSERT_TRUE(s);
  // The base has no note, so the phase takes its place. A note of the wrong type is treated below
  // like a missing one and doesn't spoil the sample.
  EXPECT_EQ(s->note, "tap");
  EXPECT_FALSE(s->mappedPhonePoint || s->virtualPhonePoint || s->actualPhonePoint);
  EXPECT_EQ(with({{"note", std::string("aligned")}})->note, "aligned");
  EXPECT_EQ(with({{"note", 4}})->note, "tap");
  EXPECT_EQ(with({{"sequence", 7}})->sequence, 7);
  // Any number type will do for the sequence, and a fraction is cut off, not rounded: 7.9 gives 7.
  // Text and true are not taken as numbers, and since the sequence is required the whole sample is
  // refused.
  EXPECT_EQ(with({{"sequence", 7.9}})->sequence, 7);
  EXPECT_FALSE(with({{"sequence", std::string("12")}}));
  EXPECT_FALSE(with({{"targetX", std::string("100")}}));
  EXPECT_FALSE(with({}, {"targetY"}));
  EXPECT_FALSE(with({}, {"variant"}));
  EXPECT_FALSE(with({{"phase", 1}}));
  EXPECT_FALSE(with({{"sequence", true}}));
  // An optional point needs both coordinates. Half a pair leaves the point out but keeps the
  // sample.
  EXPECT_FALSE(with({{"mappedX", 5.0}})->mappedPhonePoint);
  EXPECT_FALSE(with({{"mappedY", 5.0}})->mappedPhonePoint);
  // Mixes int, float and double on purpose, since each coordinate may arrive as any of them.
  auto full = with(
      {{"mappedX", 1.0}, {"mappedY", 2}, {"virtualX", 3.0}, {"virtualY", 4.0}, {"actualX", 5.0}, {"actualY", 6.0f}});
  EXPECT_EQ(full->mappedPhonePoint, QPointF(1, 2));
  EXPECT_EQ(full->virtualPhonePoint, QPointF(3, 4));
  EXPECT_EQ(full->actualPhonePoint, QPointF(5, 6));
  // Both axes scale by one half, and y keeps its direction: 200 gives 100. This differs from the
  // gesture overlay's viewPoint, which turns the y axis.
  EXPECT_EQ(EasyPointerTransportOverlay::mapped({100, 200}, {390, 844}, {195, 422}), QPointF(50, 100));
  EXPECT_EQ(EasyPointerTransportOverlay::mapped({100, 200}, {390, 0}, {195, 422}), QPointF(0, 0));
}

TEST(EasyPointerTransportOverlay, MetricsUpdateResetAndLines) {
  auto time = std::make_shared<ManualTimeSource>();
  ManualQueue main("main", time);
  NotificationCenter center;
  // Made after the centre and the queue, and so destroyed before them.
  EasyPointerTransportOverlay overlay(center, main, nullptr);
  auto postMetrics = [&](std::map<std::string, std::any> info) {
    center.post(NotificationName::easyPointerTransportMetrics, nullptr, std::move(info));
    main.runPending();
  };
  // A reset with nothing to clear must be harmless.
  postMetrics({{"reset", true}});
  EXPECT_FALSE(overlay.metrics());
  std::map<std::string, std::any> stats{{"variant", std::string("abs")},
                                        {"sequence", 9},
                                        {"count", 3},
                                        {"meanTargetDistance", 2.25},
                                        {"maxTargetDistance", 4.0},
                                        {"latestTargetDistance", 1.0},
                                        {"latestTargetErrorX", -0.5},
                                        {"latestTargetErrorY", 0.86},
                                        {"meanMappedDistance", 1.5},
                                        {"latestMappedDistance", 1.0},
                                        {"latestMappedErrorX", 0.0},
                                        {"latestMappedErrorY", 1.0}};
  postMetrics(stats);
  ASSERT_TRUE(overlay.metrics());
  std::vector<std::string> lines;
  for (const auto& l : EasyPointerTransportOverlay::metricsLines(*overlay.metrics()))
    lines.push_back(l.text.toStdString() + (l.secondary ? " (2)" : ""));
  // Values are shown with one decimal: 0.86 becomes 0.9, while 2.25 lies exactly between two and
  // becomes 2.2. "none" fills a place for which the statistics carry no value. The "(2)" is added
  // by the test to mark secondary lines.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Samples 3 · abs", "Target mean 2.2 px · max 4.0", "Last #9 none (2)",
                                      "Target dx -0.5 · dy 0.9 · d 1.0 (2)", "Mapped dx 0.0 · dy 1.0 · d 1.0 (2)"}));
  // "reset" false is statistics, and these lack their required keys: the last good ones stay.
  const auto shownLines = [&] {
    std::vector<std::string> shown;
    for (const auto& l : EasyPointerTransportOverlay::metricsLines(*overlay.metrics()))
      shown.push_back(l.text.toStdString() + (l.secondary ? " (2)" : ""));
    return shown;
  };
  postMetrics({{"reset", false}, {"variant", std::string("abs")}});
  ASSERT_TRUE(overlay.metrics());
  EXPECT_EQ(shownLines(), lines);
  // Only a real true resets. The number 1 does not, and as the post also lacks the required
  // statistics, the last good ones stay.
  postMetrics({{"reset", 1}});
  EXPECT_TRUE(overlay.metrics());
  postMetrics({{"reset", true}});
  EXPECT_FALSE(overlay.metrics());

  // A visualization with only a phase lacks the other required keys, so no sample is kept.
  center.post(NotificationName::easyPointerTransportVisualization, nullptr, {{"phase", std::string("tap")}});
  main.runPending();
  EXPECT_FALSE(overlay.latestSample());
}

}  // namespace

// ------------------------------------------------------ the stack's overlays

#include "Views/Easy/EasyPhoneSurfaceOverlays.h"
#include "Views/Easy/EasyPhoneSurfaceStack.h"

namespace {

// Shows three cards together in a window the size of the phone and measures their places in the
// stack's own coordinates.
TEST(EasyPhoneSurfaceOverlays, CardsSitTwelveFromTheEdgesAndEightApart) {
  auto time = std::make_shared<ManualTimeSource>();
  ManualQueue main("main", time);
  NotificationCenter center;
  QWidget window;
  window.resize(390, 844);
  auto* stack = new EasyPhoneSurfaceStack(&window);
  stack->setGeometry(window.rect());
  std::optional<EasyRotationMismatchWarning> warning =
      EasyRotationMismatchWarning{"usb-native", "axis", "Rotation mismatch", "Mouse axes may be wrong.", "rotation=0"};
  std::optional<BluetoothAutoConnectOverlayState> autoConnect =
      BluetoothAutoConnectOverlayState{BluetoothAutoConnectOverlayPhase::connecting, "Connecting", "iPhone", 1, 0};
  std::vector<std::string> dismissed;
  EasyPhoneSurfaceOverlays::Sources s;
  s.lightScheme = [] { return false; };
  s.phoneScreenSize = [] { return QSizeF(390, 844); };
  s.hideLocalCursor = [] { return false; };
  s.airPlayIdleFrameAge = [] { return std::optional<double>(); };
  s.broadcastSnapshot = [] {
    EasyBroadcastUISnapshot snapshot;
    snapshot.kind = EasyBroadcastUISnapshot::Kind::failed;
    snapshot.statusBadge = "Failed";
    snapshot.statusDetail = "The broadcast ended";
    return snapshot;
  };
  // The warning and the connection state are read through callbacks, so what the cards show is
  // whatever these return at the time of the call.
  s.rotationWarning = [&] { return warning; };
  s.autoConnectState = [&] { return autoConnect; };
  s.dismissRotationWarning = [&](const EasyRotationMismatchWarning& w) { dismissed.push_back(w.key()); };
  s.retryBroadcast = [] {};
  s.autoConnectTapped = [](const BluetoothAutoConnectOverlayState&) {};
  EasyPhoneSurfaceOverlays::install(*stack, s, center, main);
  EasyPhoneSurfaceStack::Inputs in;
  in.hasFrame = true;
  in.activeSource = VelmoraVideoSourceKind::broadcast;
  // The inputs say which layers are present, and the sources above supply what they show. Both
  // have to agree for a card to appear with its content.
  in.rotationWarningVisible = in.broadcastNeedsRecovery = in.autoConnectOverlayPresent = true;
  stack->apply(in);
  EasyPhoneSurfaceOverlays::refresh(*stack, s);
  window.show();
  settle();
  using Layer = EasyPhoneSurfaceStack::Layer;
  // A layer that is missing or hidden gives a null rectangle, so the assertions below catch a card
  // that isn't shown before any distance is measured.
  auto place = [&](Layer l) {
    QWidget* w = stack->layerWidget(l);
    return w && w->isVisible() ? QRect(w->mapTo(stack, QPoint(0, 0)), w->size()) : QRect();
  };
  const QRect rotation = place(Layer::rotationWarning), recovery = place(Layer::recovery),
              bottom = place(Layer::autoConnect);
  ASSERT_FALSE(rotation.isNull());
  ASSERT_FALSE(recovery.isNull());
  ASSERT_FALSE(bottom.isNull());
  EXPECT_EQ(rotation.top(), 12);
  EXPECT_EQ(rotation.left(), 12);
  // QRect's right and bottom are the last column and row inside it, hence the further 1: 390 − 12
  // − 1 = 377.
  EXPECT_EQ(rotation.right(), 390 - 12 - 1);
  // Adding 1 gives the first row below the warning, and 8 free rows follow before the recovery
  // card starts.
  EXPECT_EQ(recovery.top(), rotation.bottom() + 1 + 8);
  EXPECT_EQ(bottom.bottom(), 844 - 12 - 1);
  QTest::mouseClick(
      qobject_cast<EasyRotationMismatchOverlay*>(stack->layerWidget(Layer::rotationWarning))->dismissButton(),
      Qt::LeftButton);
  // The key joins the first, second and last fields of the warning with bars and leaves out the
  // title and the message.
  EXPECT_EQ(dismissed, (std::vector<std::string>{"usb-native|axis|rotation=0"}));
}

// The setup card at the bottom of a narrow waiting screen: its words wrap
// whole, and the waiting screen ends where the card begins, so that its
// buttons are never under the card.
TEST(EasyPhoneSurfaceOverlays, TheWaitingScreenEndsAboveTheSetupCard) {
  auto time = std::make_shared<ManualTimeSource>();
  ManualQueue main("main", time);
  NotificationCenter center;
  QWidget window;
  window.resize(220, 600);
  auto* stack = new EasyPhoneSurfaceStack(&window);
  stack->setGeometry(window.rect());
  using Layer = EasyPhoneSurfaceStack::Layer;
  // A plain widget will do for the waiting screen, since only the place that the stack gives it is
  // checked.
  stack->setLayerFactory(Layer::waitingView, [](QWidget* parent) { return new QWidget(parent); });
  std::optional<BluetoothAutoConnectOverlayState> autoConnect =
      BluetoothAutoConnectOverlayState{BluetoothAutoConnectOverlayPhase::setupRequired, "Complete setup tutorial",
                                       "Pair Bluetooth once to enable auto-connect", 1, 0};
  EasyPhoneSurfaceOverlays::Sources s;
  s.lightScheme = [] { return false; };
  s.phoneScreenSize = [] { return QSizeF(390, 844); };
  s.hideLocalCursor = [] { return false; };
  s.airPlayIdleFrameAge = [] { return std::optional<double>(); };
  s.broadcastSnapshot = [] { return EasyBroadcastUISnapshot{}; };
  s.rotationWarning = [] { return std::optional<EasyRotationMismatchWarning>(); };
  s.autoConnectState = [&] { return autoConnect; };
  s.dismissRotationWarning = [](const EasyRotationMismatchWarning&) {};
  s.retryBroadcast = [] {};
  s.autoConnectTapped = [](const BluetoothAutoConnectOverlayState&) {};
  EasyPhoneSurfaceOverlays::install(*stack, s, center, main);
  EasyPhoneSurfaceStack::Inputs in;
  // No frame is reported, so the stack has the waiting screen to show along with the card.
  in.autoConnectOverlayPresent = true;
  stack->apply(in);
  EasyPhoneSurfaceOverlays::refresh(*stack, s);
  window.show();
  settle();
  QWidget* waiting = stack->layerWidget(Layer::waitingView);
  QWidget* card = stack->layerWidget(Layer::autoConnect);
  ASSERT_TRUE(waiting && card);
  const QRect cardPlace(card->mapTo(stack, QPoint(0, 0)), card->size());
  EXPECT_LE(waiting->geometry().bottom(), cardPlace.top()) << "the waiting screen runs under the card";
  // The waiting screen has to be made shorter, not pushed upwards, so its top stays at 0.
  EXPECT_EQ(waiting->geometry().top(), 0);
  const auto texts = card->findChildren<EasyOverlayText*>();
  ASSERT_EQ(texts.size(), 2);
  for (auto* text : texts) {
    // Wrapping whole takes two checks: no ellipsis means that no words were cut, and enough height
    // for the actual width means that no wrapped line is clipped.
    EXPECT_FALSE(text->text().contains(QChar(0x2026))) << text->text().toStdString();
    EXPECT_GE(text->height(), text->heightForWidth(text->width())) << text->text().toStdString();
  }
}

}  // namespace
