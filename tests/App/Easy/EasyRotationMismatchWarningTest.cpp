/*
 * Checks when the page warns that the phone's axis differs from the one on display, first on the
 * bare functions and then on the whole model. A snapshot of frame size and orientation goes in
 * with the display rotation, and a warning comes out only if both axes are known and disagree. The
 * page tests feed snapshots through the fake capture service and run the main queue, since the
 * model reacts to changes there. Dismissal is tied to the warning's key, so a warning with another
 * detail shows again, and the event log must tell the same story.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "App/Easy/EasyModeModel.h"
#include "App/Easy/EasyModelGround.h"
#include "App/Easy/EasyRotationMismatchWarning.h"
#include "Display/IOSScreenCaptureHealth.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "support/EventLogSummary.h"
#include "support/LogCapture.h"

using namespace velmora;
using Warning = EasyRotationMismatchWarning;

namespace {

// Angle, raw orientation and name are optional so that a case can leave out one source of the
// device's axis and show which one is used instead.
CableCaptureVideoOrientationSnapshot cable(std::int64_t w, std::int64_t h, std::optional<double> angle,
                                           std::optional<std::int64_t> raw = std::nullopt,
                                           std::optional<std::string> name = std::nullopt) {
  CableCaptureVideoOrientationSnapshot s;
  s.frameWidth = w;
  s.frameHeight = h;
  s.videoRotationAngleDegrees = angle;
  s.videoOrientationRaw = raw;
  s.videoOrientationName = std::move(name);
  return s;
}

BroadcastVideoOrientationSnapshot broadcast(std::int64_t w, std::int64_t h, std::optional<std::int64_t> raw) {
  BroadcastVideoOrientationSnapshot s;
  s.frameWidth = w;
  s.frameHeight = h;
  s.videoOrientationRaw = raw;
  return s;
}

}  // namespace

TEST(EasyRotationMismatchWarning, CableAndBroadcastReportsAgainstTheDisplayedAxis) {
  struct Case {
    const char* what;
    std::optional<Warning> warning;
    const char* message;  // empty: no warning
    const char* detail;
  };
  // Traced for the first two rows: a 1080x1920 frame at display rotation 0 is shown as portrait,
  // while a cable angle of 90 means the device is landscape, so it warns. Turned by 90 the same
  // frame is shown as landscape and both agree. An angle of 45 names no axis, so raw value 6
  // decides. Square and empty frames have no axis to compare, so they never warn.
  const std::vector<Case> cases{
      {"cable portrait frame, landscape angle", Warning::nativeWarning(cable(1080, 1920, 90), 0),
       "The iPhone screen is landscape, but Velmora is displaying it as portrait.",
       "Device: landscape · Velmora: portrait · Cable rotation: 90.0"},
      {"the same turned sideways agrees", Warning::nativeWarning(cable(1080, 1920, 90), 90), "", ""},
      {"an odd angle falls back to the metadata", Warning::nativeWarning(cable(1080, 1920, 45, 6, "right"), 0),
       "The iPhone screen is landscape, but Velmora is displaying it as portrait.",
       "Device: landscape · Velmora: portrait · Metadata: right"},
      {"metadata without a name", Warning::nativeWarning(cable(1080, 1920, std::nullopt, 5), 0),
       "The iPhone screen is landscape, but Velmora is displaying it as portrait.",
       "Device: landscape · Velmora: portrait · Metadata: nil"},
      {"a square frame", Warning::nativeWarning(cable(1000, 1000, 90, 6), 0), "", ""},
      {"an empty frame", Warning::nativeWarning(cable(0, 0, 90, 6), 0), "", ""},
      {"broadcast landscape on a landscape frame", Warning::broadcastWarning(broadcast(1920, 1080, 6), 0), "", ""},
      {"broadcast landscape turned sideways", Warning::broadcastWarning(broadcast(1920, 1080, 6), 90),
       "The iPhone screen is landscape, but Velmora is displaying it as portrait.",
       "Device: landscape · Velmora: portrait · Mobile App: nil"},
      {"broadcast without an orientation", Warning::broadcastWarning(broadcast(1080, 1920, std::nullopt), 90), "", ""},
  };
  for (const auto& c : cases) {
    if (!*c.message) {
      EXPECT_FALSE(c.warning) << c.what;
      continue;
    }
    // Stops the test here, because the lines below dereference the optional.
    ASSERT_TRUE(c.warning) << c.what;
    EXPECT_EQ(c.warning->message, c.message) << c.what;
    EXPECT_EQ(c.warning->detail, c.detail) << c.what;
    EXPECT_EQ(c.warning->reason, "device-velmora-axis-mismatch");
    EXPECT_EQ(c.warning->title, "Mouse axis may be affected");
    // The key joins source, reason and detail with bars. Since the detail carries the angle or
    // metadata, a change in either makes a new key.
    EXPECT_EQ(c.warning->key(), c.warning->source + "|device-velmora-axis-mismatch|" + c.detail);
  }
  EXPECT_EQ(Warning::nativeWarning(cable(1080, 1920, 90), 0)->source, "Cable");
  // A rotation of -90 swaps the axes just as 90 does: the 1920x1080 frame is shown as portrait and
  // disagrees with the landscape device.
  EXPECT_EQ(Warning::broadcastWarning(broadcast(1920, 1080, 6), -90)->source, "Mobile App");
}

class EasyRotationWarningOnPage : public ::testing::Test, protected test::EasyModelGround {
 protected:
  EasyModeModel model_{appState_, fakes_.services(), {}, defaults_, main_};
  test::LogCapture logs_;

  // Without the observers the model would not react to the source and health changes that
  // showCable makes.
  void SetUp() override { model_.attachChangeObservers(); }
  void showCable(CableCaptureVideoOrientationSnapshot orientation) {
    // Frame and orientation are in place before the source and health change, so whatever those
    // changes trigger already finds the new values. The queue is run last to deliver them.
    fakes_.capture->frame = QImage(int(orientation.frameWidth), int(orientation.frameHeight), QImage::Format_RGB32);
    fakes_.capture->orientation = orientation;
    appState_.setActiveVideoSource(VelmoraVideoSourceKind::iosScreenCaptureUSB);
    fakes_.capture->setHealth(IOSScreenCaptureHealth::live());
    main_.runPending();
  }
};

TEST_F(EasyRotationWarningOnPage, AppearsHidesOnDismissalReturnsForANewDetailAndIsRecorded) {
  EXPECT_FALSE(model_.rotationMismatchWarning()) << "no frame, no warning";
  showCable(cable(1080, 1920, 90));
  auto warning = model_.visibleRotationMismatchWarning();
  ASSERT_TRUE(warning);
  EXPECT_TRUE(logs_.contains("[EasyRotationWarning] phase=appeared source=Cable"));

  // Dismissing hides the warning but does not end it: the mismatch still exists, so
  // rotationMismatchWarning keeps its value while the visible one is empty.
  model_.dismissRotationMismatchWarning(*warning);
  main_.runPending();
  EXPECT_FALSE(model_.visibleRotationMismatchWarning());
  EXPECT_TRUE(model_.rotationMismatchWarning());

  // Another detail is another warning: it shows again.
  showCable(cable(1080, 1920, 270));
  // 270 is landscape like 90, so the message is the same. Only the angle in the detail differs,
  // and that is enough for a key that was not dismissed.
  ASSERT_TRUE(model_.visibleRotationMismatchWarning());
  EXPECT_NE(model_.visibleRotationMismatchWarning()->key(), warning->key());
  EXPECT_TRUE(logs_.contains("[EasyRotationWarning] phase=updated"));

  // AirPlay never warns: the warning clears.
  appState_.setActiveVideoSource(VelmoraVideoSourceKind::airPlay);
  main_.runPending();
  EXPECT_FALSE(model_.rotationMismatchWarning());
  EXPECT_TRUE(logs_.contains("[EasyRotationWarning] phase=cleared"));

  // The log is read back from its file, so pending records have to be written first.
  FrameDropDiagnostics::shared().flush();
  const auto summary = test::readEventLogSummary(FrameDropDiagnostics::shared().logURL());
  ASSERT_TRUE(summary.contains("records"));
  EXPECT_TRUE(summary["problems"].toArray().isEmpty());
  std::vector<std::string> phases;
  bool dismissed = false;
  for (const auto& value : summary["records"].toArray()) {
    auto record = value.toObject();
    if (record["source"].toString() != "easyInputSurface") continue;
    auto details = record["details"].toObject();
    if (record["event"].toString() == "rotationMismatchWarning") {
      EXPECT_EQ(record["severity"].toString(), "warning");
      phases.push_back(details["phase"].toString().toStdString());
    }
    if (record["event"].toString() == "rotationMismatchWarningDismissed") {
      dismissed = true;
      EXPECT_EQ(record["severity"].toString(), "info");
      // The dismissal record carries the key of the first warning, the one passed in, not that of
      // the 270 degree warning which followed.
      EXPECT_EQ(details["dismissalKey"].toString().toStdString(), warning->key());
      EXPECT_EQ(details["detail"].toString().toStdString(), warning->detail);
    }
  }
  // The exact list shows one record per phase, in order. The dismissal adds no phase; it is an
  // event of its own with severity info.
  EXPECT_EQ(phases, (std::vector<std::string>{"appeared", "updated", "cleared"}));
  EXPECT_TRUE(dismissed);
}
