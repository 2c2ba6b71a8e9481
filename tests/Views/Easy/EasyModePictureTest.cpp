// The Easy page's picture over the page model and stand-in managers: it is
// there exactly while the active source has a frame, shows that source's
// frames, follows their size into the phone screen size and blurs with the
// privacy command.
#include <gtest/gtest.h>

#include <QMainWindow>

#include "App/AppState.h"
#include "App/Easy/EasyModeFakes.h"
#include "App/Easy/EasyModeModel.h"
#include "Platform/UserDefaults.h"
#include "Views/Easy/EasyModeView.h"
#include "Views/Easy/EasyVideoFrameLayerView.h"
#include "Views/WidgetTestSupport.h"
#include "support/TestSupport.h"

using namespace velmora;
using velmora::test::settle;

namespace {

QImage filled(QSize size, QColor colour) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  return image;
}

class EasyPagePicture : public ::testing::Test {
 protected:
  test::TempDir folder{"velmora-easy-picture"};
  UserDefaults defaults{folder / "defaults.plist"};
  AppState state;
  test::FakeEasyModeServices fakes;
  QMainWindow window;
  EasyModeView* page = nullptr;

  EasyModeModel& model() { return page->model(); }

  void SetUp() override {
    page = new EasyModeView(state, {}, EasyModeView::Environment{.services = fakes.services(), .defaults = &defaults});
    window.setCentralWidget(page);
    window.resize(390, 844);
    window.show();
    settle();
  }
};

}  // namespace

TEST_F(EasyPagePicture, ShowsTheActiveSourcesFramesWhileItHasOne) {
  state.setActiveVideoSource(VelmoraVideoSourceKind::airPlay);
  fakes.airPlay->setHealth(AirPlayStreamHealth::receivingVideo());
  settle();
  EXPECT_EQ(page->picture(), nullptr);  // no frame yet: the waiting view

  fakes.airPlay->publish(filled({1170, 2532}, QColor(200, 30, 40)));
  settle();
  EasyVideoFrameLayerView* picture = page->picture();
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->sourceID(), "airplay");
  EXPECT_EQ(page->phoneScreenSize(), QSizeF(1170, 2532));
  const QImage shown = picture->grab().toImage();
  EXPECT_EQ(QColor(shown.pixel(shown.width() / 2, shown.height() / 2)), QColor(200, 30, 40));

  // The next frames are drawn by the same picture; another size is followed.
  fakes.airPlay->publish(filled({1206, 2622}, QColor(20, 160, 60)));
  settle();
  EXPECT_EQ(page->picture(), picture);
  EXPECT_EQ(page->phoneScreenSize(), QSizeF(1206, 2622));
  EXPECT_EQ(picture->frame().size(), QSize(1206, 2622));

  // Frames of a source that is not the active one do not reach it.
  fakes.capture->frame = filled({1170, 2532}, Qt::blue);
  emit fakes.capture->framePublished(*fakes.capture->frame);
  settle();
  EXPECT_EQ(picture->frame().size(), QSize(1206, 2622));

  // The privacy command blurs the picture, and only while it is on.
  model().updateState([](EasyModeViewState& s) { s.replayKitPrivacyBlurEnabled = true; });
  settle();
  EXPECT_EQ(picture->privacyBlurRadius(), 28);
  model().updateState([](EasyModeViewState& s) { s.replayKitPrivacyBlurEnabled = false; });
  settle();
  EXPECT_EQ(picture->privacyBlurRadius(), 0);

  // A stale receiver has no frame to show: the picture goes.
  fakes.airPlay->setHealth(AirPlayStreamHealth::stale(4));
  settle();
  EXPECT_EQ(page->picture(), nullptr);
}
