// The diagnostics window's content offscreen: its rows before and after a
// refresh, the sections that come and go, Refresh while a slow tool runs,
// and Copy All and Save.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "App/DiagnosticsTestSupport.h"
#include "App/RunningSources.h"
#include "Device/UsbmuxdStandIn.h"
#include "Platform/Core/MissingServiceText.h"
#include "Views/Diagnostics/DiagnosticsView.h"
#include "support/TestSupport.h"

using namespace velmora;

namespace {

// Builds a DiagnosticsView offscreen on the fixture's shared state and options, then reads its
// labels and compares them with exact strings. A test first prepares the state, the environment or
// a DiagnosticsInfo, and make() builds the view from them. settle() then lets queued redraws
// finish, and values(), hasHeader() and allText() read what is shown. A refresh starts when the
// view is first shown or its Refresh button is clicked, so tests that never call show() see only
// what the view was given.
class DiagnosticsWindowContent : public test::DiagnosticsFixture {
 protected:
  // The info is taken by value and moved into the view, so a caller that passes its own variable
  // can still compare against it afterwards.
  std::unique_ptr<DiagnosticsView> make(DiagnosticsInfo info = DiagnosticsInfo::empty()) {
    auto view = std::make_unique<DiagnosticsView>(
        appState_, [] {}, std::move(info), false, options());
    view->resize(540, 580);
    return view;
  }

  static void settle() {
    // Handling one event can post another, such as a redraw that leads to a new layout, so one
    // pass may not be enough. The number of passes is fixed: this doesn't wait for a running tool,
    // which needs waitUntil().
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }

  // The value shown beside a label (or under a caption).
  static std::vector<std::string> values(QWidget& view, const QString& label) {
    // Every match is collected, not just the first. Comparing with a one-element vector therefore
    // also proves that the row isn't doubled, and an empty result means that no such row exists.
    std::vector<std::string> found;
    for (auto* value : view.findChildren<QLabel*>())
      if (value->accessibleDescription() == label && value->objectName().startsWith("diagnostics-")) {
        // A screen reader reads the value itself, the row's name as its description.
        const QAccessibleInterface* element = QAccessible::queryAccessibleInterface(value);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
        // function that returns one. A mismatch is recorded and the value is still collected.
        EXPECT_TRUE(element && element->text(QAccessible::Name) == value->text()) << label.toStdString();
        found.push_back(value->text().toStdString());
      }
    return found;
  }
  static bool hasHeader(QWidget& view, const QString& title) {
    // Only labels without an object name count, so a named value label with the same text isn't
    // taken for a section title.
    for (auto* label : view.findChildren<QLabel*>())
      if (label->text() == title && label->objectName().isEmpty()) return true;
    return false;
  }
  static std::string allText(QWidget& view) {
    std::string text;
    // The line break keeps neighbouring labels apart: "48" followed by "21" can't be read as
    // "4821".
    for (auto* label : view.findChildren<QLabel*>()) text += label->text().toStdString() + "\n";
    return text;
  }
  // Null when no button has this object name.
  static QPushButton* button(QWidget& view, const char* identifier) { return view.findChild<QPushButton*>(identifier); }
};

TEST_F(DiagnosticsWindowContent, BeforeTheFirstRefreshEveryRowShowsItsPlaceholder) {
  auto view = make();
  using Row = std::pair<QString, std::string>;
  // A row expected to be "" must still exist: values() gives one empty string for it, which
  // differs from the empty vector of a missing row.
  for (const auto& [label, expected] : std::vector<Row>{{"Apple Support Components", "(not resolved)"},
                                                        {"Apple Support Tools", "(not resolved)"},
                                                        {"Mobile Device Support", "Not found"},
                                                        {"Persisted Team", "(none)"},
                                                        {"Detected Teams", "NONE"},
                                                        {"Apple Account Team", "(not resolved)"},
                                                        {"Certificate Subject", "(empty)"},
                                                        {"Certificates", "NONE"},
                                                        {"Cache Valid", "No"},
                                                        {"Cache Key", ""},
                                                        {"Build Cache Path", ""},
                                                        {"Device Control Version", ""},
                                                        {"Last Build Error", "(none)"},
                                                        {"USB Devices", "None detected"},
                                                        {"AirPlay PIN", "(none)"},
                                                        {"AirPlay Codec", "unknown"},
                                                        {"AirPlay Frame Size", "(none)"},
                                                        {"Native Health", "idle"},
                                                        {"Recent Trackpad Gesture Events", "(none)"}}) {
    EXPECT_EQ(values(*view, label), std::vector<std::string>{expected}) << label.toStdString();
  }
  EXPECT_TRUE(hasHeader(*view, "Device Control Build"));
  EXPECT_FALSE(hasHeader(*view, "Build Log (last 200 lines)"));
  EXPECT_FALSE(hasHeader(*view, "AirPlay Control Trace"));
  EXPECT_FALSE(view->findChild<QWidget*>("diagnostics-open-device-control-project"));
  // The system version is already there without a refresh.
  EXPECT_EQ(values(*view, "Linux"), std::vector<std::string>{DiagnosticsViewModel::systemVersionText()});
}

// A path longer than the window is wide is shown whole, broken after its
// slashes, inside the window's width.
TEST_F(DiagnosticsWindowContent, ALongPathIsWholeInsideTheWindow) {
  DiagnosticsInfo info = DiagnosticsInfo::empty();
  info.derivedDataPath = "/home/someone-with-a-long-name/.cache/Velmora/DeviceControlBuild/DerivedData/"
                         "VelmoraDeviceControl-abcdefghijklmnopqrstuvwxyz/Build/Products";
  auto view = make(info);
  view->show();
  // The labels get their final geometry from the layout of a shown window, so the measurements
  // below have to wait for it.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  settle();
  QLabel* path = nullptr;
  // The comparison is exact, so a shortened path, or one with break characters put into it, would
  // not be found.
  for (auto* label : view->findChildren<QLabel*>())
    if (label->text().toStdString() == info.derivedDataPath) path = label;
  ASSERT_TRUE(path);
  const QRect room = path->contentsRect();
  // Measures the wrapped text in the label's own font. The height of 10000 is just a generous
  // limit, so that the width alone decides where lines break; a piece too wide to break would make
  // the result wider than the room.
  const QRect need =
      QFontMetrics(path->font()).boundingRect(QRect(0, 0, room.width(), 10000), Qt::TextWordWrap, path->text());
  EXPECT_LE(need.width(), room.width());
  EXPECT_LE(need.height(), room.height());
  // A label can hold its whole text and still stick out of the view, so its right edge is also
  // checked in the view's coordinates.
  EXPECT_LE(path->mapTo(view.get(), room.topRight()).x(), view->width());
}

// Without a system bus Avahi and bluetoothd cannot run: their rows say so
// with the step that starts them; the sound server and the Secret Service
// read as whatever this machine has.
TEST_F(DiagnosticsWindowContent, TheServicesRowsTellWhatIsMissingAndHowToStartIt) {
  // A null array means the variable was not set, which differs from set but empty; the restore
  // below keeps that difference.
  const QByteArray saved = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velmora-no-system-bus");
  auto view = make();
  // Restored before the first check, so a failing assertion can't leave the false address behind
  // for later tests.
  if (saved.isNull()) qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  else qputenv("DBUS_SYSTEM_BUS_ADDRESS", saved);
  settle();
  EXPECT_EQ(values(*view, "Avahi"), std::vector<std::string>{MissingServiceText::avahi});
  EXPECT_EQ(values(*view, "Bluetooth (bluetoothd)"), std::vector<std::string>{MissingServiceText::bluetooth});
  for (const auto& [row, missing] : {std::pair{"Sound Server", MissingServiceText::sound},
                                     std::pair{"Secret Service", MissingServiceText::secretService}}) {
    const auto shown = values(*view, row);
    // Stops here if the row is missing or doubled, since the next line reads shown[0].
    ASSERT_EQ(shown.size(), 1u) << row;
    EXPECT_TRUE(shown[0] == "Running" || shown[0] == missing) << row << ": " << shown[0];
  }
}

TEST_F(DiagnosticsWindowContent, LogsTraceAndAPendingPinWithoutItsDigits) {
  auto airPlay = AirPlayScreenStreamManager::create();
  appState_.setRunningSources(std::make_shared<RunningSources>(airPlay, nullptr));
  DiagnosticsInfo info;
  info.buildLog = "xcodebuild: error";
  info.lastBuildError = "WDA did not start";
  auto view = make(info);
  EXPECT_TRUE(hasHeader(*view, "Build Log (last 200 lines)"));
  // The view puts plain words in place of tool names: "xcodebuild" is shown as "Apple build tool"
  // and, in the next check, "WDA" as "Device Control".
  EXPECT_EQ(values(*view, "Build Log"), std::vector<std::string>{"Apple build tool: error"});
  EXPECT_EQ(values(*view, "Last Build Error"), std::vector<std::string>{"Device Control did not start"});
  EXPECT_FALSE(hasHeader(*view, "AirPlay Control Trace"));  // an empty trace

  // Changes of the managers show at the next redraw of the shared state.
  airPlay->showCurrentPairingPINOnMain("4821", "test");
  AirPlayScreenStreamManagerTestProbe::trace(*airPlay, {"GET /info WDA"});
  // The change of the shared state comes last, so the redraw it causes finds the PIN and the trace
  // already in place.
  appState_.setLastVideoFallbackReason("cable stalled");
  settle();
  EXPECT_EQ(values(*view, "AirPlay Control Trace"), std::vector<std::string>{"GET /info Device Control"});
  EXPECT_EQ(values(*view, "AirPlay PIN"), std::vector<std::string>{"(visible in Easy Mode)"});
  EXPECT_EQ(values(*view, "Last Fallback"), std::vector<std::string>{"cable stalled"});
  // Searches all labels, not just the PIN row, so the digits can't show up in another section
  // either.
  EXPECT_EQ(allText(*view).find("4821"), std::string::npos);
}

TEST_F(DiagnosticsWindowContent, RefreshIsDisabledWhileASlowToolRunsAndListsThePhone) {
  // The one-second sleep keeps the refresh running long enough for the disabled button to be seen.
  tools_.script("xcodebuild", "sleep 1\n");
  std::filesystem::create_symlink("/usr/bin/idevice_id", tools_.path() / "idevice_id");
  test::UsbmuxdStandIn usbmuxd;
  auto view = make();
  QPushButton* refresh = button(*view, "diagnostics-refresh");
  ASSERT_TRUE(refresh);
  EXPECT_TRUE(refresh->isEnabled());
  view->show();  // the first appearance refreshes
  // No events are processed by the test between show() and this check, so the button has to be
  // disabled as part of showing the view.
  EXPECT_FALSE(refresh->isEnabled());
  ASSERT_TRUE(test::waitUntil([&] { return refresh->isEnabled(); }, std::chrono::seconds(30)));
  settle();
  EXPECT_EQ(values(*view, "00008110-000A1B2C3D4E5F60"),
            std::vector<std::string>{"Office iPhone \u2014 00008110-000A1B2C3D4E5F60"});
  // The placeholder row under this name gives way to a row named after the phone's identifier.
  EXPECT_TRUE(values(*view, "USB Devices").empty());

  // A second round shows that the button works again after a finished refresh.
  QTest::mouseClick(refresh, Qt::LeftButton);
  EXPECT_FALSE(refresh->isEnabled());
  EXPECT_TRUE(test::waitUntil([&] { return refresh->isEnabled(); }, std::chrono::seconds(30)));
}

TEST_F(DiagnosticsWindowContent, CopyAllAndSaveGiveTheReport) {
  auto view = make();
  // Taken once before any button is pressed; the clipboard and the file must both equal this text
  // exactly.
  const std::string report = view->generateReport();
  // Different text is put there first, so a copy that does nothing can't pass.
  QApplication::clipboard()->setText("something older");
  QTest::mouseClick(button(*view, "diagnostics-copy-all"), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), report);

  const auto target = home_ / "saved.txt";
  std::string suggested;
  // Queued before the click on Save, because the click doesn't get past the open dialog by itself.
  // The callback runs from the event loop while the dialog is open, fills it in and closes it, so
  // suggested is set by the time it is checked.
  QTimer::singleShot(0, [&] {
    ASSERT_TRUE(test::waitUntil([&] { return view->findChild<QFileDialog*>("diagnostics-save-dialog"); }));
    auto* dialog = view->findChild<QFileDialog*>("diagnostics-save-dialog");
    // This is the name field of Qt's own file dialog. It is read before selectFile() replaces the
    // suggested name.
    suggested = dialog->findChild<QLineEdit*>("fileNameEdit")->text().toStdString();
    dialog->selectFile(QString::fromStdString(target.string()));
    // accept() is protected in QFileDialog but public in QDialog. The cast makes the call
    // possible, and since the method is virtual, QFileDialog's version still runs.
    static_cast<QDialog*>(dialog)->accept();
  });
  QTest::mouseClick(button(*view, "diagnostics-save"), Qt::LeftButton);
  EXPECT_EQ(suggested, "QVM-Mirror-Diagnostics.txt");
  ASSERT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(test::readFile(target), report);  // UTF-8 as composed, no byte-order mark
}

}  // namespace
