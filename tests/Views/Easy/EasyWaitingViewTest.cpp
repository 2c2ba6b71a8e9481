// The waiting screen as widgets: its cards, pills, wide buttons and the
// frames it reports to the pairing tutorial.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QScreen>

#include "Onboarding/InteractiveTutorialCoordinator.h"
#include "Platform/Storage/UserDefaults.h"
#include "Views/Easy/EasyPlainButton.h"
#include "Views/Easy/EasyVideoSourceCard.h"
#include "Views/Easy/EasyWaitingView.h"
#include "Views/WidgetTestSupport.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// Builds the fixture state used throughout these tests. A kind other than airPlay gets the cable
// texts. The tests below quote these strings literally, so changing one here changes what they
// must expect.
EasyVideoSourceCardState card(EasyVideoSourceCardKind kind, bool displayed = false, bool dimmed = false) {
  const bool airPlay = kind == EasyVideoSourceCardKind::airPlay;
  // The values are matched to the state's fields by position: displayed comes before dimmed, and
  // the button title before the spoken description.
  return {kind,
          airPlay ? "AirPlay" : "Cable",
          airPlay ? "Advertising" : "Ready",
          airPlay ? "Open Screen Mirroring on the iPhone." : "Cable device found.",
          airPlay ? "airplayvideo" : "cable.connector",
          EasyNamedColor::cyan,
          displayed,
          dimmed,
          airPlay ? "Pair" : "Start",
          airPlay ? "AirPlay screen mirroring receiver" : "Cable video"};
}

TEST(EasyVideoSourceCard, IdentifiersSummaryAndBorderTable) {
  const EasyVideoSourceCardState airPlay = card(EasyVideoSourceCardKind::airPlay, true, false);
  EXPECT_EQ(airPlay.cardAccessibilityIdentifier(), "easy-video-source-airPlay");
  EXPECT_EQ(airPlay.refreshAccessibilityIdentifier(), "easy-video-source-refresh-airPlay");
  EXPECT_EQ(card(EasyVideoSourceCardKind::usbNative).actionAccessibilityIdentifier(),
            "easy-video-source-action-usbNative");
  // The summary carries the kind, title, status, detail, both flags and the button title; the
  // symbol name, the colour and the accessibility text stay out of it.
  EXPECT_EQ(airPlay.logSummary(),
            "kind=airPlay title=AirPlay status=Advertising detail=Open Screen Mirroring on the iPhone. displayed=true "
            "dimmed=false action=Pair");
  // Parsing a raw value is exact. A different case, a trailing blank or an empty string gives
  // nullopt rather than a nearby kind.
  for (const char* raw : {"airplay", "AIRPLAY", "usbnative", "", "replayKit "})
    EXPECT_EQ(easyVideoSourceCardKindFromRawValue(raw), std::nullopt) << raw;
  struct Row {
    bool displayed, dimmed;
    double opacity;
  };
  // Dimming lowers the border within each state: 0.55 to 0.30 for a displayed card, 0.24 to 0.14
  // for the rest. EXPECT_EQ compares the doubles exactly, so the card must return these very
  // values.
  for (const Row& r : {Row{true, false, 0.55}, Row{true, true, 0.30}, Row{false, false, 0.24}, Row{false, true, 0.14}})
    EXPECT_EQ(EasyVideoSourceCard::borderOpacity(r.displayed, r.dimmed), r.opacity) << r.displayed << r.dimmed;
  // QColor keeps its channels as integers, so this compares rounded channels and not the floats
  // themselves.
  EXPECT_EQ(EasyVideoSourceCard::gradientColors(false, true).first, QColor::fromRgbF(1, 1, 1, 0.14f));
  EXPECT_EQ(EasyVideoSourceCard::opacity(true), 0.66);
  EXPECT_EQ(EasyVideoSourceCard::saturation(true), 0.72);
}

TEST(EasyVideoSourceCard, ButtonsByKindAndTheirActions) {
  int primary = 0, refresh = 0;
  EasyVideoSourceCard airPlay(
      card(EasyVideoSourceCardKind::airPlay), false, [&] { ++primary; }, [&] { ++refresh; });
  EXPECT_EQ(airPlay.actionButton(), nullptr) << "no action button for AirPlay";
  ASSERT_NE(airPlay.refreshButton(), nullptr);
  EXPECT_EQ(airPlay.refreshButton()->toolTip(), "Refresh AirPlay advertisement");
  EXPECT_EQ(airPlay.mainArea()->accessibleName(), "AirPlay. Advertising. Open Screen Mirroring on the iPhone.");
  EXPECT_EQ(airPlay.mainArea()->toolTip(), "AirPlay screen mirroring receiver");
  airPlay.refreshButton()->click();
  EXPECT_EQ(refresh, 1);
  // Pressing refresh must not also count as a press on the card around it, which would start the
  // primary action.
  EXPECT_EQ(primary, 0);
  // Without a refresh callback even an AirPlay card has no refresh button, so whoever builds the
  // card decides by passing one or nullptr.
  EasyVideoSourceCard withoutRefresh(
      card(EasyVideoSourceCardKind::airPlay), false, [] {}, nullptr);
  EXPECT_EQ(withoutRefresh.refreshButton(), nullptr);

  EasyVideoSourceCard cable(
      card(EasyVideoSourceCardKind::usbNative, true, true), true, [&] { ++primary; }, nullptr);
  ASSERT_NE(cable.actionButton(), nullptr);
  EXPECT_EQ(cable.actionButton()->objectName(), "easy-video-source-action-usbNative");
  EXPECT_EQ(cable.actionButton()->accessibleName(), "Start");
  EXPECT_NE(cable.findChild<QLabel*>("easy-video-source-displayed-tag"), nullptr);
  cable.actionButton()->click();
  cable.mainArea()->click();
  // The Start button and the card's main area run the same primary action. The counter was still 0
  // after the AirPlay card, so one click on each makes 2.
  EXPECT_EQ(primary, 2);
}

// The most saturated pixel the card draws, as a person would see it.
int mostSaturated(bool dimmed) {
  QWidget holder;
  holder.resize(360, 90);
  // The holder owns the card and deletes it on return; the pixels are read from the grabbed image
  // while both still exist.
  auto* shown = new EasyVideoSourceCard(
      card(EasyVideoSourceCardKind::usbNative, true, dimmed), false, [] {}, nullptr, &holder);
  shown->setGeometry(holder.rect());
  holder.show();
  settle();
  const QImage image = holder.grab().toImage();
  // Saturation runs from 0 for greys to 255. Taking the maximum lets the card's strongest colour
  // decide, however much grey text and background surrounds it.
  int best = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) best = std::max(best, image.pixelColor(x, y).hsvSaturation());
  return best;
}

TEST(EasyVideoSourceCard, DimmedCardIsDrawnLessSaturated) {
  const int plain = mostSaturated(false), dimmed = mostSaturated(true);
  // The floor of 150 makes sure the plain card draws real colour before the two are compared. The
  // limit of 0.8 leaves some room above the card's own factor of 0.72: a plain 200 lets the dimmed
  // card reach 159.
  EXPECT_GT(plain, 150);
  EXPECT_LT(dimmed, plain * 0.8) << plain << " " << dimmed;
}

// Counts the paint events a widget gets.
struct PaintCounter : QObject {
  int paints = 0;
  // Returning false passes the event on, so the watched widget still paints itself; returning true
  // would swallow the paint and change the picture under test.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// A dimmed card with a translucent layer over it, as under the tutorial card.
struct DimmedUnderLayer {
  QWidget holder;
  EasyVideoSourceCard* shown;
  QWidget* above;
  // The width applies to the card alone. The holder stays 360 wide, so scenes with cards of
  // different widths still have windows of the same size.
  explicit DimmedUnderLayer(int width) {
    auto state = card(EasyVideoSourceCardKind::usbNative, false, true);
    // The detail is long enough to wrap into more lines at 240 than at 360, which the layout test
    // relies on.
    state.detail = "Connect the iPhone with a cable, unlock it and choose Trust on its screen to start.";
    holder.resize(360, 100);
    shown = new EasyVideoSourceCard(
        state, false, [] {}, nullptr, &holder);
    shown->setGeometry(0, 0, width, 100);
    // Created after the card, this sibling is stacked above it. It is not opaque, so repainting a
    // strip of it makes Qt paint what lies beneath as well.
    above = new QWidget(&holder);
    above->setGeometry(holder.rect());
    holder.show();
    settle();
  }
  // The card as the window shows it (the window's own pixels, not a fresh render).
  QImage onScreen() { return holder.screen()->grabWindow(holder.winId()).toImage().copy(shown->geometry()); }
};

// An animation over a dimmed card repaints a strip of it each frame: the
// card is drawn from what it looked like, not rendered again, and a new
// layout of the card is shown as a card made at that size shows it.
TEST(EasyVideoSourceCard, DimmedCardIsKeptUnderRepaintsAboveAndRedoneForANewLayout) {
  DimmedUnderLayer scene(360);
  auto* detail = scene.shown->findChild<QLabel*>("easy-video-source-detail");
  ASSERT_TRUE(detail);
  PaintCounter counter;
  // The filter goes in after the scene has been shown and settled, so the card's first rendering
  // is not counted and the count starts from 0.
  detail->installEventFilter(&counter);
  const QImage first = scene.onScreen();
  const QString wide = detail->text();
  // Despite its name this is a height in pixels, the room the wrapped text needs at the wide
  // layout. It is kept for comparison with the narrow one.
  const int wideLines = detail->heightForWidth(detail->width());
  // Twelve strips of 30 pixels, at x = 0 to 330, cover the full width of 360. repaint() paints at
  // once, so the counter can be read straight after the loop.
  for (int x = 0; x < 360; x += 30) scene.above->repaint(QRect(x, 0, 30, 100));
  EXPECT_EQ(counter.paints, 0) << "the card was rendered again for a strip above it";
  EXPECT_EQ(scene.onScreen(), first);

  scene.shown->setGeometry(0, 0, 240, 100);
  // onScreen() crops to the card's geometry, so its image is 240 wide right after the resize. The
  // paint count, 0 until here, is what tells that the card was rendered anew.
  ASSERT_TRUE(QTest::qWaitFor([&] { return scene.onScreen().width() == 240 && counter.paints > 0; }, 10000));
  settle();
  // A card laid out at 240 from the start is the reference. The pictures are compared pixel for
  // pixel, so a stale picture stretched or cropped to the new size would differ.
  DimmedUnderLayer fresh(240);
  EXPECT_EQ(scene.onScreen(), fresh.onScreen());
  EXPECT_EQ(detail->text(), wide) << "the narrower card cut its detail";
  EXPECT_GT(detail->heightForWidth(detail->width()), wideLines) << "the narrower card should wrap its detail elsewhere";
}

TEST(EasyStatusPill, WaitingForBroadcastReadsWaitingButItsLabelKeepsTheValue) {
  EasyStatusPill pill("Status", "Waiting for broadcast", "waveform.path.ecg", false);
  pill.resize(200, 40);
  pill.show();
  settle();
  EXPECT_EQ(pill.valueLabel()->text(), "Waiting");
  EXPECT_EQ(pill.accessibleName(), "Status: Waiting for broadcast");
  EXPECT_EQ(pill.toolTip(), "Status: Waiting for broadcast");
  // Only the exact phrase is shortened. With a word added, the value is shown unchanged, so the
  // match is on the whole text and not on its beginning.
  EXPECT_EQ(EasyStatusPill::shownValue("Waiting for broadcast now"), "Waiting for broadcast now");
}

TEST(EasyWaitingView, NamesTheActiveSourceAndTrimsTutorialFrames) {
  struct Name {
    VelmoraVideoSourceKind source;
    const char* name;
  };
  // Both mjpeg and h264 read as Wireless: the name tells how the picture arrives, not its
  // encoding.
  for (const Name& n :
       {Name{VelmoraVideoSourceKind::none, "Not connected"}, Name{VelmoraVideoSourceKind::mjpeg, "Wireless"},
        Name{VelmoraVideoSourceKind::h264, "Wireless"}, Name{VelmoraVideoSourceKind::broadcast, "Mobile App"},
        Name{VelmoraVideoSourceKind::iosScreenCaptureUSB, "Cable"}})
    EXPECT_EQ(EasyWaitingView::activeSourceName(n.source), n.name);
  const auto target = InteractiveTutorialTarget::easyConnectKeyboard;
  EXPECT_EQ(EasyWaitingView::interactiveTutorialFrame({10, 20, 300, 60}, target, std::nullopt),
            QRectF(10, 20, 300, 60));
  // A frame taller than the limit is trimmed equally above and below: 60 becomes 50, and the top
  // moves from 20 to 20 + (60 - 50) / 2 = 25. A frame of exactly 50, or no limit at all, leaves it
  // as it was.
  EXPECT_EQ(EasyWaitingView::interactiveTutorialFrame({10, 20, 300, 60}, target, 50.0), QRectF(10, 25, 300, 50));
  EXPECT_EQ(EasyWaitingView::interactiveTutorialFrame({10, 20, 300, 50}, target, 50.0), QRectF(10, 20, 300, 50));
}

// Hosts a waiting view whose actions are written to calls as text. The order of the members
// matters: defaults needs dir, and tutorial needs defaults. The surface comes after them and so is
// destroyed first, taking the view with it while the tutorial, calls and frames it refers to still
// exist.
struct Waiting {
  TempDir dir;
  UserDefaults defaults{dir.path() / "defaults.plist"};
  InteractiveTutorialCoordinator tutorial{defaults};
  std::vector<std::string> calls;
  InteractiveTutorialTargetFrames frames;
  QWidget surface;
  EasyWaitingView* view = nullptr;

  explicit Waiting(QSize size, bool keyboardConnected = false) {
    EasyWaitingView::Inputs in;
    in.airPlayCard = card(EasyVideoSourceCardKind::airPlay);
    in.usbNativeCard = card(EasyVideoSourceCardKind::usbNative);
    in.statusText = "Advertising";
    in.keyboardConnected = keyboardConnected;
    EasyWaitingView::Actions a;
    a.returnToDashboard = [this](const std::string& s) { calls.push_back("home " + s); };
    a.videoSourceCardAction = [this](EasyVideoSourceCardKind k) { calls.push_back("card " + toString(k)); };
    a.refreshAirPlayAdvertisement = [this](const std::string& s) { calls.push_back("refresh " + s); };
    a.requestBluetoothSetup = [this](const std::string& s) { calls.push_back("bluetooth " + s); };
    a.presentMouseSetupTutorial = [this](const std::string& s) { calls.push_back("mouse " + s); };
    // Each report replaces the previous one, so frames holds the latest places only.
    a.tutorialTargetFramesChanged = [this](const InteractiveTutorialTargetFrames& f) { frames = f; };
    surface.resize(size);
    view = new EasyWaitingView(in, a, tutorial, &surface, &surface);
    view->setGeometry(surface.rect());
    // Showing and settling here lets the layout run, so tests can read sizes and reported frames
    // as soon as the constructor returns.
    surface.show();
    settle();
  }
  // Looks the control up afresh on each call and gives null when there is none. After setInputs()
  // ask again instead of keeping an old pointer, since a card may have been remade.
  QAbstractButton* button(const char* id) { return surface.findChild<QAbstractButton*>(id); }
};

TEST(EasyWaitingView, ControlsRunTheirOperations) {
  Waiting w({390, 844});
  const auto cards = w.view->cards();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0]->state().kind, EasyVideoSourceCardKind::airPlay);
  EXPECT_EQ(cards[1]->state().kind, EasyVideoSourceCardKind::usbNative);
  EXPECT_EQ(cards[1]->refreshButton(), nullptr) << "only the AirPlay card refreshes";
  // The buttons are clicked in this order, which is also the order of the calls expected below.
  for (const char* id :
       {"easy-return-home-panel-button", "easy-video-source-airPlay", "easy-video-source-refresh-airPlay",
        "easy-video-source-action-usbNative", "setup-mouse-button", "easy-bluetooth-button"}) {
    QAbstractButton* b = w.button(id);
    ASSERT_NE(b, nullptr) << id;
    EXPECT_TRUE(b->isVisible()) << id;
    // The id is repeated as the accessible description because assistive tools read that and not
    // the Qt object name; the desktop tests find cards by it.
    EXPECT_EQ(b->accessibleDescription(), id);
    EXPECT_EQ(b->toolTip().isEmpty(), false) << id;
    b->click();
  }
  // Six clicks make exactly six calls, so none runs a second action. The text after each verb is
  // the source the view names, which need not be the button's id: easy-bluetooth-button reports
  // waiting-state-button.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"home easy-waiting-header", "card airPlay",
                                               "refresh airplay-card-refresh-button", "card usbNative",
                                               "mouse Setup Mouse Control button", "bluetooth waiting-state-button"}));
  EXPECT_EQ(w.button("setup-mouse-button")->toolTip(), "Setup mouse control");
  EXPECT_EQ(w.button("setup-mouse-button")->height(), 50);
  EXPECT_EQ(w.button("easy-return-home-panel-button")->accessibleName(), "Return to Home");
}

TEST(EasyWaitingView, ConnectedKeyboardChangesOnlyTheTitle) {
  Waiting w({390, 844}, true);
  QAbstractButton* keyboard = w.button("easy-bluetooth-button");
  EXPECT_EQ(keyboard->accessibleName(), "Keyboard Connected");
  keyboard->click();
  EXPECT_EQ(w.calls, std::vector<std::string>{"bluetooth waiting-state-button"});
}

// A card made anew for its new state keeps the keyboard on the same control.
TEST(EasyWaitingView, ACardsControlKeepsTheFocusThroughTheCardBeingRemade) {
  Waiting w({390, 844});
  // Qt reports a focus widget only while one of the application's windows is active, so the focus
  // checks below depend on this.
  ASSERT_TRUE(activateWindow(w.surface));
  QAbstractButton* before = w.button("easy-video-source-refresh-airPlay");
  before->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), before);
  // setInputs() takes the complete inputs, so the unchanged cable card and status text are filled
  // in again and only the AirPlay status differs.
  EasyWaitingView::Inputs in;
  in.airPlayCard = card(EasyVideoSourceCardKind::airPlay);
  in.airPlayCard.status = "AirPlay Failed";
  in.usbNativeCard = card(EasyVideoSourceCardKind::usbNative);
  in.statusText = "Advertising";
  w.view->setInputs(in);
  settle();
  // From here on, before may point to a deleted button, so the focus is compared with the newly
  // found one.
  QAbstractButton* after = w.button("easy-video-source-refresh-airPlay");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(w.view->cards()[0]->state().status, "AirPlay Failed");
  EXPECT_EQ(QApplication::focusWidget(), after);
}

// A window too short for the column scrolls it; a tutorial step that lights
// Connect Keyboard brings it into view, and its reported place follows.
TEST(EasyWaitingView, AShortWindowScrollsAndTheTutorialsTargetIsBroughtIntoView) {
  Waiting w({300, 360});
  QAbstractButton* keyboard = w.button("easy-bluetooth-button");
  auto* scroll = w.surface.findChild<QWidget*>("easy-waiting-scroll");
  ASSERT_TRUE(keyboard && scroll);
  // The button counts as visible only when its whole rectangle lies inside the scroll area; a
  // partly hidden one does not.
  auto visibleInScroll = [&] {
    const QRect place(keyboard->mapTo(scroll, QPoint(0, 0)), keyboard->size());
    return scroll->rect().contains(place);
  };
  // Without this precondition the check at the end could pass with no scrolling at all.
  ASSERT_FALSE(visibleInScroll()) << "the column fits; the test needs a shorter window";
  // The newcomer's tutorial, on from its welcome to the step that lights Connect Keyboard.
  w.tutorial.startAutomaticallyIfNeeded("test");
  auto lightsKeyboard = [&] {
    // There may be no current step, so the pointer is tested before its kind is read.
    const InteractiveTutorialStep* step = w.tutorial.currentStep();
    return step && step->kind.kase == InteractiveTutorialStepKind::Case::spotlight &&
           step->kind.target == InteractiveTutorialTarget::easyConnectKeyboard;
  };
  // The loop stops at the wanted step and gives up after five primary actions, so a tutorial that
  // never gets there fails the assertion below instead of hanging.
  for (int i = 0; i < 5 && !lightsKeyboard(); ++i)
    w.tutorial.recordEvent(InteractiveTutorialEvent{InteractiveTutorialEvent::Kind::primaryAction}, "test");
  ASSERT_TRUE(lightsKeyboard());
  settle();
  EXPECT_TRUE(visibleInScroll());
  // The expected place is mapped after the scrolling, so a frame reported before it and not
  // renewed would have the wrong y.
  EXPECT_EQ(w.frames[InteractiveTutorialTarget::easyConnectKeyboard],
            QRectF(QPointF(keyboard->mapTo(&w.surface, QPoint(0, 0))), QSizeF(keyboard->size())));
}

TEST(EasyWaitingView, ColumnIsAtMost420WideCentredAndReportsTheKeyboardBand) {
  Waiting wide({600, 900});
  QWidget* column = wide.surface.findChild<QWidget*>("easy-waiting-column");
  EXPECT_EQ(column->width(), 420);
  // Centred in 600, a column of 420 leaves (600 - 420) / 2 = 90 on each side. A window narrower
  // than 420, as the one of 300 below, gives the column its full width.
  EXPECT_EQ(column->mapTo(&wide.surface, QPoint(0, 0)).x(), 90);
  QWidget* header = wide.surface.findChild<QWidget*>("easy-waiting-header");
  EXPECT_EQ(header->mapTo(&wide.surface, QPoint(0, 0)).y(), 22);
  Waiting narrow({300, 700});
  EXPECT_EQ(narrow.surface.findChild<QWidget*>("easy-waiting-column")->width(), 300);
  // Both targets are reported in the surface's coordinates.
  ASSERT_EQ(wide.frames.count(InteractiveTutorialTarget::easyConnectKeyboard), 1u);
  QAbstractButton* keyboard = wide.button("easy-bluetooth-button");
  EXPECT_EQ(wide.frames[InteractiveTutorialTarget::easyConnectKeyboard],
            QRectF(QPointF(keyboard->mapTo(&wide.surface, QPoint(0, 0))), QSizeF(keyboard->size())));
}

}  // namespace

// A failure line naming "_raop._tcp", at the card's own size: the labels keep
// every word, and their lines have room for all their ink, underscores and
// descenders included.
TEST(EasyVideoSourceCard, UnderscoresAndDescendersAreDrawnWhole) {
  auto state = card(EasyVideoSourceCardKind::airPlay);
  state.status = "_raop._tcp";
  state.detail = "AirPlay Bonjour publish failed for _raop._tcp Velmora: the daemon is not running _raop._tcp";
  QWidget holder;
  auto* shown = new EasyVideoSourceCard(
      state, false, [] {}, [] {}, &holder);
  // The height is the one the card asks for itself, so a size hint that is too small shows up as
  // cut text below.
  holder.resize(340, shown->sizeHint().height());
  shown->setGeometry(holder.rect());
  holder.show();
  settle();
  for (const char* name : {"easy-video-source-status", "easy-video-source-detail"}) {
    SCOPED_TRACE(name);
    auto* label = shown->findChild<QLabel*>(name);
    ASSERT_TRUE(label);
    // The ink calculation below counts lines from the label's top edge, which holds only with top
    // alignment.
    EXPECT_TRUE(label->alignment() & Qt::AlignTop);
    const QFontMetrics m(label->font());
    EXPECT_EQ(label->text().toStdString(),
              name == std::string("easy-video-source-status") ? state.status : state.detail);
    // The height limit of 100000 keeps the wrapped text from being bounded, and the integer
    // division turns its height into lines: 30 pixels at a spacing of 15 are 2 lines.
    const int lines =
        m.boundingRect(QRect(0, 0, label->width(), 100000), Qt::TextWordWrap, label->text()).height() / m.lineSpacing();
    // With 0 lines the sum below would come out near the top of the label and pass without
    // checking anything.
    ASSERT_GE(lines, 1);
    // Lines start at the top, one line spacing apart; the last one's ink ends here.
    const int inkBottom = (lines - 1) * m.lineSpacing() + m.ascent() + m.tightBoundingRect(label->text()).bottom();
    // For 2 lines with spacing 15, ascent 12 and ink reaching 3 below the baseline, the ink ends
    // at 15 + 12 + 3 = 30, so the label must be at least 31 high. The depth is taken from the
    // whole text, so the deepest glyph counts even when it is on an earlier line.
    EXPECT_LT(inkBottom, label->height()) << label->text().toStdString();
    // A label tall enough for its text could still be clipped by the card, so its lower edge must
    // lie within the card too.
    EXPECT_LE(label->mapTo(shown, QPoint(0, label->height())).y(), shown->height());
  }
}
