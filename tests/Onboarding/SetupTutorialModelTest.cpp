// The setup guide's headless state: slides, ticks, what the buttons say and
// do, the lines it logs; and the guide-video address rule.
#include <gtest/gtest.h>

#include "Onboarding/VelmoraSetupTutorialModel.h"
#include "Onboarding/VelmoraVideoLinks.h"
#include "support/LogCapture.h"

using namespace velmora;
using namespace velmora::test;

namespace {

using Slide = VelmoraSetupTutorialSlide;
using Item = VelmoraSetupChecklistItem;

class SetupTutorialModel : public ::testing::Test {
 protected:
  LogCapture log_;
  std::vector<std::string> dismissals_;
  VelmoraSetupTutorialModel model_{[this](const std::string& reason) { dismissals_.push_back(reason); }};
  int changes_ = 0;

  void SetUp() override {
    model_.changed = [this] { ++changes_; };
  }

  void toVerification() {
    for (int i = 0; i < 3; ++i) model_.handlePrimaryAction();
  }
  void tickAll() {
    for (auto item : allSetupChecklistItems) model_.setChecklistItem(item, true);
  }
};

}  // namespace

TEST_F(SetupTutorialModel, ANewGuideStartsAtWelcomeWithContinue) {
  EXPECT_EQ(model_.selectedSlide(), Slide::welcome);
  EXPECT_TRUE(model_.completedChecklistIDs().empty());
  EXPECT_FALSE(model_.showsBackButton());
  EXPECT_EQ(model_.primaryButtonTitle(), "Continue");
  EXPECT_EQ(model_.primaryButtonHelp(), "Continue");
  EXPECT_TRUE(model_.primaryButtonEnabled());
  EXPECT_FALSE(model_.showsVerificationHint());
  model_.appeared();
  EXPECT_TRUE(log_.has(
      {.category = "EasyMode", .tag = "SetupTutorial", .fields = {{"slide", "welcome"}, {"checklistCompleted", "0"}}}))
      << log_.dump();
}

TEST_F(SetupTutorialModel, ThreeContinuesReachTheChecksWhereReadyToGoWaits) {
  toVerification();
  EXPECT_EQ(model_.selectedSlide(), Slide::verification);
  EXPECT_EQ(changes_, 3);
  EXPECT_EQ(model_.primaryButtonTitle(), "Ready to Go");
  EXPECT_EQ(model_.primaryButtonHelp(), "Complete all setup checks first");
  EXPECT_FALSE(model_.primaryButtonEnabled());
  EXPECT_TRUE(model_.showsVerificationHint());
  // Pressed anyway (the guard behind the disabled button): nothing happens.
  model_.handlePrimaryAction();
  EXPECT_TRUE(dismissals_.empty());
  EXPECT_EQ(model_.selectedSlide(), Slide::verification);
  model_.moveForward();
  EXPECT_EQ(model_.selectedSlide(), Slide::verification);
  EXPECT_EQ(changes_, 3);
}

TEST_F(SetupTutorialModel, OnlyAllThreeTicksEnableReadyToGo) {
  toVerification();
  struct Step {
    Item item;
    bool on;
    int completed;
    bool enabled;
  };
  const Step steps[] = {
      {Item::bluetoothOn, true, 1, false},   {Item::iphoneNearby, true, 2, false}, {Item::iphoneNearby, true, 2, false},
      {Item::iphoneUnlocked, true, 3, true}, {Item::bluetoothOn, false, 2, false}, {Item::bluetoothOn, false, 2, false},
      {Item::bluetoothOn, true, 3, true},
  };
  for (const auto& step : steps) {
    model_.setChecklistItem(step.item, step.on);
    SCOPED_TRACE(testing::Message() << toString(step.item) << " " << step.on);
    EXPECT_EQ(model_.completedCount(), step.completed);
    EXPECT_EQ(model_.isCompleted(step.item), step.on);
    EXPECT_EQ(model_.primaryButtonEnabled(), step.enabled);
    EXPECT_EQ(model_.showsVerificationHint(), !step.enabled);
    EXPECT_EQ(model_.primaryButtonHelp(), step.enabled ? "Ready to Go" : "Complete all setup checks first");
  }
  EXPECT_EQ(model_.completedCount(), 3);
  model_.handlePrimaryAction();
  EXPECT_EQ(dismissals_, std::vector<std::string>{"ready-to-go"});
}

TEST_F(SetupTutorialModel, NotNowEndsTheGuideOnEverySlideAndChangesNothing) {
  tickAll();
  for (Slide slide : allSetupTutorialSlides) {
    dismissals_.clear();
    model_.notNow();
    EXPECT_EQ(dismissals_, std::vector<std::string>{"not-now"}) << toString(slide);
    EXPECT_EQ(model_.selectedSlide(), slide);
    EXPECT_EQ(model_.completedCount(), 3);
    model_.moveForward();
  }
}

TEST_F(SetupTutorialModel, BackKeepsTheTicksAndStopsAtWelcome) {
  toVerification();
  model_.setChecklistItem(Item::iphoneNearby, true);
  model_.moveBackward();
  EXPECT_EQ(model_.selectedSlide(), Slide::iphone);
  model_.moveForward();
  EXPECT_TRUE(model_.isCompleted(Item::iphoneNearby));
  EXPECT_EQ(model_.completedChecklistIDs(), std::set<std::string>{"iphoneNearby"});
  for (int i = 0; i < 3; ++i) model_.moveBackward();
  EXPECT_EQ(model_.selectedSlide(), Slide::welcome);
  EXPECT_FALSE(model_.showsBackButton());
  const int changesAtWelcome = changes_;
  model_.moveBackward();
  EXPECT_EQ(model_.selectedSlide(), Slide::welcome);
  EXPECT_EQ(changes_, changesAtWelcome);
}

TEST(SetupTutorialValues, RawValuesOutsideTheCasesGiveNothing) {
  for (int raw : {0, 1, 2, 3}) EXPECT_EQ(rawValue(*setupTutorialSlideFromRawValue(raw)), raw);
  for (int raw : {4, -1}) EXPECT_EQ(setupTutorialSlideFromRawValue(raw), std::nullopt) << raw;
  for (auto item : allSetupChecklistItems) EXPECT_EQ(setupChecklistItemFromRawValue(toString(item)), item);
  for (const char* raw : {"", "bluetoothon", "bluetoothOn ", "iphone"})
    EXPECT_EQ(setupChecklistItemFromRawValue(raw), std::nullopt) << raw;
  EXPECT_EQ(VelmoraSetupTutorialModel::infoRows(VelmoraSetupTutorialSlide::bluetooth)[1].title,
            "Pair from iPhone settings");
  EXPECT_TRUE(VelmoraSetupTutorialModel::infoRows(VelmoraSetupTutorialSlide::verification).empty());
}

TEST(SetupGuideVideoAddress, OnlyHttpsOrLoopbackHttpToTheTutorialFile) {
  struct Row {
    const char* address;
    bool used;
    const char* reason;
  };
  const Row rows[] = {
      {"https://downloads.example.org/tutorial.mp4", true, nullptr},
      {"https://127.0.0.1:8443/tutorial.mp4", true, nullptr},
      {"http://127.0.0.1:8000/tutorial.mp4", true, nullptr},
      {"http://127.1.2.3/tutorial.mp4", true, nullptr},
      {"http://[::1]:8000/tutorial.mp4", true, nullptr},
      {"HTTPS://downloads.example.org/tutorial.mp4", true, nullptr},
      {"http://downloads.example.org/tutorial.mp4", false, "http-not-loopback"},
      {"http://localhost:8000/tutorial.mp4", false, "http-not-loopback"},
      {"http://10.0.0.1/tutorial.mp4", false, "http-not-loopback"},
      {"file:///tmp/tutorial.mp4", false, "scheme"},
      {"rtsp://127.0.0.1/tutorial.mp4", false, "scheme"},
      {"https://user:secret@downloads.example.org/tutorial.mp4", false, "credentials"},
      {"https://user@downloads.example.org/tutorial.mp4", false, "credentials"},
      {"https://downloads.example.org/guide/tutorial.mp4", false, "path"},
      {"https://downloads.example.org/tutorial.mp4x", false, "path"},
      {"/tutorial.mp4", false, "not-absolute"},
      {"https:///tutorial.mp4", false, "no-host"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    LogCapture log;
    const auto url = VelmoraVideoLinks::guideVideoURL(row.address);
    EXPECT_EQ(url.has_value(), row.used);
    const auto lines = log.messages("com.tamsel.Velmora.Video");
    EXPECT_EQ(lines.size(), row.used ? 0u : 1u);
    if (row.reason && !lines.empty()) {
      EXPECT_NE(lines[0].find(std::string("reason=") + row.reason), std::string::npos) << lines[0];
    }
    // The refused address, which may hold a password, is never logged.
    for (const auto& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos);
  }
  LogCapture log;
  EXPECT_EQ(VelmoraVideoLinks::guideVideoURL(""), std::nullopt);
  EXPECT_TRUE(log.messages().empty());
}

TEST(SetupGuideVideoAddress, TheBuiltInLinks) {
  // The bluetooth link takes whatever address the environment or the build
  // gives; the placeholder never has one.
  const auto& bluetooth = VelmoraVideoLinks::bluetoothConnectionExample();
  EXPECT_EQ(bluetooth.id, "bluetooth-connection-example");
  EXPECT_EQ(bluetooth.title, "Bluetooth connection guide");
  EXPECT_EQ(bluetooth.remoteURL, VelmoraVideoLinks::guideVideoURL(VelmoraVideoLinks::configuredGuideVideoAddress()));
  const auto& placeholder = VelmoraVideoLinks::iphoneSetupPlaceholder();
  EXPECT_EQ(placeholder,
            (VelmoraVideoLink{"iphone-setup-placeholder", "iPhone setup guide placeholder", std::nullopt}));
  EXPECT_NE(placeholder, (VelmoraVideoLink{"iphone-setup-placeholder", "iPhone setup guide placeholder",
                                           QUrl("https://a.example/tutorial.mp4")}));
}
