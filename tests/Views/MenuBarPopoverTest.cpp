// The menu-bar popover offscreen: its three rules over tables of state, the
// thumbnail's sizes and reuse, the tick's records and "Show Velmora".
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "AirPlay/AirPlayScreenStreamManager.h"
#include "App/AppState.h"
#include "App/ClassicStreamsPort.h"
#include "App/RunningSources.h"
#include "App/SoftwareUpdateController.h"
#include "Display/IOSScreenCaptureManager.h"
#include "Display/VideoSource.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "Views/App/VelmoraMainWindow.h"
#include "Views/MenuBar/MenuBarPopoverView.h"
#include "Views/MenuBar/MenuBarShowAppAction.h"
#include "WidgetTestSupport.h"
#include "support/LogCapture.h"

using namespace velmora;
using S = MenuBarPreviewSnapshot;

namespace {

// Every call makes a separate picture with its own cache key, even at the same size and colour, so
// two calls stand for two successive frames while copies of one result stand for the same frame.
QImage frame(int width, int height, QColor color = Qt::darkCyan) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(color);
  return image;
}

void settle() { velmora::test::settle(3); }

// The popover's width in the standard defaults while it lives.
struct StoredWidth {
  // Declare this before the popover: the width is then stored when the popover is built, and
  // removed only after the popover is destroyed. The destructor clears the key instead of
  // restoring an earlier value, so later tests start with no stored width.
  explicit StoredWidth(std::int64_t width) { UserDefaults::standard().set("menuBarThumbnailWidth", PlistValue(width)); }
  ~StoredWidth() { UserDefaults::standard().removeObject("menuBarThumbnailWidth"); }
};

// One snapshot with the answers expected from the four rules. The last field has a default, so
// only the rows where a receiver waits for a phone need to give it.
struct Row {
  const char* name;
  S state;
  bool live;
  const char* sourceID;  // "" for none
  const char* label;
  bool waitingForPhone = false;  // live, and only a receiver waits for a phone to come
};

// Lets a table row state only what differs from an empty snapshot, inside the array's initializer.
// Rows that need the shared picture capture it by reference; the callback runs at once, so the
// capture cannot outlive it.
S with(std::function<void(S&)> change) {
  S s;
  change(s);
  return s;
}

}  // namespace

// The rules read nothing but the snapshot, so no application state or widget is needed here. Being
// live, having a source and having a label are separate answers: a raw H.264 picture gives a
// source without a live session, and a bare WiFi connection a live session without a source.
TEST(MenuBarPreview, SessionSourceAndLabelRules) {
  const QImage f = frame(10, 20);
  const Row rows[] = {
      {"nothing", S{}, false, "", "Connected"},
      {"advertising receiver, no phone", with([](S& s) {
         // The receiver's values are, in order, its picture, whether a phone is connected and
         // whether it listens. Listening alone makes the session live.
         s.airPlay = S::Receiver{{}, false, true};
       }),
       true, "", "AirPlay", true},
      {"advertising receiver, a phone connected", with([](S& s) {
         s.airPlay = S::Receiver{{}, true, true};
       }),
       true, "", "AirPlay"},
      {"broadcast listening alone", with([](S& s) {
         // With no AirPlay receiver in the snapshot, a listening broadcast receiver makes the
         // session live. The same receiver beside an idle AirPlay one, further down, does not.
         s.broadcast = S::Receiver{{}, false, true};
       }),
       true, "", "Easy", true},
      {"stopped receiver", with([](S& s) { s.airPlay = S::Receiver{}; }), false, "", "Connected"},
      {"AirPlay active with frames", with([&](S& s) {
         // An AirPlay picture becomes a source only while AirPlay is also the active video source;
         // the next row has the picture without that and gets no source.
         s.activeVideoSource = VelmoraVideoSourceKind::airPlay;
         s.airPlay = S::Receiver{f, true, true};
       }),
       true, "easy-airplay", "AirPlay"},
      {"AirPlay frame while not active", with([&](S& s) {
         // The picture alone keeps the session live, though nothing listens and no phone is
         // connected. The label falls back to "Connected" because it needs more than a leftover
         // picture.
         s.airPlay = S::Receiver{f, false, false};
       }),
       true, "", "Connected"},
      {"stale cable frame, active none", with([&](S& s) {
         // The capture's values are its picture and whether it is capturing. As with AirPlay, a
         // leftover picture counts as live but is not offered as a source.
         s.iosScreenCapture = S::Capture{f, false};
       }),
       true, "", "Connected"},
      {"cable active", with([&](S& s) {
         s.activeVideoSource = VelmoraVideoSourceKind::iosScreenCaptureUSB;
         s.iosScreenCapture = S::Capture{f, true};
       }),
       true, "ios-screen-capture-usb", "USB Native"},
      {"cable capturing without frame", with([](S& s) {
         s.iosScreenCapture = S::Capture{{}, true};
       }),
       true, "", "USB Native"},
      // The receiver decides the session; the broadcast receiver still names it.
      {"broadcast listening beside idle AirPlay", with([](S& s) {
         s.airPlay = S::Receiver{};
         s.broadcast = S::Receiver{{}, false, true};
       }),
       false, "", "Easy"},
      {"broadcast frame whatever the active source", with([&](S& s) {
         s.activeVideoSource = VelmoraVideoSourceKind::mjpeg;
         s.broadcast = S::Receiver{f, true, true};
       }),
       true, "easy-replaykit", "Easy"},
      {"raw H.264", with([&](S& s) { s.h264 = S::Frames{f}; }), false, "dev-h264", "Device"},
      {"screenshot over usb", with([&](S& s) {
         // For a screenshot the connection supplies the label: USB here, WiFi in the next row, and
         // "Device" when the state is neither, as in the connecting row.
         s.connectionState = ConnectionState::usb("127.0.0.1", 8100, std::nullopt);
         s.screenshot = S::Frames{f};
       }),
       true, "dev-screenshot", "USB"},
      {"screenshot over wifi", with([&](S& s) {
         s.connectionState = ConnectionState::wifi("10.0.0.2", 8100);
         s.screenshot = S::Frames{f};
       }),
       true, "dev-screenshot", "WiFi"},
      {"mjpeg before screenshot, connecting", with([&](S& s) {
         // Both streams hold a picture, so this fixes their order: mjpeg wins. A connection still
         // being made is not live, even with pictures at hand.
         s.connectionState = ConnectionState::connecting();
         s.mjpeg = S::Frames{f};
         s.screenshot = S::Frames{f};
       }),
       false, "dev-mjpeg", "Device"},
      {"wifi connection alone", with([](S& s) { s.connectionState = ConnectionState::wifi("h", 1); }), true, "",
       "WiFi"},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message; the checks below do not stop the test, so one run
    // reports every row that is wrong.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.state.hasActivePreviewSession(), row.live);
    auto source = row.state.currentPreviewSource();
    EXPECT_EQ(source ? source->id : std::string(), row.sourceID);
    EXPECT_EQ(row.state.connectionLabel(), row.label);
    EXPECT_EQ(row.state.isWaitingForPhone(), row.waitingForPhone);
  }
}

TEST(MenuBarPreview, PhoneAspectRatioFallsBackToPortrait) {
  S s;
  // The ratio is height over width: 2532 / 1170 is about 2.164, so a portrait phone gives a value
  // above one.
  s.phoneScreenSize = QSizeF(1170, 2532);
  EXPECT_DOUBLE_EQ(s.phoneAspectRatio(), 2532.0 / 1170.0);
  // A zero width cannot be divided by, so the ratio must come out as 844 / 390, also about 2.164.
  s.phoneScreenSize = QSizeF(0, 844);
  EXPECT_DOUBLE_EQ(s.phoneAspectRatio(), 844.0 / 390.0);
}

TEST(MenuBarPreview, ReadsTheReceiverAndTheCaptureBesideTheActiveSource) {
  NotificationCenter center;
  AppState state(center);
  S s = S::of(state);
  // With no running sources set, each of these parts is absent, which differs from being present
  // and idle as checked below.
  EXPECT_FALSE(s.airPlay || s.iosScreenCapture || s.broadcast);

  auto capture = std::make_shared<IOSScreenCaptureManager>();
  // The first place is the AirPlay receiver's. Passing null there must leave that part of the
  // snapshot absent while the capture beside it is still read.
  state.setRunningSources(std::make_shared<RunningSources>(nullptr, capture));
  state.setActiveVideoSource(VelmoraVideoSourceKind::iosScreenCaptureUSB);
  s = S::of(state);
  ASSERT_TRUE(s.iosScreenCapture);
  EXPECT_FALSE(s.iosScreenCapture->isCapturing || s.iosScreenCapture->frame);
  EXPECT_FALSE(s.airPlay || s.broadcast);
  EXPECT_EQ(s.activeVideoSource, VelmoraVideoSourceKind::iosScreenCaptureUSB);

  // The receiver is read whichever source is active; a stopped one waits for nobody.
  auto airPlay = AirPlayScreenStreamManager::create();
  // Replaces the whole set of running sources but hands over the same capture, so both parts must
  // now appear while the cable is still the active source.
  state.setRunningSources(std::make_shared<RunningSources>(airPlay, capture));
  s = S::of(state);
  ASSERT_TRUE(s.airPlay && s.iosScreenCapture);
  EXPECT_FALSE(s.airPlay->isListening || s.airPlay->isClientConnected || s.airPlay->frame);
  EXPECT_FALSE(s.hasActivePreviewSession());
}

// A classic stream as the preview sees it: a video source with a picture or none.
struct StandInStream final : VideoSource {
  // Only the kind and the picture carry information. Starting and stopping do nothing and the
  // connections are empty, so a changed picture is seen only when a new snapshot is taken.
  VelmoraVideoSourceKind kind;
  std::optional<QImage> frame;
  StandInStream(VelmoraVideoSourceKind k, std::optional<QImage> f) : kind(k), frame(std::move(f)) {}
  VelmoraVideoSourceKind videoSourceKind() const override { return kind; }
  void startVideo(const std::string&) override {}
  void stopVideo(const std::string&) override {}
  std::optional<QImage> latestFrame() const override { return frame; }
  QMetaObject::Connection connectFrames(const QObject*, FrameHandler) override { return {}; }
  QMetaObject::Connection connectChanges(const QObject*, ChangeHandler) override { return {}; }
  VideoSourceHealth videoHealth() const override { return {}; }
  std::optional<TimePoint> lastFrameAt() const override { return std::nullopt; }
  std::optional<VideoSourceOrientation> videoOrientation() const override { return std::nullopt; }
};

struct StandInClassicStreams final : ClassicStreamsPort {
  std::shared_ptr<StandInStream> h264, mjpeg, screenshot;
  // The pointer is borrowed: the port keeps ownership, and null means that no such stream is held.
  // Releasing the streams ends the port's share in them, so do not keep the pointer across that
  // call.
  VideoSource* stream(Stream which) const override {
    switch (which) {
      case Stream::h264: return h264.get();
      case Stream::mjpeg: return mjpeg.get();
      case Stream::screenshot: return screenshot.get();
    }
    return nullptr;
  }
  void stopAndRelease() override { h264 = mjpeg = screenshot = nullptr; }
};

TEST(MenuBarPreview, ReadsTheClassicStreamsThroughTheirPort) {
  NotificationCenter center;
  AppState state(center);
  auto owned = std::make_unique<StandInClassicStreams>();
  // Moving the unique pointer hands over ownership without moving the object, so this reference
  // stays good while the state holds the port. It lets the test change the streams afterwards.
  StandInClassicStreams& classic = *owned;
  state.adoptClassicStreams(std::move(owned));
  S s = S::of(state);
  EXPECT_FALSE(s.h264 || s.mjpeg || s.screenshot);

  // A held stream without a picture is present but shows nothing; the
  // first one with a picture is the thumbnail's.
  classic.h264 = std::make_shared<StandInStream>(VelmoraVideoSourceKind::h264, std::nullopt);
  classic.screenshot = std::make_shared<StandInStream>(VelmoraVideoSourceKind::screenshot, frame(390, 844));
  // Needed for the label checked below: without a USB connection the screenshot would not be
  // labelled "USB".
  state.setConnectionState(ConnectionState::usb("localhost", 8100, std::nullopt));
  s = S::of(state);
  ASSERT_TRUE(s.h264 && s.screenshot);
  EXPECT_FALSE(s.mjpeg);
  EXPECT_FALSE(s.h264->frame);
  ASSERT_TRUE(s.currentPreviewSource());
  EXPECT_EQ(s.currentPreviewSource()->id, "dev-screenshot");
  EXPECT_EQ(s.currentPreviewSource()->label, "USB");
  EXPECT_EQ(s.currentPreviewSource()->frame.size(), QSize(390, 844));

  // The H.264 stream still has no picture and is passed over, and mjpeg comes before the
  // screenshot, so adding it changes the chosen source at once.
  classic.mjpeg = std::make_shared<StandInStream>(VelmoraVideoSourceKind::mjpeg, frame(100, 200));
  EXPECT_EQ(S::of(state).currentPreviewSource()->id, "dev-mjpeg");

  // A disconnect releases them through the same port.
  state.disconnect();
  s = S::of(state);
  EXPECT_FALSE(s.h264 || s.mjpeg || s.screenshot);
}

TEST(MenuBarThumbnailTest, DownsampleSizesAndReuse) {
  const QImage narrow = frame(800, 1600);
  // Equal cache keys mean that the image data is shared, not copied. At 800 pixels the picture is
  // already within 960 and comes back untouched.
  EXPECT_EQ(MenuBarThumbnail::downsample(narrow, 960).cacheKey(), narrow.cacheKey());
  // The edge of the rule: a picture exactly as wide as the limit keeps its width.
  EXPECT_EQ(MenuBarThumbnail::downsample(frame(960, 10), 960).width(), 960);
  const QImage wide = frame(1170, 2532);
  const QImage scaled = MenuBarThumbnail::downsample(wide, 960);
  EXPECT_EQ(scaled.size(), QSize(960, 2077));  // 2532 x 960 / 1170 = 2077.5, truncated
  EXPECT_EQ(scaled.format(), QImage::Format_ARGB32_Premultiplied);
  // A fractional target is truncated, not rounded: 600.9 gives 600.
  EXPECT_EQ(MenuBarThumbnail::downsample(frame(1200, 100), 600.9).width(), 600);

  MenuBarThumbnail cache;
  const QImage first = cache.thumbnail(wide, 960);
  EXPECT_EQ(cache.thumbnail(wide, 960).cacheKey(), first.cacheKey());
  // The second request for the same picture and width did no work. The next one has equal
  // dimensions but is a different picture and must be scaled again, so size alone cannot decide
  // reuse.
  EXPECT_EQ(cache.scaleCount(), 1);
  cache.thumbnail(frame(1170, 2532), 960);  // a new frame
  cache.thumbnail(narrow, 960);             // shown as it is, no copy
  EXPECT_EQ(cache.scaleCount(), 2);
}

TEST(MenuBarThumbnailTest, PrivacyBlurHidesDetail) {
  QImage sharp(400, 400, QImage::Format_RGB32);
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 400; ++x) sharp.setPixel(x, y, ((x / 4 + y / 4) % 2) ? 0xffffffff : 0xff000000);
  MenuBarThumbnail cache;
  // The picture is narrower than 960 and would otherwise be returned as it is; asking for the blur
  // must still alter its pixels while keeping its size.
  const QImage blurred = cache.thumbnail(sharp, 960, true);
  ASSERT_EQ(blurred.size(), sharp.size());
  int extremes = 0;
  // The squares are 4 pixels wide, so the pattern repeats every 8. A step of 7 shares no factor
  // with 8 and so lands on every part of the pattern. Unblurred, all 58 x 58 samples would be pure
  // black or white; after the blur fewer than ten may be close to either.
  for (int y = 0; y < 400; y += 7)
    for (int x = 0; x < 400; x += 7) extremes += qGray(blurred.pixel(x, y)) < 40 || qGray(blurred.pixel(x, y)) > 215;
  EXPECT_LT(extremes, 10);
  // The picture and width are the same as before, so the blur setting must count in the reuse too;
  // otherwise the blurred copy would be shown after the blur is turned off.
  EXPECT_NE(cache.thumbnail(sharp, 960, false).cacheKey(), blurred.cacheKey());
}

TEST(MenuBarPopover, WidthComesFromTheStoredPreference) {
  // Zero and negative values mean the default of 480, and 5000 is cut to the limit of 1600 passed
  // in. A value in between is used as stored.
  const std::pair<std::int64_t, int> rows[] = {{480, 480}, {300, 300}, {0, 480}, {-20, 480}, {5000, 1600}};
  for (auto [stored, width] : rows) EXPECT_EQ(MenuBarPopoverView::effectiveWidth(stored, 1600), width) << stored;
}

TEST(MenuBarPopover, TicksWhileShownAndDropsTheLastPictureWhenTheSourceGoes) {
  StoredWidth width(300);
  NotificationCenter center;
  AppState state(center);
  MenuBarPopoverView popover(state, {});
  S current;
  // The snapshot is read through a reference, so an edit to it reaches the popover at its next
  // tick and not before.
  popover.setSnapshotSource([&] { return current; });
  current.airPlay = S::Receiver{{}, false, true};

  // Hidden: a tick does nothing.
  popover.tick();
  EXPECT_FALSE(popover.lastThumbnailSourceID());

  // Capturing starts before the popover is shown, so lines written by its own timer's ticks are
  // counted as well as those from the ticks called here.
  test::LogCapture log;
  popover.show();
  settle();
  EXPECT_TRUE(popover.timer().isActive());
  EXPECT_EQ(popover.width(), 300);
  EXPECT_TRUE(popover.findChild<QWidget*>("menu-bar-preview-loading")->isVisible());
  EXPECT_TRUE(popover.findChild<QWidget*>("menu-bar-connected-indicator")->isVisible());

  current.activeVideoSource = VelmoraVideoSourceKind::airPlay;
  current.airPlay->frame = frame(1170, 2532);
  popover.tick();
  popover.tick();
  // The picture is kept at twice the popover's width, 2 x 300, and the second tick reused it: one
  // scaling for two ticks.
  EXPECT_EQ(popover.thumbnailImage().width(), 600);
  EXPECT_EQ(popover.lastThumbnailSourceID(), "easy-airplay");
  EXPECT_EQ(popover.thumbnailCache().scaleCount(), 1);
  EXPECT_TRUE(popover.findChild<QWidget*>("menu-bar-connected-preview")->isVisible());
  // Said once for the source, not on every tick.
  EXPECT_EQ(log.countLines(
                {.category = "MenuBar",
                 .fields = {{"source", "easy-airplay"}, {"label", "AirPlay"}, {"width", "1170"}, {"height", "2532"}}}),
            1u)
      << log.dump();

  // The source goes: so does its picture, while the receiver still counts as live.
  current.activeVideoSource = VelmoraVideoSourceKind::none;
  // The receiver still holds its picture, which keeps the session live, but it is no longer the
  // active source. The loading page must therefore replace the thumbnail, not the disconnected
  // page.
  popover.tick();
  popover.tick();
  EXPECT_FALSE(popover.lastThumbnailSourceID());
  EXPECT_TRUE(popover.thumbnailImage().isNull());
  EXPECT_TRUE(popover.findChild<QWidget*>("menu-bar-preview-loading")->isVisible());

  // The phone has gone: not green, and said so.
  current.airPlay = S::Receiver{{}, false, true};
  // The receiver listens with no phone, exactly as when the popover first opened with its
  // indicator on. This flag alone makes the difference.
  current.airPlay->stoppedMirroring = true;
  popover.tick();
  EXPECT_FALSE(popover.findChild<QWidget*>("menu-bar-connected-indicator")->isVisible());
  EXPECT_TRUE(
      popover.findChild<QLabel*>("menu-bar-waiting-status")->text().startsWith("The iPhone stopped mirroring."));
  // Another phone comes: green again.
  current.airPlay->stoppedMirroring = false;
  current.airPlay->isClientConnected = true;
  popover.tick();
  EXPECT_TRUE(popover.findChild<QWidget*>("menu-bar-connected-indicator")->isVisible());

  popover.hide();
  settle();
  EXPECT_FALSE(popover.timer().isActive());
  EXPECT_TRUE(popover.thumbnailImage().isNull());

  current = S{};
  popover.show();
  settle();
  EXPECT_TRUE(popover.findChild<QWidget*>("menu-bar-disconnected-state")->isVisible());
  EXPECT_FALSE(popover.findChild<QWidget*>("menu-bar-connected-indicator")->isVisible());
  popover.hide();
}

// Only the page shown counts towards the height, and the whole popover stays
// within the room it is given beside the tray icon; a picture or its
// placeholder is a thumbnail, two fifths of the screen's free height at most
// (the offscreen screen is 800 pixels tall). With no phone yet the
// placeholder is only the busy indicator and the words saying what it waits
// for; a receiver that cannot be found says why, whole.
TEST(MenuBarPopover, HeightFollowsThePageShownWithinTheScreen) {
  StoredWidth width(400);
  NotificationCenter center;
  AppState state(center);
  MenuBarPopoverView popover(state, {});
  S current;
  popover.setSnapshotSource([&] { return current; });
  popover.show();
  settle();
  const int screenHeight = popover.screen()->availableGeometry().height();
  const int thumbnailHeight = MenuBarPopoverView::previewHeightLimit(screenHeight);
  // Keeps the later checks meaningful: on a free height of 800 the limit is 320, well apart from a
  // popover that fills the screen.
  ASSERT_LT(thumbnailHeight, screenHeight / 2);
  auto* divider = popover.findChild<QWidget*>("menu-bar-divider");
  auto* waiting = popover.findChild<QLabel*>("menu-bar-waiting-status");
  ASSERT_TRUE(divider && waiting);
  // Negative marks cannot be mistaken for a real page height, and zero already stands for the
  // thumbnail's limit.
  constexpr int compact = -1;
  // Each change edits the snapshot left by the step before, so the order of the steps matters: the
  // later ones rely on the receiver created earlier.
  struct Step {
    const char* name;
    std::function<void()> change;
    const char* page;
    int pageHeight;  // 0: the thumbnail's limit
    const char* waitingFor = nullptr;
  };
  auto* reason = popover.findChild<QLabel*>("menu-bar-disconnected-reason");
  ASSERT_TRUE(reason);
  constexpr int withReason = -2;
  const std::string avahi =
      "Avahi is not running, so the iPhone cannot find Velmora. Start it with: sudo systemctl start avahi-daemon";
  const Step steps[] = {
      {"disconnected", [] {}, "menu-bar-disconnected-state", 132},
      {"a receiver that cannot be found",
       [&] {
         current.airPlay = S::Receiver{};
         // The receiver is not listening, so the session is not live and the disconnected page is
         // shown, now with the reason on it.
         current.airPlay->problem = avahi;
       },
       "menu-bar-disconnected-state", withReason},
      {"advertising, no phone yet",
       [&] {
         current.airPlay = S::Receiver{{}, false, true};
       },
       "menu-bar-preview-loading", compact, "open Screen Mirroring on the phone"},
      {"the phone has gone", [&] { current.airPlay->stoppedMirroring = true; }, "menu-bar-preview-loading", compact,
       "The iPhone stopped mirroring."},
      // A phone is there: its picture's proportions are kept for it;
      // 400 x 2.164 would be taller than the screen.
      {"a phone, no picture yet",
       [&] {
         current.airPlay->stoppedMirroring = false;
         current.airPlay->isClientConnected = true;
       },
       "menu-bar-preview-loading", 0, "Waiting for the first picture"},
      // A landscape picture after the tall placeholder: no band is left under it.
      {"landscape picture",
       [&] {
         current.activeVideoSource = VelmoraVideoSourceKind::airPlay;
         // At a popover width of 400 this picture needs 400 x 600 / 1200 = 200 pixels, below the
         // limit of 320, so its page takes exactly that height.
         current.airPlay->frame = frame(1200, 600);
       },
       "menu-bar-connected-preview", 200},
      {"portrait picture", [&] { current.airPlay->frame = frame(1170, 2532); }, "menu-bar-connected-preview", 0},
      {"disconnected again", [&] { current = S{}; }, "menu-bar-disconnected-state", 132},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // The tick takes the changed snapshot, and settling then lets the layout follow; measured
    // before that, the heights could still be those of the previous page.
    popover.tick();
    settle();
    QWidget* page = popover.findChild<QWidget*>(step.page);
    ASSERT_TRUE(page && page->isVisible());
    // The page's bottom edge, in the popover's coordinates, must meet the divider's top. A height
    // kept from a taller page would show up here as a gap.
    EXPECT_EQ(page->mapTo(&popover, QPoint(0, page->height())).y(), divider->y()) << "a band under the page";
    EXPECT_LE(popover.height(), screenHeight);
    EXPECT_EQ(reason->isVisible(), step.pageHeight == withReason);
    if (step.pageHeight == withReason) {
      EXPECT_EQ(reason->text().toStdString(), avahi);
      EXPECT_EQ(reason->accessibleName().toStdString(), avahi);
      EXPECT_GE(page->height(), reason->mapTo(page, QPoint(0, reason->height())).y()) << "the reason is cut";
      // The text wraps, so the height it needs depends on the width it was given. Fitting inside
      // the page is not enough if the label itself is too short for its lines.
      EXPECT_GE(reason->height(), reason->heightForWidth(reason->width())) << "the reason is cut";
    } else if (step.pageHeight == compact) {
      EXPECT_LE(popover.height(), 220);
      EXPECT_GE(page->height(), waiting->mapTo(page, QPoint(0, waiting->height())).y()) << "the words are cut";
    } else if (step.pageHeight) {
      EXPECT_EQ(page->height(), step.pageHeight);
    } else {
      EXPECT_EQ(page->height(), thumbnailHeight);
    }
    EXPECT_EQ(popover.width(), 400);
    EXPECT_EQ(waiting->isVisible(), step.waitingFor != nullptr);
    if (step.waitingFor) {
      EXPECT_TRUE(waiting->text().contains(step.waitingFor)) << waiting->text().toStdString();
      // A screen reader must be given the same words that are shown, so the two have to change
      // together.
      EXPECT_EQ(waiting->accessibleName(), waiting->text());
    }
  }

  // The room beside the tray icon bounds it as the screen does.
  current.airPlay = S::Receiver{frame(1170, 2532), true, true};
  current.activeVideoSource = VelmoraVideoSourceKind::airPlay;
  // The thumbnail alone wants 320 pixels, so a limit of 300 for the whole popover must shrink the
  // picture's page to leave room for the rest.
  popover.setHeightLimit(300);
  popover.tick();
  settle();
  EXPECT_EQ(popover.height(), 300);
  popover.setHeightLimit(std::nullopt);
  // No tick comes between lifting the limit and the check, so changing the limit has to bring
  // about a new layout by itself.
  settle();
  EXPECT_EQ(popover.findChild<QWidget*>("menu-bar-connected-preview")->height(), thumbnailHeight);
  popover.hide();
}

TEST(MenuBarPopover, ShowVelmoraRaisesAMainWindowAndSkipsHiddenPanels) {
  NotificationCenter center;
  AppState state(center);
  SoftwareUpdateController updates(false, UserDefaults::standard());
  int reopened = 0;
  MenuBarPopoverView popover(state, [&] { ++reopened; });

  // An ordinary window that is not shown. It must neither count as a main window, which would keep
  // the reopen action from running, nor be brought up by it.
  QWidget setupPanel;
  setupPanel.setWindowTitle("Velmora Setup");
  {
    // With no main window the reopen path runs.
    popover.showApp();
    EXPECT_EQ(reopened, 1);
  }
  VelmoraMainWindow older(state, updates.updater(), VelmoraMainWindow::Options{});
  VelmoraMainWindow newer(state, updates.updater(), VelmoraMainWindow::Options{});
  older.show();
  newer.show();
  settle();
  older.activateWindow();
  // Makes the older window the active one, so that its place at the front of the candidates cannot
  // come from the order of creation or showing.
  QApplication::setActiveWindow(&older);
  settle();
  newer.setWindowState(Qt::WindowMinimized);
  settle();

  auto candidates = MenuBarShowAppAction::candidates();
  // A minimised main window still counts, while the setup panel and the popover do not.
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates.front(), &older);
  // With the active window hidden, the minimised one is left to be restored. The reopen count must
  // stay at one, since a usable main window exists.
  older.hide();
  settle();
  popover.showApp();
  settle();
  EXPECT_EQ(reopened, 1);
  EXPECT_FALSE(newer.windowState() & Qt::WindowMinimized);
  EXPECT_TRUE(newer.isVisible());
  EXPECT_FALSE(setupPanel.isVisible());
}
