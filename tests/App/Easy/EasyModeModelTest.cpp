/*
 * Checks what the Easy page's model derives from the active video source, the managers' health and
 * the view state: the frame shown, sizes, the status badge, the two source cards, backing, log
 * lines and signals. Most tests write straight into the fakes' fields and then ask the model, so
 * an answer reflects the state at the moment of the call. Tests about signals use the fakes'
 * setters or emit their signals, and page refreshes appear only after the manual main queue is
 * drained by hand. The larger tests are tables whose rows share one model, so each loop sets every
 * input its rows vary before asserting.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QLoggingCategory>

#include "App/AppState.h"
#include "App/Easy/EasyModeFakes.h"
#include "App/Easy/EasyModeModel.h"
#include "App/Easy/EasyModelGround.h"
#include "Platform/Queues/ManualQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;
using Source = VelmoraVideoSourceKind;
using AirPlay = AirPlayStreamHealth;
using Cable = IOSScreenCaptureHealth;
using Shell = BroadcastStreamHealth;
using Color = EasyNamedColor;

// The ground is a base class rather than a member, so the clock, queue, defaults, application
// state and fakes are constructed before model_ and destroyed after it. The model takes them in
// its constructor, so this order must hold.
class EasyModeModelTest : public ::testing::Test, protected test::EasyModelGround {
 protected:
  // Declared ahead of model_ because the two lambdas given to the model read and write this field;
  // members are initialised in declaration order, so the mode is already valid if the model's
  // constructor asks for it.
  VelmoraLaunchMode mode_ = VelmoraLaunchMode::easy;
  EasyModeModel model_{appState_,
                       fakes_.services(),
                       {[this] { return mode_; }, [this](VelmoraLaunchMode m) { mode_ = m; }},
                       defaults_,
                       main_};

  // The pixels are left uninitialised, so tests may compare a frame's size but not its contents.
  // The default is an upright phone screen, taller than wide.
  static QImage frame(int w = 1179, int h = 2556) { return QImage(w, h, QImage::Format_RGB32); }
  // The whole undimmed card: the kind's fixed texts and a row's varying fields.
  static EasyVideoSourceCardState expectedCard(EasyVideoSourceCardKind kind, std::string status, std::string detail,
                                               std::string action, Color dot, bool displayed) {
    // There are only two sets of fixed texts here: every kind other than airPlay gets the cable's.
    bool airPlay = kind == EasyVideoSourceCardKind::airPlay;
    // The values are matched to the card's fields by position, so a field added or moved in the
    // struct must be followed here. The literal false is the dimmed flag; a test that selects
    // another card while no frame is shown cannot use this helper.
    return {kind,
            airPlay ? "AirPlay" : "Cable",
            std::move(status),
            std::move(detail),
            airPlay ? "airplayvideo" : "cable.connector",
            dot,
            displayed,
            false,
            std::move(action),
            airPlay ? "AirPlay screen mirroring receiver" : "Cable video"};
  }
  // Only the name is filled in. The cable card rows draw the name in their texts from the health
  // or the availability, so a row with this device can still expect "Ada's iPhone".
  static IOSScreenCaptureDeviceDescriptor device() {
    IOSScreenCaptureDeviceDescriptor d;
    d.localizedName = "iPhone";
    return d;
  }
};

// All three managers hold a frame throughout, each of a different width, so the width alone tells
// whose frame the model picked. A missing frame in a row therefore comes from the source or its
// health, not from an empty manager.
TEST_F(EasyModeModelTest, ActiveFrameAndLivenessFollowTheSourceAndItsHealth) {
  fakes_.stream->frame = frame(10, 10);
  fakes_.airPlay->frame = frame(20, 20);
  fakes_.capture->frame = frame(30, 30);
  struct Case {
    Source source;
    Shell shell;
    AirPlay airPlay;
    Cable cable;
    int frameWidth;  // 0: no frame
    bool live;
  };
  const auto shellLive = Shell::of(Shell::Kind::live);
  // Frame and liveness are separate answers: the none source still passes on the shell's frame of
  // width 10 but does not count as live. An idle AirPlay stream keeps its frame and stays live,
  // while a stale one loses both. The last three sources give no frame through this path although
  // all three managers are live, which shows that the model does not fall back to another source.
  const std::vector<Case> cases{
      {Source::broadcast, shellLive, AirPlay::receivingVideo(), Cable::live(), 10, true},
      {Source::broadcast, Shell::idle(), AirPlay::receivingVideo(), Cable::live(), 0, false},
      {Source::none, shellLive, AirPlay::receivingVideo(), Cable::live(), 10, false},  // a frame, but not live
      {Source::airPlay, shellLive, AirPlay::receivingVideo(), Cable::idle(), 20, true},
      {Source::airPlay, Shell::idle(), AirPlay::videoIdle(75), Cable::idle(), 20, true},
      {Source::airPlay, Shell::idle(), AirPlay::stale(4), Cable::idle(), 0, false},  // the manager still holds one
      {Source::airPlay, Shell::idle(), AirPlay::settingUp(), Cable::live(), 0, false},
      {Source::iosScreenCaptureUSB, shellLive, AirPlay::receivingVideo(), Cable::live(), 30, true},
      {Source::iosScreenCaptureUSB, shellLive, AirPlay::receivingVideo(), Cable::stale(4), 0, false},
      {Source::screenshot, shellLive, AirPlay::receivingVideo(), Cable::live(), 0, false},
      {Source::mjpeg, shellLive, AirPlay::receivingVideo(), Cable::live(), 0, false},
      {Source::h264, shellLive, AirPlay::receivingVideo(), Cable::live(), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.source) + " " + c.shell.diagnosticDescription() + " " + c.airPlay.diagnosticDescription() +
                 " " + c.cable.diagnosticDescription());
    appState_.setActiveVideoSource(c.source);
    fakes_.stream->health = c.shell;
    fakes_.airPlay->health = c.airPlay;
    fakes_.capture->health = c.cable;
    // A missing frame is folded into width 0, which no fake frame here has, so one integer column
    // covers both cases.
    auto f = model_.activeFrame();
    EXPECT_EQ(f ? f->width() : 0, c.frameWidth);
    EXPECT_EQ(model_.activeVideoIsLive(), c.live);
  }
}

// The overlay needs three things at once: AirPlay as the active source, idle health and a held
// frame. The test adds or removes them one at a time. The age depends on less, namely the idle
// health and, when known, the time the frame was received.
TEST_F(EasyModeModelTest, AirPlayIdleOverlayAndItsAge) {
  fakes_.airPlay->frame = frame();
  fakes_.airPlay->health = AirPlay::videoIdle(75);
  EXPECT_FALSE(model_.airPlayVideoIdleOverlayVisible()) << "AirPlay is not the active source";
  // No receipt time has been set yet, so the age is the 75 seconds carried by the health value
  // itself.
  EXPECT_EQ(model_.airPlayVideoIdleFrameAgeSeconds(), 75.0) << "the age does not depend on the source";
  appState_.setActiveVideoSource(Source::airPlay);
  EXPECT_TRUE(model_.airPlayVideoIdleOverlayVisible());
  // A known receipt time takes precedence over the 75 in the health. The manual clock stands still
  // between the two calls, so now minus (now minus 90 s) gives 90 with no timing slack.
  fakes_.airPlay->receivedAt = time_->now() - std::chrono::seconds(90);
  EXPECT_DOUBLE_EQ(*model_.airPlayVideoIdleFrameAgeSeconds(), 90.0);
  // The health is still idle here; losing the frame is enough to hide the overlay.
  fakes_.airPlay->frame.reset();
  EXPECT_FALSE(model_.airPlayVideoIdleOverlayVisible());
  // The receipt time is still set, yet there is no age to report once the health is no longer
  // idle.
  fakes_.airPlay->health = AirPlay::receivingVideo();
  EXPECT_FALSE(model_.airPlayVideoIdleFrameAgeSeconds());
}

TEST_F(EasyModeModelTest, DisplayedAndSizingSizesFollowRotationAndTheAdoptedPhoneSize) {
  auto set = [&](QSizeF phone, int rotation) {
    model_.updateState([&](EasyModeViewState& s) {
      s.phoneScreenSize = phone;
      s.phoneDisplayRotationDegrees = rotation;
    });
  };
  set({0, 0}, 0);
  // An empty phone size falls back to 390 by 844, so the layout has a usable size before any frame
  // has been adopted.
  EXPECT_EQ(model_.displayedPhoneScreenSize(), QSizeF(390, 844));
  set({1179, 2556}, -90);
  // A turn of -90 is the same as 270, an odd quarter turn, so width and height swap. The 180 case
  // further down turns the picture over but keeps the axes.
  EXPECT_EQ(model_.displayedPhoneScreenSize(), QSizeF(2556, 1179));
  set({1179, 2556}, 270);
  EXPECT_EQ(model_.displayedPhoneScreenSize(), QSizeF(2556, 1179));
  set({1179, 2556}, 180);
  EXPECT_EQ(model_.displayedPhoneScreenSize(), QSizeF(1179, 2556));

  EXPECT_FALSE(model_.videoFrameSizeForSizing()) << "no frame";
  appState_.setActiveVideoSource(Source::airPlay);
  fakes_.airPlay->health = AirPlay::receivingVideo();
  fakes_.airPlay->frame = frame(1179, 2556);
  set({1179, 2556}, 90);
  // The frame's own size, 1179 by 2556, agrees with the adopted phone size, so it is returned with
  // the 90 degree turn applied, as 2556 by 1179.
  EXPECT_EQ(model_.videoFrameSizeForSizing(), QSizeF(2556, 1179));
  set({1179.6, 2556}, 90);
  // The adopted size must agree with the frame to within a fraction of a pixel. A width of 1179.6
  // is 0.6 off and is refused; 1179.4 below is 0.4 off and is accepted, and the result is then the
  // frame's 1179, not the stored 1179.4.
  EXPECT_FALSE(model_.videoFrameSizeForSizing()) << "not yet adopted from this frame";
  set({1179.4, 2556}, 0);
  EXPECT_EQ(model_.videoFrameSizeForSizing(), QSizeF(1179, 2556));
  // Negative and repeated turns are brought into the range from 0 up to 360: -450 plus two full
  // turns is 270, and 720 is exactly two full turns, hence 0.
  EXPECT_EQ(EasyModeModel::normalizedRotation(-450), 270);
  EXPECT_EQ(EasyModeModel::normalizedRotation(720), 0);
}

// The badge is decided by precedence: a deferred cable start with a device present comes first,
// unless the cable is already the active source; then a pairing PIN; then the active source with
// its health.
TEST_F(EasyModeModelTest, StatusBadgeTakesTheFirstRuleThatApplies) {
  struct Case {
    Source source;
    bool deferredWithDevice;
    std::optional<std::string> pin;
    AirPlay airPlay;
    Cable cable;
    std::string badge;
  };
  // The first three rows remove one rule at a time. With AirPlay active, the deferred start hides
  // PIN 1234; with the cable active that rule no longer applies and the PIN shows; without a PIN
  // the cable's idle health is left. In the none and broadcast rows AirPlay is receiving video,
  // yet the badge speaks of the broadcast, since only the active source's health counts.
  const std::vector<Case> cases{
      {Source::airPlay, true, "1234", AirPlay::pairing(), Cable::idle(), "Video Ready"},
      {Source::iosScreenCaptureUSB, true, "1234", AirPlay::pairing(), Cable::idle(), "AirPlay PIN: 1234"},
      {Source::iosScreenCaptureUSB, true, std::nullopt, AirPlay::idle(), Cable::idle(),
       "Cable idle"},  // cable already on
      {Source::iosScreenCaptureUSB, false, std::nullopt, AirPlay::idle(), Cable::live(), "Cable"},
      {Source::iosScreenCaptureUSB, false, std::nullopt, AirPlay::idle(), Cable::starting("iPhone"), "Cable starting"},
      {Source::iosScreenCaptureUSB, false, std::nullopt, AirPlay::idle(), Cable::stale(3), "Cable stale"},
      {Source::iosScreenCaptureUSB, false, std::nullopt, AirPlay::idle(), Cable::interrupted("x"), "Cable interrupted"},
      {Source::iosScreenCaptureUSB, false, std::nullopt, AirPlay::idle(), Cable::disconnected("x"),
       "Cable disconnected"},
      {Source::iosScreenCaptureUSB, false, std::nullopt, AirPlay::idle(), Cable::failed("x"), "Cable failed"},
      {Source::iosScreenCaptureUSB, false, std::nullopt, AirPlay::idle(), Cable::idle(), "Cable idle"},
      {Source::iosScreenCaptureUSB,
       false,
       std::nullopt,
       AirPlay::idle(),
       {Cable::Kind::discovering, {}, 0},
       "Cable discovery"},
      {Source::airPlay, false, std::nullopt, AirPlay::receivingVideo(), Cable::idle(), "AirPlay: Receiving video"},
      {Source::airPlay, false, std::nullopt, AirPlay::videoIdle(70), Cable::idle(), "AirPlay: Idle"},
      {Source::none, false, std::nullopt, AirPlay::receivingVideo(), Cable::idle(), "Waiting for broadcast"},
      {Source::broadcast, false, std::nullopt, AirPlay::receivingVideo(), Cable::idle(), "Waiting for broadcast"},
      {Source::screenshot, false, std::nullopt, AirPlay::idle(), Cable::idle(), "Screenshot"},
      {Source::mjpeg, false, std::nullopt, AirPlay::idle(), Cable::idle(), "Wireless"},
      {Source::h264, false, std::nullopt, AirPlay::idle(), Cable::idle(), "Wireless"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.badge);
    appState_.setActiveVideoSource(c.source);
    // The device and the deferred flag change together, so the table does not separate them.
    // Writing nullopt matters as much as writing the device, because the model and fakes carry
    // over from the previous row.
    fakes_.monitor->selected = c.deferredWithDevice ? std::optional(device()) : std::nullopt;
    model_.updateState([&](EasyModeViewState& s) { s.isUSBNativeStartDeferred = c.deferredWithDevice; });
    fakes_.airPlay->pin = c.pin;
    fakes_.airPlay->health = c.airPlay;
    fakes_.capture->health = c.cable;
    EXPECT_EQ(model_.activeVideoStatusBadge(), c.badge);
  }
}

// A pairing PIN outranks the health, as the first row shows: the stream is receiving video, yet
// the card asks for the PIN. Without one, the health chooses status, detail and colour, and for
// some kinds the action also depends on whether AirPlay is displayed.
TEST_F(EasyModeModelTest, AirPlayCardByPINAndHealth) {
  // The manager's own status text becomes the card's detail while waiting for the phone, pairing
  // and setting up. The other kinds ignore it, so it can be set once for the whole table.
  fakes_.airPlay->status = "Waiting for the phone's video";
  struct Case {
    AirPlay health;
    bool displayed;
    std::optional<std::string> pin;
    std::string status, detail, action;
    Color dot;
  };
  // The failed and disconnected kinds carry a reason that becomes the detail, and an empty reason
  // is replaced by a fixed sentence. Both forms have a row, so the card cannot end up with a blank
  // detail. Idle and receiving streams also appear twice, because being displayed changes "Show"
  // into "Shown" for the first and into "Live" for the second.
  const std::vector<Case> cases{
      {AirPlay::receivingVideo(), false, "0420", "PIN 0420", "Enter this PIN on iPhone.", "Pair", Color::indigo},
      {AirPlay::videoIdle(80),
       true,
       {},
       "AirPlay Idle",
       "AirPlay is connected; waiting for new frames.",
       "Shown",
       Color::orange},
      {AirPlay::videoIdle(80),
       false,
       {},
       "AirPlay Idle",
       "AirPlay is connected; waiting for new frames.",
       "Show",
       Color::orange},
      {AirPlay::stale(4),
       false,
       {},
       "AirPlay Stale",
       "AirPlay stopped sending fresh frames.",
       "Advertise",
       Color::orange},
      {AirPlay::failed(""), false, {}, "AirPlay Failed", "AirPlay setup failed.", "Advertise", Color::red},
      {AirPlay::failed("pairing refused"), false, {}, "AirPlay Failed", "pairing refused", "Advertise", Color::red},
      {AirPlay::disconnected(""),
       false,
       {},
       "AirPlay Disconnected",
       "Waiting for a new AirPlay connection.",
       "Advertise",
       Color::secondary},
      {AirPlay::disconnected("teardown"), false, {}, "AirPlay Disconnected", "teardown", "Advertise", Color::secondary},
      {AirPlay::idle(), false, {}, "AirPlay Idle", "Receiver is not advertising.", "Advertise", Color::secondary},
      {AirPlay::advertising(), false, {}, "AirPlay Ready", "Available in Screen Mirroring.", "Advertise", Color::blue},
      {AirPlay::waitingForPhone(), false, {}, "Start Video", "Waiting for the phone's video", "Advertise", Color::blue},
      {AirPlay::pairing(), false, {}, "Pairing", "Waiting for the phone's video", "Pair", Color::blue},
      {AirPlay::settingUp(), false, {}, "Setting up", "Waiting for the phone's video", "Show", Color::blue},
      {AirPlay::receivingVideo(), true, {}, "AirPlay Live", "Receiving video", "Live", Color::indigo},
      {AirPlay::receivingVideo(), false, {}, "AirPlay Live", "Receiving video", "Show", Color::indigo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.health.diagnosticDescription());
    // A card counts as displayed when its source is the active one. The card itself is built in
    // either case, from AirPlay's health, whatever is on screen.
    appState_.setActiveVideoSource(c.displayed ? Source::airPlay : Source::none);
    fakes_.airPlay->health = c.health;
    fakes_.airPlay->pin = c.pin;
    auto card = model_.airPlayVideoSourceCard();
    EXPECT_EQ(card, expectedCard(EasyVideoSourceCardKind::airPlay, c.status, c.detail, c.action, c.dot, c.displayed))
        << card.logSummary();
  }
}

// Any health other than idle decides the card alone. An idle cable says little, so the card then
// falls back to the selected device, the deferred flag and the availability, in that order.
TEST_F(EasyModeModelTest, CableCardByHealthDeviceAndAvailability) {
  // Four of the unhealthy kinds share this advice. Unlike AirPlay's card, the cable's does not
  // show the reason, so the "r" passed in the rows must not turn up in the detail.
  const std::string reconnect = "Unplug and reconnect the cable, then try again.";
  using Avail = IOSScreenCaptureAvailability;
  struct Case {
    Cable health;
    bool device, deferred, displayed;
    Avail availability;
    std::string status, detail, action;
    Color dot;
  };
  const auto none = Avail::unknown();
  // Among the idle rows, a device with a deferred start gives "Cable Ready", and a device alone
  // gives "Cable Available" with a detail chosen by availability. Without a device the
  // availability decides: available still offers "Start", even with the deferred flag set,
  // unavailable gives "Cable Not Connected", and unknown gives "Cable Unknown".
  const std::vector<Case> cases{
      {Cable::starting("Ada's iPhone"), false, false, false, none, "Cable Starting",
       "Waiting for video frames from Ada's iPhone.", "Starting", Color::blue},
      {Cable::stale(4), false, false, false, none, "Cable Stale", reconnect, "Retry", Color::orange},
      {Cable::interrupted("r"), false, false, false, none, "Cable Interrupted", reconnect, "Retry", Color::orange},
      {Cable::disconnected("r"), false, false, false, none, "Cable Disconnected", reconnect, "Refresh", Color::red},
      {Cable::failed("r"), false, false, false, none, "Cable Failed", reconnect, "Retry", Color::red},
      {{Cable::Kind::discovering, {}, 0},
       false,
       false,
       false,
       none,
       "Cable Discovery",
       "Looking for a native iPhone video device.",
       "Refresh",
       Color::blue},
      {Cable::live(), false, false, true, none, "Cable Live", "Native video is running.", "Live", Color::cyan},
      {Cable::live(), false, false, false, none, "Cable Live", "Native video is running.", "Show", Color::cyan},
      {Cable::idle(), true, true, false, Avail::available("iPhone", "u", CaptureMediaType::muxed), "Cable Ready",
       "Start cable video when ready.", "Start", Color::cyan},
      {Cable::idle(), true, false, false, Avail::available("Ada's iPhone", "u", CaptureMediaType::muxed),
       "Cable Available", "Ada's iPhone is ready for cable video.", "Start", Color::cyan},
      {Cable::idle(), true, false, false, Avail::unavailable("x"), "Cable Available",
       "Connect and unlock your iPhone, then choose Trust on the iPhone.", "Start", Color::cyan},
      {Cable::idle(), true, false, false, none, "Cable Available", "Looking for an iPhone connected by cable.", "Start",
       Color::cyan},
      {Cable::idle(), false, false, false, Avail::unavailable("x"), "Cable Not Connected", "Connect iPhone by cable.",
       "Refresh", Color::secondary},
      {Cable::idle(), false, true, false, Avail::available("iPhone", "u", CaptureMediaType::muxed), "Cable Available",
       "iPhone is ready for cable video.", "Start", Color::cyan},
      {Cable::idle(), false, false, false, none, "Cable Unknown", "Looking for cable video devices.", "Refresh",
       Color::secondary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.health.diagnosticDescription() + " " + c.status);
    // Rows not displayed make AirPlay the active source instead of none, so the cable card is also
    // checked while another source is on.
    appState_.setActiveVideoSource(c.displayed ? Source::iosScreenCaptureUSB : Source::airPlay);
    fakes_.capture->health = c.health;
    fakes_.monitor->selected = c.device ? std::optional(device()) : std::nullopt;
    fakes_.monitor->available = c.availability;
    model_.updateState([&](EasyModeViewState& s) { s.isUSBNativeStartDeferred = c.deferred; });
    auto card = model_.usbNativeVideoSourceCard();
    EXPECT_EQ(card, expectedCard(EasyVideoSourceCardKind::usbNative, c.status, c.detail, c.action, c.dot, c.displayed))
        << card.logSummary();
  }
}

// Dimming points to the chosen card while there is nothing to watch. With no choice made, neither
// a frame nor its absence dims a card.
TEST_F(EasyModeModelTest, CardsDimOnlyWhileNoFrameIsShownAndAnotherCardWasChosen) {
  EXPECT_FALSE(model_.isVideoSourceCardDimmed(EasyVideoSourceCardKind::airPlay));
  model_.updateState([](EasyModeViewState& s) { s.selectedVideoSourceCardKind = EasyVideoSourceCardKind::usbNative; });
  // The cable was chosen and no frame is shown, so the AirPlay card steps back and the chosen one
  // does not.
  EXPECT_TRUE(model_.airPlayVideoSourceCard().isDimmed);
  EXPECT_FALSE(model_.usbNativeVideoSourceCard().isDimmed);
  appState_.setActiveVideoSource(Source::airPlay);
  fakes_.airPlay->health = AirPlay::receivingVideo();
  fakes_.airPlay->frame = frame();
  // The choice of the cable is still stored; the visible AirPlay frame alone lifts the dimming
  // from both cards.
  EXPECT_FALSE(model_.airPlayVideoSourceCard().isDimmed);
  EXPECT_FALSE(model_.usbNativeVideoSourceCard().isDimmed);
}

TEST_F(EasyModeModelTest, LightBackingNeedsTheLightAppearanceAndAFrame) {
  appState_.setActiveVideoSource(Source::airPlay);
  fakes_.airPlay->health = AirPlay::receivingVideo();
  fakes_.airPlay->frame = frame();
  EXPECT_FALSE(model_.easyMirrorUsesLightBacking());  // dark by default
  model_.settings().setAppAppearanceMode("Light");     // not a known mode: dark
  EXPECT_FALSE(model_.easyMirrorUsesLightBacking());
  // An unrecognised stored value is read as "dark". The comparison is case-sensitive, so "Light"
  // does not count as "light".
  EXPECT_EQ(model_.normalizedAppearanceMode(), "dark");
  model_.settings().setAppAppearanceMode("light");
  EXPECT_TRUE(model_.easyMirrorUsesLightBacking());
  EXPECT_TRUE(model_.easyPrefersLightColorScheme());
  // The appearance is still light here, so the missing frame alone takes the light backing away.
  fakes_.airPlay->frame.reset();
  EXPECT_FALSE(model_.easyMirrorUsesLightBacking());
}

// Changes are gathered and answered by one refresh per main-queue turn, and changed cards are
// logged in the same pass. The counter therefore rises by one for each drain of the queue, however
// many changes came before it.
TEST_F(EasyModeModelTest, ChangesRefreshThePageOncePerPassAndTheCardLogKeepsThePINOut) {
  test::LogCapture logs;
  appState_.setActiveVideoSource(Source::airPlay);  // already so when the page is built
  model_.attachChangeObservers();
  int refreshes = 0;
  QObject::connect(&model_, &EasyModeModel::refreshed, [&] { ++refreshes; });
  // This setting changes no card, so the pass refreshes the page but writes no card line.
  model_.settings().setEasyLiveMouse(false);
  main_.runPending();
  EXPECT_EQ(refreshes, 1);
  EXPECT_FALSE(logs.contains("[EasyVideoCards]")) << "the value found at attach calls nothing";

  // The health goes through the setter here, because the model has to be told of the change, not
  // merely find it on the next call. Together with the new view size it makes two changes that
  // share one pass, taking the count from 1 to 2.
  fakes_.airPlay->setHealth(AirPlay::advertising());
  model_.updateState([](EasyModeViewState& s) { s.viewSize = QSizeF(400, 900); });
  model_.updateState([](EasyModeViewState& s) { s.viewSize = QSizeF(400, 900); });  // unchanged: no signal
  EXPECT_EQ(refreshes, 1) << "nothing before the next main-queue turn";
  main_.runPending();
  EXPECT_EQ(refreshes, 2);
  // Exactly one line is expected: two changes in one pass must not log the card twice.
  EXPECT_EQ(logs.countLines({.tag = "EasyVideoCards",
                             .fields = {{"kind", "airPlay"}, {"title", "AirPlay"}, {"status", "AirPlay Ready"}}}),
            1u)
      << logs.dump();

  // The PIN reaches two places in different forms: the card keeps the digits for the user, while
  // the log line has an asterisk for each of the four. The final check covers all captured output,
  // not just the card line.
  fakes_.airPlay->setPIN("4821");
  main_.runPending();
  EXPECT_EQ(refreshes, 3);
  EXPECT_EQ(model_.airPlayVideoSourceCard().status, "PIN 4821");  // the screen shows it
  EXPECT_TRUE(
      logs.has({.tag = "EasyVideoCards", .fields = {{"status", "PIN ****"}, {"detail", "Enter this PIN on iPhone."}}}))
      << logs.dump();
  EXPECT_FALSE(logs.contains("4821"));
}

// Frames are handed on inside the publishing call and do not wait for a main-queue turn, so
// nothing is drained here. Nor are the change observers attached; frame forwarding works without
// them. The width of 30 must be absent, as the cable was not active when it arrived.
TEST_F(EasyModeModelTest, FramesOfTheActiveSourceReachTheFrameLayer) {
  std::vector<int> widths;
  QObject::connect(&model_, &EasyModeModel::activeFramePublished,
                   [&](const QImage& f) { widths.push_back(f.width()); });
  appState_.setActiveVideoSource(Source::airPlay);
  fakes_.airPlay->publish(frame(20, 20));
  emit fakes_.capture->framePublished(frame(30, 30));  // not the active source
  appState_.setActiveVideoSource(Source::none);
  emit fakes_.stream->framePublished(frame(10, 10));  // none shows the broadcast shell
  EXPECT_EQ(widths, (std::vector<int>{20, 10}));
}

// Both actions leave a log line naming their caller, and the strings passed in must come back in
// it unchanged. The return to the dashboard is seen through mode_, which the model sets by way of
// its binding.
TEST_F(EasyModeModelTest, ReturnToDashboardAndHeaderReset) {
  QLoggingCategory::setFilterRules("com.tamsel.Velmora.EasyMode.debug=true");  // the skipped reset
  // Filter rules are global to the process, so they are put back by a destructor, which also runs
  // if the test is left early. Otherwise later tests would run with this category's debug output
  // switched on.
  struct Restore {
    ~Restore() { QLoggingCategory::setFilterRules({}); }
  } restore;
  test::LogCapture logs;
  model_.returnToDashboard("easy-waiting-header");
  EXPECT_EQ(mode_, VelmoraLaunchMode::home);
  EXPECT_TRUE(
      logs.has({.category = "EasyMode",
                .tag = "EasyModeModel",
                .fields = {{"source", "easy-waiting-header"}, {"activeSource", "none"}, {"framePresent", "false"}}}))
      << logs.dump();

  // The header starts out hidden, so there is nothing to reset and only the skipped branch is
  // logged.
  model_.resetPresentationHeaderReveal("easy-mode-disappear");
  const std::string header = "EasyPresentationHeader";
  EXPECT_TRUE(logs.has({.tag = header, .fields = {{"reason", "easy-mode-disappear"}, {"branch", "already-hidden"}}}));
  // The revealed flag makes the next reset do real work. The key-window flag is set only to be
  // seen again in the log line as windowKey true, next to appActive false, which this test leaves
  // untouched.
  model_.updateState([](EasyModeViewState& s) {
    s.isPresentationHeaderRevealedByTopEdge = true;
    s.isPresentationWindowKey = true;
  });
  model_.resetPresentationHeaderReveal("toolbar-style-floating");
  EXPECT_FALSE(model_.state().isPresentationHeaderRevealedByTopEdge);
  EXPECT_TRUE(logs.has({.tag = header,
                        .fields = {{"reason", "toolbar-style-floating"},
                                   {"alwaysVisible", "true"},
                                   {"appActive", "false"},
                                   {"windowKey", "true"}}}));
}
