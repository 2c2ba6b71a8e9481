// The Bluetooth panel offscreen, driven through its controls.
#include "Views/Bluetooth/BluetoothHIDPanelWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <fstream>

#include "Views/Bluetooth/BluetoothDeviceSelectorDialog.h"
#include "Views/Bluetooth/BluetoothPanelPairingPrompt.h"
#include "Views/Bluetooth/BluetoothRestartMessageBox.h"
#include "Views/BluetoothPanelWindowFixture.h"
#include "Views/WidgetTestSupport.h"

using namespace velmora;
using namespace velmora::test::hid;
using velmora::test::readFile;
using velmora::test::waitUntil;

// The steps run in order and each leans on the state left by the one before: preparing enables
// Choose, a saved device enables Reconnect and Forget, and a live connection enables Send. Moving
// a block changes what the later checks start from.
TEST_F(PanelWindow, ControlsFollowPreparationSavedDeviceConnectionAndClose) {
  EXPECT_EQ(window->windowTitle(), "Connect Bluetooth Input");
  EXPECT_EQ(window->width(), 500);
  EXPECT_GE(window->height(), 390);
  EXPECT_EQ(window->minimumWidth(), 440);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->statusLabel()->text(), "Ready to prepare Bluetooth");
  // Values read as values, not as the names of their rows.
  EXPECT_EQ(window->statusLabel()->accessibleName(), "Ready to prepare Bluetooth");
  EXPECT_EQ(window->deviceInfoLabel()->accessibleName(), window->deviceInfoLabel()->toolTip());
  EXPECT_FALSE(window->deviceInfoLabel()->accessibleName().isEmpty());
  EXPECT_TRUE(window->prepareButton()->isEnabled());
  EXPECT_FALSE(window->chooseButton()->isEnabled());
  EXPECT_FALSE(window->reconnectButton()->isEnabled());
  EXPECT_FALSE(window->forgetButton()->isEnabled());
  EXPECT_TRUE(logged("[BTFlow] Consumer pairing panel opened"));

  window->prepareButton()->click();
  pump();
  EXPECT_EQ(window->statusLabel()->text(), "Bluetooth is ready");
  EXPECT_EQ(window->statusLabel()->accessibleName(), "Bluetooth is ready");
  EXPECT_FALSE(window->prepareButton()->isEnabled());
  EXPECT_TRUE(window->chooseButton()->isEnabled());

  save();
  controller->connection().savedDevice.refreshSavedDeviceUI();
  EXPECT_TRUE(window->reconnectButton()->isEnabled());
  EXPECT_TRUE(window->forgetButton()->isEnabled());
  EXPECT_EQ(window->deviceInfoLabel()->toolTip(), "Test iPhone \u00B7 AA:BB:CC:DD:EE:FF \u00B7 ready to reconnect");

  // The phone end is set serving before the click, and its two channels are accepted after it.
  // Send is checked once both are held.
  phone.serve();
  window->reconnectButton()->click();
  PhoneEnd control, interrupt;
  acceptBoth(control, interrupt);
  EXPECT_TRUE(window->sendButton()->isEnabled());
  EXPECT_FALSE(window->sendButton()->isVisible());  // the manual row stays hidden
  // The interrupt end alone is dropped. `control` stays in scope until the test ends, so losing
  // one of the two channels has to be enough to disable Send.
  interrupt.reset();
  // The loss is noticed through work queued on `main`, so the condition runs that queue on each
  // poll as well as testing for the result.
  ASSERT_TRUE(waitUntil([&] {
    main.runPending();
    return !controller->hasInterruptChannel();
  }));
  EXPECT_FALSE(window->sendButton()->isEnabled());

  window->forgetButton()->click();
  EXPECT_EQ(window->deviceInfoLabel()->toolTip(), "No saved iPhone yet");
  EXPECT_FALSE(window->reconnectButton()->isEnabled());

  // Closing hides the window; the next show reuses it with its state.
  window->advancedLogCheckBox()->setChecked(true);
  // The text is captured, not spelled out, because what matters is that it survives the close,
  // whatever Forget left there.
  const QString status = window->statusLabel()->text();
  window->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(controller->isPanelVisible());
  controller->show();
  // The same pointer shows that the window was hidden and reused, not destroyed and built again.
  EXPECT_EQ(BluetoothHIDPanelWindow::existing(*controller), window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->statusLabel()->text(), status);
  EXPECT_TRUE(window->advancedLogCheckBox()->isChecked());

  // Read before the suspend and compared after it, so the check holds whether or not a control
  // channel is left by now.
  const bool hadControl = controller->connection().link.hasControlChannel();
  controller->suspendForModeSwitch("easy page closed");
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(controller->connection().link.hasControlChannel(), hadControl);  // the link stays as it was
}

TEST_F(PanelWindow, EscapeClosesThePanelAsItsCloseDoes) {
  // Qt fires a window-level shortcut only in the active window, so activation comes first and a
  // failure there ends the test.
  ASSERT_TRUE(velmora::test::activateWindow(*window));
  QTest::keyClick(window, Qt::Key_Escape);
  pump();
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(controller->isPanelVisible());
}

TEST_F(PanelWindow, TheHiddenMouseButtonTogglesPassthroughAndNoConsumerKeysAreMade) {
  EXPECT_FALSE(window->mouseToggleButton()->isEnabled());
  EXPECT_TRUE(window->specialKeyButtons().isEmpty());
  prepare();
  save();
  controller->connection().savedDevice.refreshSavedDeviceUI();
  phone.serve();
  // An assertion, because click() does nothing on a disabled button and the accepts below would
  // then have no connection to take.
  ASSERT_TRUE(window->reconnectButton()->isEnabled());
  window->reconnectButton()->click();
  PhoneEnd control, interrupt;
  acceptBoth(control, interrupt);
  QPushButton* mouse = window->mouseToggleButton();
  EXPECT_TRUE(mouse->isEnabled());
  // click() needs the button enabled, not visible, so the hidden toggle can still be driven below.
  EXPECT_FALSE(mouse->isVisible());
  EXPECT_EQ(mouse->text(), "Mouse: ON");
  mouse->click();
  // The passthrough state, the label and the tint have to change together: off goes with an empty
  // style sheet, on with a non-empty one.
  EXPECT_FALSE(controller->input().passthrough.enabled());
  EXPECT_EQ(mouse->text(), "Mouse: OFF");
  EXPECT_EQ(mouse->styleSheet(), "");
  mouse->click();
  EXPECT_TRUE(controller->input().passthrough.enabled());
  EXPECT_EQ(mouse->text(), "Mouse: ON");
  EXPECT_NE(mouse->styleSheet(), "");  // the green tint
}

TEST_F(PanelWindow, LogViewCopyAndSave) {
  EXPECT_FALSE(window->logView()->isVisible());
  window->advancedLogCheckBox()->setChecked(true);
  EXPECT_TRUE(window->logView()->isVisible());
  EXPECT_TRUE(window->logActions()->isVisible());
  EXPECT_TRUE(window->logView()->toPlainText().contains("=== Velmora Bluetooth HID ==="));
  // Nothing is pumped between the append and the check, so an open view has to take the new line
  // at once. Ending with the line also rules out a trailing line break in the view.
  controller->appendLog(BluetoothLogCategory::panel, "[BTUI] a line while the log is shown");
  EXPECT_TRUE(window->logView()->toPlainText().endsWith("[BTUI] a line while the log is shown"));

  window->copyLogs();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString().find("[BTUI] a line while"),
            controller->logText().find("[BTUI] a line while"));

  // A folder that cannot hold the file: the user is told.
  std::ofstream(folder / "not-a-folder") << "x";
  // The path runs through a regular file, so the open fails whatever permissions the user running
  // the test has.
  EXPECT_FALSE(window->saveLogsTo(QString::fromStdString((folder / "not-a-folder" / "log.log").string())));
  EXPECT_EQ(window->statusLabel()->text(), "Saving the Bluetooth log failed");
  EXPECT_TRUE(logged("[BTUI] saveLogs failed error="));

  // Two characters outside ASCII, so a save in some other encoding than the log's own would fail
  // the byte comparison below.
  controller->appendLog(BluetoothLogCategory::panel, "[BTUI] caf\u00E9 \u2014 utf-8");
  const auto saved = folder / "saved.log";
  ASSERT_TRUE(window->saveLogsTo(QString::fromStdString(saved.string())));
  // The log is read after the save, so a save that logged another line once the file was written
  // would make the two differ.
  EXPECT_EQ(readFile(saved), controller->logText());
  EXPECT_NE(readFile(saved).find("caf\u00E9 \u2014 utf-8\n"), std::string::npos);

  EXPECT_EQ(BluetoothHIDPanelController::suggestedLogFileName(1700000000), "QVM-Mirror-Bluetooth-1700000000.log");
}

TEST_F(PanelWindow, DarkUnlessTheAppearanceIsLight) {
  // Each pair is a stored mode and whether the window should then be light. An unset mode and an
  // unknown one such as "sepia" both give dark.
  for (auto [mode, light] : {std::pair{"", false}, {"sepia", false}, {"dark", false}, {"light", true}}) {
    // `*mode` is the first character, so the empty string takes the else branch and stands for a
    // setting that is absent, not one stored as empty.
    if (*mode) UserDefaults::standard().set("appAppearanceMode", PlistValue(std::string(mode)));
    else UserDefaults::standard().removeObject("appAppearanceMode");
    // The window is already open; showing it again is what has to make it take up the changed
    // setting.
    controller->show();
    EXPECT_EQ(window->usesLightAppearance(), light) << mode;
    if (!light) {
      // QColor keeps 16 bits per channel, so 0.055 becomes 3604. An 8-bit grey of 14 is held as
      // 3598 and would not compare equal.
      EXPECT_EQ(window->palette().color(QPalette::Window), QColor::fromRgbF(0.055f, 0.055f, 0.055f)) << mode;
    }
  }
  // The defaults are shared beyond this test, so the last mode, "light", must not be left behind
  // for the next one.
  UserDefaults::standard().removeObject("appAppearanceMode");
}

TEST_F(PanelWindow, SelectorListsTheStacksDevicesAndEndsWithTheChoice) {
  BluetoothDeviceSelectorDialog dialog(backend, window);
  dialog.setTitle("Choose your iPhone");
  // The optional tells the two endings apart: a choice carries a device list, a cancel carries
  // nothing.
  std::vector<std::pair<int, std::optional<std::vector<BluetoothDeviceSelector::Device>>>> ends;
  auto record = [&](int code, auto results) { ends.emplace_back(code, results); };
  ASSERT_EQ(dialog.beginSheet(record), 0);
  // The refused call must not keep its callback either: the single entry in `ends` after the
  // selection shows that it was not called.
  EXPECT_NE(dialog.beginSheet(record), 0);  // one sheet at a time
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.windowModality(), Qt::WindowModal);
  pump();
  EXPECT_TRUE(backend->adapter()->discovering);
  ASSERT_EQ(dialog.deviceList()->count(), 1);
  EXPECT_TRUE(dialog.deviceList()->item(0)->text().contains("AA:BB:CC:DD:EE:FF"));
  dialog.deviceList()->setCurrentRow(0);
  dialog.selectButton()->click();
  pump();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].first, BluetoothDeviceSelector::successCode);
  ASSERT_TRUE(ends[0].second);
  EXPECT_EQ(ends[0].second->at(0).address, "AA:BB:CC:DD:EE:FF");
  EXPECT_FALSE(backend->adapter()->discovering);

  // The same dialog can be opened again once it has ended.
  ASSERT_EQ(dialog.beginSheet(record), 0);
  dialog.reject();  // Escape or the close button
  // No pump comes before this check, so reject() has to report the ending before it returns. The 0
  // in that report means no choice, unlike the 0 from beginSheet, which means the sheet started.
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[1].first, 0);
  EXPECT_FALSE(ends[1].second);
}

TEST_F(PanelWindow, PairingPromptShowsNameAndPasskeyAndAnswersOnce) {
  BluetoothPanelPairingPrompt prompt(window);
  // The passkey 42 has to be shown as 000042, padded to six digits.
  const BluetoothPairingPrompt::Request request{"/dev", "AA:BB:CC:DD:EE:FF", "Test iPhone", 42};
  std::vector<bool> answers;
  prompt.confirmPairing(request, [&](bool ok) { answers.push_back(ok); });
  ASSERT_TRUE(prompt.visibleBox());
  EXPECT_TRUE(prompt.visibleBox()->text().contains("Test iPhone"));
  EXPECT_TRUE(prompt.visibleBox()->text().contains("000042"));
  for (auto* button : prompt.visibleBox()->buttons())
    if (button->text() == "Pair") button->click();
  // Deferred deletions wait for an event loop, so they are delivered by hand. An extra answer
  // given while the box is torn down would then show up in the list below.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(answers, std::vector<bool>{true});

  // Given up by the stack: closed, and refused.
  prompt.confirmPairing(request, [&](bool ok) { answers.push_back(ok); });
  prompt.dismiss();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The first answer is still there and dismissing adds exactly one refusal, so the second request
  // does not go unanswered.
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
}

TEST_F(PanelWindow, RestartAlertDefaultsToRestartAndAnswersEachButton) {
  BluetoothRestartMessageBox alert(window);
  // Answers the box once it is up: Return takes the default button, a
  // click the one named, Escape closes it without a choice.
  auto answerWith = [](std::function<void(QMessageBox&)> act) {
    // runModal blocks in its own event loop, so the answer is queued beforehand and runs inside
    // that loop. `act` is copied because this lambda has returned by then.
    QTimer::singleShot(0, [act] {
      waitUntil([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; });
      // Looked up again because the wait can also end by timing out, with no box to act on.
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) act(*box);
    });
  };
  auto press = [](int key) {
    return [key](QMessageBox& box) {
      // The key goes straight to the box, so the result does not depend on which widget has the
      // focus.
      QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
      QCoreApplication::sendEvent(&box, &down);
    };
  };
  auto click = [](const char* title) {
    return [title](QMessageBox& box) {
      for (auto* button : box.buttons())
        if (button->text() == title) button->click();
    };
  };
  const std::vector<std::string> buttons = {"Restart Velmora", "Later"};
  struct Case {
    const char* how;
    std::function<void(QMessageBox&)> act;
    int response;
  };
  // The first button answers 1000 and the second 1001. Return must match the first, and Escape,
  // which presses nothing, must match "Later".
  const std::vector<Case> cases = {{"Return", press(Qt::Key_Return), 1000},
                                   {"Later", click("Later"), 1001},
                                   {"Restart Velmora", click("Restart Velmora"), 1000},
                                   {"Escape", press(Qt::Key_Escape), 1001}};
  for (const auto& c : cases) {
    // Capturing `c` by reference works because runModal below does not return until the box has
    // been answered, still within this iteration.
    answerWith([&](QMessageBox& box) {
      EXPECT_EQ(box.text(), "Restart Velmora");
      EXPECT_EQ(box.informativeText(), "Velmora needs to restart.");
      EXPECT_EQ(box.defaultButton()->text(), "Restart Velmora");
      c.act(box);
    });
    EXPECT_EQ(alert.runModal("Restart Velmora", "Velmora needs to restart.", buttons), c.response) << c.how;
  }
}

namespace {

// The panel's controls, each where the window shows it.
std::vector<std::pair<const char*, QRect>> visibleControls(BluetoothHIDPanelWindow& w) {
  std::vector<std::pair<const char*, QWidget*>> all = {{"instruction", w.instructionLabel()},
                                                       {"status", w.statusLabel()},
                                                       {"prepare", w.prepareButton()},
                                                       {"saved iPhone", w.deviceInfoLabel()},
                                                       {"connect", w.reconnectButton()},
                                                       {"forget", w.forgetButton()},
                                                       {"choose", w.chooseButton()},
                                                       {"logs switch", w.advancedLogCheckBox()},
                                                       {"log", w.logView()},
                                                       {"log actions", w.logActions()}};
  std::vector<std::pair<const char*, QRect>> shown;
  // Hidden widgets are left out, as their old geometry could report overlaps nobody sees. mapTo
  // puts the rest in window coordinates, since a widget's own position is relative to its parent.
  for (auto& [name, widget] : all)
    if (widget->isVisible()) shown.emplace_back(name, QRect(widget->mapTo(&w, QPoint(0, 0)), widget->size()));
  return shown;
}

}  // namespace

// With the log shown, or a long instruction, the panel grows: no control lies
// on another or outside the window, and the saved phone's line stays whole.
TEST_F(PanelWindow, NoControlOverlapsAnotherWithTheLogShownOrALongInstruction) {
  // Handling one layout request can post another, so a single round may leave sizes half updated.
  auto settled = [&] {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  };
  struct Case {
    const char* name;
    bool log;
    const char* instruction;
  };
  // The case below keeps a bare pointer into this string, so it has to outlive the loop.
  const std::string longInstruction = std::string(
      "Bluetooth (bluetoothd) is not running, so Velmora cannot type or click on the iPhone. Start it with: sudo "
      "systemctl start bluetooth");
  // Order matters: a null instruction leaves the label alone, so "log hidden" runs with the long
  // text from the case before it and checks the panel with the log closed again.
  for (const Case& c :
       {Case{"log shown", true, nullptr}, Case{"long instruction and log", true, longInstruction.c_str()},
        Case{"log hidden", false, nullptr}}) {
    if (c.instruction) window->instructionLabel()->setText(c.instruction);
    // Setting a checkbox to the state it already has emits no signal. Going through the opposite
    // state first makes the next line a real change in each case.
    window->advancedLogCheckBox()->setChecked(!c.log);
    window->advancedLogCheckBox()->setChecked(c.log);
    settled();
    ASSERT_EQ(window->logView()->isVisible(), c.log) << c.name;
    auto controls = visibleControls(*window);
    for (std::size_t i = 0; i < controls.size(); ++i) {
      EXPECT_TRUE(window->rect().contains(controls[i].second)) << c.name << ": " << controls[i].first;
      // A control squashed flat would pass both the overlap and the bounds checks, so a minimum
      // height is asked for too.
      EXPECT_GT(controls[i].second.height(), 8) << c.name << ": " << controls[i].first;
      // Starting at i + 1 compares each pair once: ten visible controls make 45 pairs.
      for (std::size_t j = i + 1; j < controls.size(); ++j)
        EXPECT_FALSE(controls[i].second.intersects(controls[j].second))
            << c.name << ": " << controls[i].first << " and " << controls[j].first;
    }
    // The drawn text is compared here, not the tooltip, so a line cut short to fit would fail.
    EXPECT_EQ(window->deviceInfoLabel()->text(), "No saved iPhone yet") << c.name;
  }
}
