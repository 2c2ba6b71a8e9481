// The looping player's scheduling on a queue the test runs by hand, the
// large previews' size rule and window bookkeeping, and the element's
// poster, placeholder and corner button.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QAudioOutput>
#include <QLabel>
#include <QLoggingCategory>
#include <QMediaPlayer>
#include <QTest>
#include <QToolButton>
#include <QVideoSink>
#include <cmath>

#include "Onboarding/InteractiveTutorialMedia.h"
#include "Platform/Queues/ManualQueue.h"
#include "Utilities/ApplicationResources.h"
#include "Views/Tutorial/InteractiveTutorialImageAttachmentView.h"
#include "Views/Tutorial/InteractiveTutorialLargeMediaPreviewController.h"
#include "Views/Tutorial/InteractiveTutorialMediaAttachmentView.h"
#include "Views/Tutorial/InteractiveTutorialMediaMissingView.h"
#include "Views/Tutorial/TutorialLoopingVideoPlayer.h"
#include "Views/Tutorial/TutorialPreviewPanel.h"
#include "Views/Tutorial/TutorialVideoContentView.h"
#include "Views/Tutorial/TutorialVideoLargePreviewController.h"
#include "Views/Tutorial/TutorialVideoPlayerView.h"
#include "Views/TutorialMediaFiles.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// Drives the looping player with a hand-run queue, so a test decides when the deferred building
// takes place. The outcome is read from two sides: the coordinator's player and URLs, and the
// lines the player logs.
class TutorialPlayerScheduling : public ::testing::Test {
 protected:
  ManualQueue queue_;
  // Records the log lines of each test, so a count such as one configured line proves that one
  // player was built, which the final state alone could not show.
  LogCapture log_;
  // What the player writes when it builds a player, and when it skips a request.
  const LogLine configured_{.category = "EasyMode", .tag = "TutorialVideoPlayer", .keys = {"muted", "volume"}};
  // Matches a skipped request by its branch field alone; a test that cares about the reason too
  // pushes that field onto the returned line.
  LogLine skipped(const char* branch) const {
    return {.category = "EasyMode", .tag = "TutorialVideoPlayer", .fields = {{"branch", branch}}};
  }
  // The paths are not meant to exist: these tests follow scheduling and playback state, and need
  // no decoded pictures.
  QUrl first_ = QUrl::fromLocalFile("/nonexistent/first.mp4");
  QUrl second_ = QUrl::fromLocalFile("/nonexistent/second.mp4");

  // The lines counted here need the category's debug output switched on. Filter rules hold for the
  // whole process, so TearDown clears them again for the tests that follow.
  void SetUp() override { QLoggingCategory::setFilterRules("com.tamsel.Velmora.EasyMode.debug=true"); }
  void TearDown() override { QLoggingCategory::setFilterRules({}); }

  // The asset name stays first.mp4 whatever URL is given, so log lines for second_ carry that name
  // as well. The end-of-item test relies on this.
  TutorialLoopingVideoPlayer::Configuration configuration(const QUrl& url) {
    return {url, TutorialVideoControlsStyle::none, false, "first.mp4"};
  }
};

}  // namespace

// Creating the view queues one block, and the update for the same URL must join it instead of
// queueing a second build. The configured line's reason therefore names the make, not the update.
TEST_F(TutorialPlayerScheduling, MakeThenUpdateBeforeTheQueueRunsBuildsOnePlayer) {
  TutorialLoopingVideoPlayer view(configuration(first_), nullptr, &queue_);
  view.update(configuration(first_));
  EXPECT_EQ(view.coordinator().player(), nullptr);  // nothing is built inside make or update
  EXPECT_EQ(log_.countLines(skipped("already-pending")), 1u);
  queue_.runPending();
  ASSERT_NE(view.coordinator().player(), nullptr);
  EXPECT_EQ(view.coordinator().currentURL(), first_);
  EXPECT_EQ(view.coordinator().pendingURL(), std::nullopt);
  EXPECT_EQ(log_.countLines(configured_), 1u);
  EXPECT_TRUE(log_.has({.tag = configured_.tag,
                        .fields = {{"reason", "makeWidget-deferred"}, {"asset", "first.mp4"}},
                        .keys = configured_.keys}));
  // Muted and silent as the player itself reports it, playing into this view.
  auto* player = view.coordinator().player();
  // Mute and zero volume are checked separately, because QAudioOutput keeps them as independent
  // settings and either could be lost without the other.
  EXPECT_TRUE(player->audioOutput()->isMuted());
  EXPECT_EQ(player->audioOutput()->volume(), 0.0f);
  EXPECT_EQ(player->videoOutput(), view.playerView()->videoSink());
  EXPECT_EQ(player->playbackState(), QMediaPlayer::PlayingState);

  // Later updates for the same file leave the loop untouched.
  view.update(configuration(first_));
  // Runs whatever the update may have queued before comparing, so a rebuild that was merely
  // postponed would still be caught by the pointer and by the line count.
  queue_.runPending();
  EXPECT_EQ(view.coordinator().player(), player);
  EXPECT_EQ(log_.countLines(skipped("same-url")), 1u);
  EXPECT_EQ(log_.countLines(configured_), 1u);
}

// Unlike a repeat of the same URL, a different URL queues its own block. Both blocks run, yet only
// one player may be built, and it has to be for the later URL.
TEST_F(TutorialPlayerScheduling, ASecondFileRequestedWhileTheFirstIsPendingWins) {
  TutorialLoopingVideoPlayer view(configuration(first_), nullptr, &queue_);
  view.update(configuration(second_));
  EXPECT_EQ(view.coordinator().pendingURL(), second_);
  // Two blocks run but the configured line appears once, so one of them must end without building.
  // The logged reason shows that the build is credited to the update.
  EXPECT_EQ(queue_.runPending(), 2u);
  EXPECT_EQ(view.coordinator().currentURL(), second_);
  EXPECT_EQ(log_.countLines(configured_), 1u);
  EXPECT_TRUE(
      log_.has({.tag = configured_.tag, .fields = {{"reason", "updateWidget-deferred"}}, .keys = configured_.keys}));
}

// Covers the two ways a view can go away with its block still queued: dismantled but alive, and
// deleted. The queue belongs to the fixture and outlives both views, so the block does run
// afterwards.
TEST_F(TutorialPlayerScheduling, NoPlayerWhenDismantledOrDestroyedBeforeTheQueueRuns) {
  {
    TutorialLoopingVideoPlayer view(configuration(first_), nullptr, &queue_);
    view.dismantle();
    // With no player built yet, the stop has nothing to pause and logs the no-player branch, here
    // narrowed to the dismantle by its reason.
    LogLine stopSkipped = skipped("no-player");
    stopSkipped.fields.push_back({"reason", "dismantleWidget"});
    EXPECT_TRUE(log_.has(stopSkipped)) << log_.dump();
    queue_.runPending();
    EXPECT_EQ(view.coordinator().player(), nullptr);
  }
  {
    // Allocated by hand so that it can be destroyed before the queue runs. The block must not rely
    // on the view or its coordinator still existing.
    auto* view = new TutorialLoopingVideoPlayer(configuration(first_), nullptr, &queue_);
    delete view;
    queue_.runPending();  // the block finds nothing to configure
  }
  EXPECT_EQ(log_.countLines(configured_), 0u);
}

TEST_F(TutorialPlayerScheduling, EachEndOfItemRestartsOnceEvenAfterAFileChange) {
  TutorialLoopingVideoPlayer view(configuration(first_), nullptr, &queue_);
  queue_.runPending();
  // A QPointer turns null when its object is deleted, which makes the release visible. A raw
  // pointer would dangle, and its address could even be reused by the second player.
  QPointer<QMediaPlayer> firstPlayer = view.coordinator().player();
  view.update(configuration(second_));
  queue_.runPending();
  auto* player = view.coordinator().player();
  ASSERT_NE(player, firstPlayer.data());
  EXPECT_TRUE(firstPlayer.isNull());  // the old player is released
  // Building the players logged lines with the same asset name, so they are cleared before the
  // restart is counted.
  log_.clear();
  // The signal is emitted by hand, so the end of the item arrives at once and exactly once,
  // without a real file being played through.
  emit player->mediaStatusChanged(QMediaPlayer::EndOfMedia);
  // The restart is its one line; a second handler left on the old file would add another.
  EXPECT_EQ(log_.countLines({.tag = configured_.tag, .fields = {{"asset", "first.mp4"}}}), 1u) << log_.dump();
  EXPECT_EQ(player->playbackState(), QMediaPlayer::PlayingState);

  // A stop pauses and keeps the player; the view lets go of it.
  view.dismantle();
  EXPECT_EQ(view.coordinator().player(), player);
  EXPECT_NE(player->playbackState(), QMediaPlayer::PlayingState);
  EXPECT_EQ(player->videoOutput(), nullptr);
}

// The queue is never run here, so no media player is built: the bars, the hover behaviour and the
// full-screen switch must work from the widgets and the configuration alone.
TEST(TutorialPlayerControls, EachStyleShowsItsBar) {
  ManualQueue queue;
  TutorialLoopingVideoPlayer view(
      {QUrl::fromLocalFile("/nonexistent/a.mp4"), TutorialVideoControlsStyle::none, false, "a.mp4"}, nullptr, &queue);
  view.resize(400, 300);
  view.show();
  EXPECT_FALSE(view.controlsVisible());
  for (auto style : {TutorialVideoControlsStyle::inline_, TutorialVideoControlsStyle::minimal}) {
    view.update({view.configuration().url, style, true, "a.mp4"});
    EXPECT_TRUE(view.controlsVisible()) << toString(style);
    // The view is 300 high, so the picture's bottom edge must lie above 280, leaving at least 20
    // pixels for the bar.
    EXPECT_LT(view.playerView()->geometry().bottom(), 300 - 20);  // the bar sits under the picture
  }
  view.update({view.configuration().url, TutorialVideoControlsStyle::floating, true, "a.mp4"});
  // The floating bar lies over the picture instead of taking room from it, so the picture keeps
  // the full 300 pixels.
  EXPECT_EQ(view.playerView()->height(), 300);
  // Leave and Enter are sent directly to the view, so the result does not depend on where the real
  // pointer happens to be.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&view, &leave);
  EXPECT_FALSE(view.controlsVisible());
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(&view, &enter);
  EXPECT_TRUE(view.controlsVisible());

  // The full-screen button takes the picture full screen; Escape brings it back.
  auto* fullScreen = view.findChild<QToolButton*>("tutorial-video-full-screen");
  ASSERT_NE(fullScreen, nullptr);
  EXPECT_TRUE(fullScreen->isVisible());
  fullScreen->click();
  // Full screen turns the picture widget itself into a top-level window. Escape therefore goes to
  // that widget, and afterwards it must be a child of the same view again, at its former height.
  EXPECT_TRUE(view.playerView()->isWindow());
  EXPECT_TRUE(view.playerView()->windowState() & Qt::WindowFullScreen);
  QTest::keyClick(view.playerView(), Qt::Key_Escape);
  EXPECT_FALSE(view.playerView()->isWindow());
  EXPECT_EQ(view.playerView()->parentWidget(), &view);
  EXPECT_EQ(view.playerView()->height(), 300);
}

TEST(TutorialLargePreviewSize, FollowsTheScreenAndTheAspectRatio) {
  // NaN needs its own row because every ordering comparison with it is false, so a test such as
  // "aspect <= 0" would let it through.
  const double nan = std::nan("");
  struct Row {
    QRectF screen;
    std::optional<double> aspect;
    TutorialPreviewPanel::SizeBranch branch;
    double width, height;
  };
  using B = TutorialPreviewPanel::SizeBranch;
  const QRectF wide(0, 25, 1440, 875);
  // The expected sizes fit a limit of 82 per cent of the screen: 1440x875 gives 1180.8x717.5. The
  // aspect is fitted inside, then raised to at least 420x320, but never past the limit. Aspect 0.5
  // gives 717.5 * 0.5 = 358.75, raised to 420; aspect 4 gives 1180.8 / 4 = 295.2, raised to 320.
  // On a 400 wide screen the limit of 328 beats the 420. An empty screen gives 720x620 whatever
  // the aspect.
  const Row rows[] = {
      {wide, 0.5, B::aspect, 420, 717.5},
      {wide, 1.0, B::aspect, 717.5, 717.5},
      {wide, 16.0 / 9, B::aspect, 1180.8, 664.2},
      {wide, 4.0, B::aspect, 1180.8, 320},
      {wide, std::nullopt, B::noAspect, 1180.8, 717.5},
      {wide, 0.0, B::noAspect, 1180.8, 717.5},
      {wide, -1.0, B::noAspect, 1180.8, 717.5},
      {wide, nan, B::noAspect, 1180.8, 717.5},
      {QRectF(0, 0, 400, 875), 0.5, B::aspect, 328, 717.5},
      {QRectF(0, 0, 1440, 300), 2.0, B::aspect, 492, 246},
      {QRectF(0, 0, 400, 300), 0.5, B::aspect, 328, 246},
      {QRectF(0, 0, 400, 300), 2.0, B::aspect, 328, 246},
      {QRectF(), 16.0 / 9, B::noScreen, 720, 620},
      {QRectF(0, 0, 1440, 0), 1.0, B::noScreen, 720, 620},
  };
  for (const auto& row : rows) {
    // A failing row is named by its screen and aspect; -99 is printed where the row has no aspect.
    SCOPED_TRACE(testing::Message() << row.screen.width() << "x" << row.screen.height() << " aspect "
                                    << (row.aspect ? *row.aspect : -99));
    const auto resolved = TutorialPreviewPanel::contentSize(row.aspect, row.screen);
    EXPECT_EQ(resolved.branch, row.branch);
    EXPECT_NEAR(resolved.size.width(), row.width, 0.05);
    EXPECT_NEAR(resolved.size.height(), row.height, 0.05);
  }
}

namespace {

// Resources with one video and one still image, made for the test.
class TutorialViews : public ::testing::Test {
 protected:
  TempDir resources_{"velmora-tutorial"};
  ManualQueue queue_;
  TutorialVideoAsset video_{"clip", "mp4", std::nullopt, "Pairing clip", "The pairing clip", 240, 16.0 / 9};
  // SetUp makes no file of this name, which is what sends the views down their missing-file paths.
  TutorialVideoAsset missing_{"absent", "mp4", std::nullopt, "Absent clip", "Nothing", 240, std::nullopt};
  InteractiveTutorialMedia still_{
      InteractiveTutorialMediaKind::image, "still", "png", "A still", std::nullopt, 200, 1.5};

  // The files are made before the folder is set, and a failed ASSERT here keeps the test body from
  // running. The resource folder is shared by the whole process, so TearDown has to reset it.
  void SetUp() override {
    ASSERT_TRUE(TutorialMediaFiles::video(resources_ / "clip.mp4", 160, 90, 1, 10));
    ASSERT_TRUE(TutorialMediaFiles::png(resources_ / "still.png"));
    ApplicationResources::setFolder(resources_.path());
  }
  void TearDown() override { ApplicationResources::setFolder(std::nullopt); }
  // Several passes let events that post further events finish. Objects given to deleteLater need
  // the explicit DeferredDelete call, since processEvents does not destroy them when no event loop
  // is running.
  static void settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
};

}  // namespace

TEST_F(TutorialViews, PosterUntilPlayThenTheVideoOrThePlaceholder) {
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "present" : "missing");
    const auto& asset = present ? video_ : missing_;
    TutorialVideoPlayerView view(asset, 240, "test", true, nullptr, &queue_);
    view.resize(480, 240);
    view.show();
    EXPECT_EQ(view.height(), 240);
    EXPECT_FALSE(view.isPlaying());
    EXPECT_NE(view.findChild<QWidget*>("tutorial-video-poster"), nullptr);
    EXPECT_NE(view.findChild<QWidget*>(QString::fromStdString("tutorial-video-inline-play-" + asset.resourceName)),
              nullptr);
    // The corner button only for a file that exists.
    EXPECT_EQ(view.largePreviewButton()->isVisible(), present);
    // Replaces the poster with the inline content. The lookup of the poster below would still find
    // it if its deletion were pending, hence the settle.
    view.playInline();
    settle();
    ASSERT_NE(view.inlineContent(), nullptr);
    EXPECT_EQ(view.findChild<QWidget*>("tutorial-video-poster"), nullptr);
    // Exactly one of the two exists, decided by the file. The player here is the looping player's
    // widget; its media player would come only when queue_ runs, which this test does not do.
    EXPECT_EQ(view.inlineContent()->player() != nullptr, present);
    EXPECT_EQ(view.inlineContent()->placeholder() != nullptr, !present);
    if (!present) {
      QStringList texts;
      for (auto* label : view.inlineContent()->placeholder()->findChildren<QLabel*>()) texts << label->text();
      EXPECT_TRUE(texts.contains("Tutorial video missing")) << texts.join("|").toStdString();
      EXPECT_TRUE(texts.contains("absent.mp4"));
    } else {
      EXPECT_EQ(view.inlineContent()->player()->configuration().controlsStyle, TutorialVideoControlsStyle::none);
      EXPECT_FALSE(view.inlineContent()->player()->configuration().showsFullScreenToggleButton);
    }
  }
  // The button is also withheld when the caller does not allow it.
  TutorialVideoPlayerView view(video_, 240, "test", false, nullptr, &queue_);
  // Shown first, because isVisible is false for any child of a hidden window and the check would
  // then prove nothing.
  view.show();
  EXPECT_FALSE(view.largePreviewButton()->isVisible());
}

TEST_F(TutorialViews, LargePreviewReusesItsWindowUntilClosed) {
  TutorialVideoLargePreviewController controller(&queue_);
  // Refused before a window is made, so a missing file leaves no empty panel behind.
  controller.show(missing_, "test");
  EXPECT_EQ(controller.panel(), nullptr);

  controller.show(video_, "test");
  QPointer<TutorialPreviewPanel> panel = controller.panel();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_TRUE(panel->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(panel->windowTitle(), "Pairing clip");
  auto* content = panel->findChild<TutorialVideoContentView*>();
  ASSERT_NE(content, nullptr);
  ASSERT_NE(content->player(), nullptr);
  EXPECT_EQ(content->player()->configuration().controlsStyle, TutorialVideoControlsStyle::floating);
  EXPECT_TRUE(content->player()->configuration().showsFullScreenToggleButton);
  // The preview's player is deferred like the inline one, so it exists only after the queue has
  // run.
  queue_.runPending();
  ASSERT_NE(content->player()->coordinator().player(), nullptr);  // it plays at once, no poster
  QPointer<TutorialVideoContentView> firstContent = content;

  auto retitled = video_;
  retitled.title = "Second title";
  // A second show keeps the window but replaces its content, even though only the title differs.
  controller.show(retitled, "test");
  EXPECT_EQ(controller.panel(), panel.data());
  EXPECT_EQ(panel->windowTitle(), "Second title");
  // No events are processed between the show and this check, so the old content must be destroyed
  // within show itself and not by a later deletion.
  EXPECT_TRUE(firstContent.isNull());  // the old content is gone with its player

  panel->close();
  // The controller forgets the panel as soon as it closes, before the window object is destroyed
  // in settle. A show in between therefore cannot pick up a dying window.
  EXPECT_EQ(controller.panel(), nullptr);
  settle();
  EXPECT_TRUE(panel.isNull());
  controller.show(video_, "test");
  ASSERT_NE(controller.panel(), nullptr);
}

TEST_F(TutorialViews, ImagePreviewRefusesVideosAndMissingFiles) {
  InteractiveTutorialLargeMediaPreviewController controller;
  // Copied from the still image, whose file exists, so the refusal can only come from the kind.
  // The next case keeps the kind and changes the name, so there it is the file.
  auto video = still_;
  video.kind = InteractiveTutorialMediaKind::loopingVideo;
  controller.show(video, "Video", "test");
  EXPECT_EQ(controller.panel(), nullptr);
  auto missing = still_;
  missing.resourceName = "absent";
  controller.show(missing, "Missing", "test");
  EXPECT_EQ(controller.panel(), nullptr);

  controller.show(still_, "Still", "test");
  ASSERT_NE(controller.panel(), nullptr);
  // The title comes from the argument of show, not from the media's own "A still".
  EXPECT_EQ(controller.panel()->windowTitle(), "Still");
  auto* image = controller.panel()->findChild<InteractiveTutorialImageAttachmentView*>();
  ASSERT_NE(image, nullptr);
  EXPECT_FALSE(image->currentImage().isNull());
  EXPECT_FALSE(image->isAnimating());
}

TEST_F(TutorialViews, AttachmentPicksItsContentByKindAndFile) {
  struct Row {
    InteractiveTutorialMediaKind kind;
    const char* name;
    const char* extension;
    const char* contentClass;
  };
  // A missing file outranks the kind: images and videos that are absent both end at the same
  // placeholder class.
  const Row rows[] = {
      {InteractiveTutorialMediaKind::image, "still", "png", "velmora::InteractiveTutorialImageAttachmentView"},
      {InteractiveTutorialMediaKind::loopingVideo, "clip", "mp4", "velmora::TutorialVideoContentView"},
      {InteractiveTutorialMediaKind::image, "absent", "png", "velmora::InteractiveTutorialMediaMissingView"},
      {InteractiveTutorialMediaKind::loopingVideo, "absent", "mp4", "velmora::InteractiveTutorialMediaMissingView"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    InteractiveTutorialMedia media{row.kind, row.name, row.extension, "Label", std::nullopt, 200, std::nullopt};
    InteractiveTutorialMediaAttachmentView view(media, nullptr, &queue_);
    view.show();
    // The meta-object names the object's actual class with its namespace, so a content widget of
    // another class fails even if it shares a base.
    EXPECT_STREQ(view.content()->metaObject()->className(), row.contentClass);
    EXPECT_EQ(view.content()->accessibleName(), "Label");
    // The cast gives null for the image and placeholder rows, so the player's settings are checked
    // just for the video that exists.
    if (auto* video = qobject_cast<TutorialVideoContentView*>(view.content())) {
      ASSERT_NE(video->player(), nullptr);
      EXPECT_EQ(video->player()->configuration().controlsStyle, TutorialVideoControlsStyle::none);
      EXPECT_FALSE(video->player()->configuration().showsFullScreenToggleButton);
    }
  }
}

TEST_F(TutorialViews, AnImageIsReadAgainWhenItsFileChanges) {
  InteractiveTutorialImageAttachmentView view(QString::fromStdString((resources_ / "still.png").string()), false);
  view.show();
  const QImage before = view.currentImage();
  ASSERT_FALSE(before.isNull());
  // The new picture is 40x90 where the fixture's is 96x64, so the size alone tells which of the
  // two the view holds.
  ASSERT_EQ(runCommand({"convert", "-size", "40x90", "xc:teal", (resources_ / "still.png").string()}).exitCode, 0);
  // Nothing calls reload here: the view has to notice the change by itself. Events are processed
  // inside the condition because there is no running event loop to deliver the notice.
  ASSERT_TRUE(waitUntil([&] {
    QApplication::processEvents();
    return view.currentImage().size() == QSize(40, 90);
  }));
  // An unreadable file leaves the view empty.
  writeFile(resources_ / "still.png", "not an image");
  // Reloads explicitly, so the check does not have to wait for the change to be noticed. The
  // earlier picture must be dropped, not kept, when reading fails.
  view.reload();
  EXPECT_TRUE(view.currentImage().isNull());
}
