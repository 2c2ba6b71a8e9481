// The Easy page's pointer preferences: what reaches the HID port, what is
// only logged, and the trackpad mode stored back when it is not one we know.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "App/Easy/EasyModelGround.h"
#include "App/Easy/EasyModelOnHIDLink.h"
#include "App/Easy/EasyPointerPreferences.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "support/EventLogSummary.h"
#include "support/LogCapture.h"

using namespace velmora;

namespace {

// The preferences are built on the model's own HID panel and settings, so a change handled here
// reaches the controller the test reads back, and a stored value lands in the defaults file the
// fixture keeps.
class PointerPreferencesOnHIDLink : public test::EasyModelOnHIDLink {
 protected:
  EasyPointerPreferences preferences() { return {model->services().bluetoothHIDPanel.get(), model->settings()}; }
};

}  // namespace

// This half uses a fake port that records its calls as text, so a test can tell what was sent from
// what was only logged.
TEST(EasyPointerPreferences, ModesGoToThePortAndTheRestIsOnlyLogged) {
  test::EasyModelGround ground;
  AppSettings settings(ground.defaults_);
  test::LogCapture logs;
  EasyPointerPreferences preferences(ground.fakes_.hid.get(), settings);
  preferences.handleClutchPreferenceChanged(true);
  preferences.handleLiveMousePreferenceChanged(false);
  preferences.handleHideLocalCursorPreferenceChanged(true);
  preferences.handlePointerTransportOverlayPreferenceChanged(true);
  // The arguments are enabled, has a frame, and the active source. With no frame the log wants
  // visible=false although the blur is enabled.
  preferences.handleMirrorPrivacyBlurChanged(true, false, VelmoraVideoSourceKind::airPlay);
  // The whole list is compared, so this also proves that the cursor, overlay and blur handlers
  // above sent nothing to the port.
  EXPECT_EQ(ground.fakes_.hid->calls,
            (std::vector<std::string>{"clutch on", "liveMouse off EasyMode preference changed"}));
  // Only the log shows these three.
  const std::string category = "EasyMode", tag = "EasyPointerPreferences";
  EXPECT_TRUE(logs.has({category, tag, {{"enabled", "true"}}, {}, {"cursor"}})) << logs.dump();
  EXPECT_TRUE(logs.has({category, tag, {{"enabled", "true"}}, {}, {"overlay"}}));
  EXPECT_TRUE(
      logs.has({category,
                tag,
                {{"enabled", "true"}, {"hasFrame", "false"}, {"activeSource", "airPlay"}, {"visible", "false"}}}));

  // A page without a HID port still logs and stores.
  EasyPointerPreferences without(nullptr, settings);
  without.handleClutchPreferenceChanged(false);
  // The first argument is the previous mode, the second the requested one. "fast" is not a known
  // mode, so "live" is what ends up stored.
  without.handleTrackpadSwipeToDragModeChanged("live", "fast");
  EXPECT_TRUE(logs.has({category, tag, {{"enabled", "false"}}, {}, {"clutch"}}));
  EXPECT_EQ(settings.easyTrackpadSwipeToDragMode(), "live");
}

TEST_F(PointerPreferencesOnHIDLink, ReachTheControllerAndAnInvalidModeIsStoredBack) {
  auto preferences = this->preferences();
  model->settings().setEasyPointerTransportVariant("ABSOLUTE");
  preferences.handlePointerTransportEnabledChanged(true);
  EXPECT_TRUE(controller->input().transportMode.enabled());
  EXPECT_TRUE(controller->input().transportMode.isAbsolutePointerTransport());
  // The variant handler below is given only the variant. The flag is stored as off first, and the
  // controller must end up both disabled and relative, so the handler has to take the flag from
  // the settings.
  model->settings().setEasyPointerTransportEnabled(false);
  preferences.handlePointerTransportVariantChanged("RELATIVE");
  EXPECT_FALSE(controller->input().transportMode.enabled());
  EXPECT_FALSE(controller->input().transportMode.isAbsolutePointerTransport());
  preferences.handleTrackpadSwipeToDragChanged(false, true);
  // Trackpad settings reach the controller through the event loop, so each check of them needs a
  // pump first; the transport checks above do not.
  pump();
  EXPECT_TRUE(controller->input().trackpad.enabled());

  preferences.handleTrackpadSwipeToDragModeChanged("live", "delayed");
  pump();
  EXPECT_EQ(controller->input().trackpad.mode(), "delayed");
  preferences.handleTrackpadSwipeToDragModeChanged("delayed", "fast");
  pump();
  EXPECT_EQ(controller->input().trackpad.mode(), "delayed") << "an invalid mode is not sent";
  // Python's plistlib reads the file itself, which shows that the replacement mode was written to
  // disk and not just held in memory.
  auto stored = test::runCommand({test::python(), "-c",
                                  "import plistlib, sys\n"
                                  "print(plistlib.load(open(sys.argv[1], 'rb'))['easyTrackpadSwipeToDragMode'])",
                                  (folder / "defaults.plist").string()});
  ASSERT_EQ(stored.exitCode, 0) << stored.err;
  EXPECT_EQ(stored.out, "live\n");
  // The controller still holds "delayed" here. Storing "live" does not send it; the mode goes out
  // when the change from "fast" to "live" is handled, which the test does by hand.
  preferences.handleTrackpadSwipeToDragModeChanged("fast", "live");  // the write-back's change
  pump();
  EXPECT_EQ(controller->input().trackpad.mode(), "live");

  // Records may still be waiting to be written, so flush before the log file is read.
  FrameDropDiagnostics::shared().flush();
  const auto summary = test::readEventLogSummary(FrameDropDiagnostics::shared().logURL());
  ASSERT_TRUE(summary.contains("records"));
  EXPECT_TRUE(summary["problems"].toArray().isEmpty());
  bool enabledRecord = false, fastRecord = false;
  for (const auto& value : summary["records"].toArray()) {
    auto record = value.toObject();
    if (record["source"].toString() != "easyTrackpadGesture" || record["event"].toString() != "settingChanged")
      continue;
    auto details = record["details"].toObject();
    if (details["previousEnabled"].toString() == "false" && details["enabled"].toString() == "true")
      enabledRecord = true;
    // The rejected request leaves one record with all three modes: "delayed" before it, "fast"
    // asked for, "live" applied.
    if (details["previousMode"].toString() == "delayed" && details["requestedMode"].toString() == "fast" &&
        details["mode"].toString() == "live")
      fastRecord = true;
  }
  EXPECT_TRUE(enabledRecord);
  EXPECT_TRUE(fastRecord);
}
