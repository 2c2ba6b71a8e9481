// The toolbar order editor: its model over real stored defaults as one table
// of the stored strings' repairs and of single drops, and its drop zones fed
// with constructed drop events.
#include <gtest/gtest.h>

#include <QDropEvent>
#include <QMimeData>

#include "App/AppSettings.h"
#include "Platform/Storage/UserDefaults.h"
#include "Views/Settings/EasyToolbarOrderChip.h"
#include "Views/Settings/EasyToolbarOrderModel.h"
#include "Views/Settings/EasyToolbarOrderSettingsView.h"
#include "WidgetTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;
using velmora::test::LogCapture;
using Bucket = EasyToolbarSettingsBucket;

namespace {

// The first six commands of the built-in order. The cases run with a limit of six, so this row is
// full and a command coming from the overflow row is refused until one leaves.
const std::string kDefaultVisible = "dashboard,volumeDown,volumeUp,mute,home,showCursor";
// The other eleven commands. It is a std::string so that a case can put commands in front of it,
// as limitSixToFour does with "home,showCursor,". The positions matter too: screenshot is at index
// 8, which the widget test relies on.
const std::string kDefaultOverflow =
    "controlBarPosition,appearance,autoUnlock,rotateScreen,privacyBlur,search,switchApps,appSwitcher,screenshot,"
    "disconnect,showShortcuts";

// One drop as handed to moveCommand, with the answer it must return.
struct Move {
  // Plain text rather than a command, because a drop can carry text that names none: "Home" is
  // refused since raw values match by exact case.
  std::string source;
  Bucket target;
  // The chip in the target row that the source goes before; nullopt means the end of that row. A
  // chip that sits in the other row makes the drop refused, as when home is sent to overflow
  // before dashboard.
  std::optional<EasyToolbarCommand> destination;
  // True also for a drop that changes nothing, such as home onto its own chip, so acceptance does
  // not imply a write.
  bool accepted;
};

// The cases fill this by position, so a new field in the middle shifts each of them. An empty {}
// in an optional's place leaves it without a value.
struct OrderCase {
  std::string name;
  // Absent: the key is not stored at all.
  std::optional<std::string> legacy, visible, overflow;
  // The visible row's limit when the model is built; newLimit can change it afterwards.
  long long limit;
  std::optional<Move> move;      // else the editor appears
  std::optional<long long> newLimit;  // then the limit control moves
  std::string expectVisible, expectOverflow;
  // Whether the visible row's key must exist in the store at the end. The cases leave it true:
  // either they store the row themselves or, in legacyOnly, the repair has to create it.
  bool expectRowKeys = true;
};

// Gives each case its own store in a temporary directory, so no stored string carries over from
// one case to the next.
class EasyToolbarOrder : public ::testing::TestWithParam<OrderCase> {
 protected:
  // The order of these three members matters: the store's path lies in the directory and the
  // settings are built on the store. They are made top to bottom and destroyed in reverse, so the
  // directory outlasts both.
  velmora::test::TempDir dir_;
  UserDefaults defaults_{dir_ / "defaults.plist"};
  AppSettings settings_{defaults_};
};

}  // namespace

TEST_P(EasyToolbarOrder, RepairsAndDropsStoreAllThreeStrings) {
  const OrderCase& c = GetParam();
  // An absent string is not set at all, which differs from storing an empty one: legacyOnly needs
  // both row keys missing for the combined order to be used.
  if (c.legacy) settings_.setEasyToolbarCommandOrder(*c.legacy);
  if (c.visible) settings_.setEasyToolbarVisibleCommandOrder(*c.visible);
  if (c.overflow) settings_.setEasyToolbarOverflowCommandOrder(*c.overflow);
  // Read before the model exists, so a write made while building it would show up in a case that
  // expects the combined string untouched.
  const std::string legacyBefore = settings_.easyToolbarCommandOrder();
  EasyToolbarOrderModel model(settings_, c.limit);
  if (c.move) {
    EXPECT_EQ(model.moveCommand(c.move->source, c.move->target, c.move->destination), c.move->accepted);
  } else {
    // Appearing is what repairs the stored strings: "home,home,bogus,mute" loses the repeat and
    // the unknown name, then the missing visible defaults follow, giving
    // "home,mute,dashboard,volumeDown,volumeUp,showCursor".
    model.appear();
  }
  // Runs after appear in limitSixToFour: six visible commands cut to four send home and showCursor
  // to the front of the overflow row, in their old order.
  if (c.newLimit) model.setMaximumVisibleCommandCount(*c.newLimit);

  EXPECT_EQ(settings_.easyToolbarVisibleCommandOrder(), c.expectVisible);
  EXPECT_EQ(settings_.easyToolbarOverflowCommandOrder(), c.expectOverflow);
  // Asks for the key itself, not its value.
  EXPECT_EQ(settings_.hasStoredValue("easyToolbarVisibleCommandOrder"), c.expectRowKeys);
  // The combined string follows every write; a refused or unchanged drop leaves it alone.
  const bool wrote = settings_.easyToolbarVisibleCommandOrder() != c.visible.value_or(kDefaultVisible) ||
                     settings_.easyToolbarOverflowCommandOrder() != c.overflow.value_or(kDefaultOverflow) || !c.move;
  // A case without a move expects the combined string in any event; one with a move expects it
  // only if a row changed. The macro carries its own else, so the else below still belongs to this
  // if.
  if (wrote) EXPECT_EQ(settings_.easyToolbarCommandOrder(), c.expectVisible + "," + c.expectOverflow);
  else EXPECT_EQ(settings_.easyToolbarCommandOrder(), legacyBefore);
}

// The last argument turns each case's name into part of the test's name, so names must be unique
// and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, EasyToolbarOrder,
    ::testing::Values(
        // Only the combined order stored: its commands lead, both row keys are created.
        OrderCase{"legacyOnly",
                  "search,home",
                  {},
                  {},
                  6,
                  {},
                  {},
                  "search,home,dashboard,volumeDown,volumeUp,mute",
                  "showCursor,controlBarPosition,appearance,autoUnlock,rotateScreen,privacyBlur,switchApps,"
                  "appSwitcher,screenshot,disconnect,showShortcuts"},
        // " mute" is no raw value: mute counts as missing and the repair has no blanks.
        OrderCase{
            "blankAfterComma", {}, "dashboard, mute", kDefaultOverflow, 6, {}, {}, kDefaultVisible, kDefaultOverflow},
        OrderCase{"repeatsAndUnknown",
                  {},
                  "home,home,bogus,mute",
                  kDefaultOverflow,
                  6,
                  {},
                  {},
                  "home,mute,dashboard,volumeDown,volumeUp,showCursor",
                  kDefaultOverflow},
        // The surplus leads the overflow row.
        OrderCase{"limitSixToFour",
                  {},
                  kDefaultVisible,
                  kDefaultOverflow,
                  6,
                  {},
                  4,
                  "dashboard,volumeDown,volumeUp,mute",
                  "home,showCursor," + kDefaultOverflow},
        OrderCase{"overflowIntoFullVisibleRow",
                  {},
                  kDefaultVisible,
                  kDefaultOverflow,
                  6,
                  Move{"search", Bucket::visible, EasyToolbarCommand::home, false},
                  {},
                  kDefaultVisible,
                  kDefaultOverflow},
        OrderCase{"overflowOntoFullVisibleRowEnd",
                  {},
                  kDefaultVisible,
                  kDefaultOverflow,
                  6,
                  Move{"search", Bucket::visible, std::nullopt, false},
                  {},
                  kDefaultVisible,
                  kDefaultOverflow},
        OrderCase{"beforeRightNeighbourIsUnchanged",
                  {},
                  kDefaultVisible,
                  kDefaultOverflow,
                  6,
                  Move{"volumeDown", Bucket::visible, EasyToolbarCommand::volumeUp, true},
                  {},
                  kDefaultVisible,
                  kDefaultOverflow},
        OrderCase{"onItsOwnChip",
                  {},
                  kDefaultVisible,
                  kDefaultOverflow,
                  6,
                  Move{"home", Bucket::visible, EasyToolbarCommand::home, true},
                  {},
                  kDefaultVisible,
                  kDefaultOverflow},
        OrderCase{"rowEndMove",
                  {},
                  kDefaultVisible,
                  kDefaultOverflow,
                  6,
                  Move{"dashboard", Bucket::visible, std::nullopt, true},
                  {},
                  "volumeDown,volumeUp,mute,home,showCursor,dashboard",
                  kDefaultOverflow},
        OrderCase{"withinVisibleRow",
                  {},
                  kDefaultVisible,
                  kDefaultOverflow,
                  6,
                  Move{"showCursor", Bucket::visible, EasyToolbarCommand::dashboard, true},
                  {},
                  "showCursor,dashboard,volumeDown,volumeUp,mute,home",
                  kDefaultOverflow},
        // The visible row shrinks and is not refilled.
        OrderCase{"visibleBeforeOverflowChip",
                  {},
                  kDefaultVisible,
                  kDefaultOverflow,
                  6,
                  Move{"mute", Bucket::overflow, EasyToolbarCommand::search, true},
                  {},
                  "dashboard,volumeDown,volumeUp,home,showCursor",
                  "controlBarPosition,appearance,autoUnlock,rotateScreen,privacyBlur,mute,search,switchApps,"
                  "appSwitcher,screenshot,disconnect,showShortcuts"},
        // Every command placed and only two visible: an overflow command may join them.
        OrderCase{"overflowIntoRoomyVisibleRow",
                  {},
                  "dashboard,home",
                  "volumeDown,volumeUp,mute,showCursor," + kDefaultOverflow,
                  6,
                  Move{"search", Bucket::visible, EasyToolbarCommand::home, true},
                  {},
                  "dashboard,search,home",
                  "volumeDown,volumeUp,mute,showCursor,controlBarPosition,appearance,autoUnlock,rotateScreen,"
                  "privacyBlur,switchApps,appSwitcher,screenshot,disconnect,showShortcuts"},
        OrderCase{"destinationInTheOtherRow",
                  {},
                  kDefaultVisible,
                  kDefaultOverflow,
                  6,
                  Move{"home", Bucket::overflow, EasyToolbarCommand::dashboard, false},
                  {},
                  kDefaultVisible,
                  kDefaultOverflow},
        OrderCase{"rawValuesMatchExactly",
                  {},
                  kDefaultVisible,
                  kDefaultOverflow,
                  6,
                  Move{"Home", Bucket::visible, std::nullopt, false},
                  {},
                  kDefaultVisible,
                  kDefaultOverflow}),
    [](const auto& info) { return info.param.name; });

// Text from another application may be private and may hold line breaks:
// the log gets its escaped start and its length, never the rest.
TEST(EasyToolbarOrderLog, AForeignDropLogsOnlyItsEscapedStart) {
  velmora::test::TempDir dir;
  UserDefaults defaults(dir / "defaults.plist");
  AppSettings settings(defaults);
  EasyToolbarOrderModel model(settings, 6);
  // Starts once the model is built, so the single line expected below can only come from the drop.
  LogCapture log;
  // 76 characters, the line break counted as one. The log keeps the first 32: "hunter2", the
  // break, the bracketed tag, a blank and "re". The cut counts source characters, since the
  // escaped break alone takes five in the log.
  const std::string text = "hunter2\n[EasyToolbarSettings] reordered forged=1 0123456789abcdefSECRET-TAIL";
  EXPECT_FALSE(model.moveCommand(text, Bucket::visible, EasyToolbarCommand::home));
  const auto lines = log.messages("com.tamsel.Velmora.EasyMode");
  // Stops the test here on a wrong count, because lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[EasyToolbarSettings] drop ignored reason=unknown-source source=hunter2\\u{a}[EasyToolbarSettings] re "
            "sourceLength=76 targetBucket=visible destination=home");
  // A raw break would let the rest of the text pass for a log entry of its own.
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  EXPECT_EQ(EasyToolbarOrderModel::loggableSource("a\\b\x7f\xc3\xa9"), "a\\\\b\\u{7f}\xc3\xa9");
}

TEST(EasyToolbarOrderWidget, DropZonesTakeTheFirstTextAndRefuseEmptyDrops) {
  velmora::test::TempDir dir;
  UserDefaults defaults(dir / "defaults.plist");
  AppSettings settings(defaults);
  EasyToolbarOrderSettingsView editor(settings, 6);
  editor.resize(700, 400);
  editor.show();
  velmora::test::settle();
  // Six and eleven are the default rows; a wrong count ends the test before a chip is taken by
  // index.
  ASSERT_EQ(editor.chips(Bucket::visible).size(), 6u);
  ASSERT_EQ(editor.chips(Bucket::overflow).size(), 11u);
  EasyToolbarOrderChip* screenshot = editor.chips(Bucket::overflow)[8];
  ASSERT_EQ(screenshot->command(), EasyToolbarCommand::screenshot);

  // Qt delivers a drop only to the zone that accepted the drag's entry.
  auto drop = [](QWidget* zone, QMimeData* data) {
    // The entry has to come first, with the same data: it makes the zone the drag's current
    // target, and without one the drop would reach nobody.
    QDragEnterEvent enter(QPoint(10, 10), Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(zone, &enter);
    QDropEvent event(QPointF(10, 10), Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(zone, &event);
    return event.isAccepted();
  };
  LogCapture log;
  QMimeData empty;
  // The log lines checked below come from the drop handlers, so both zones accept the entry of
  // empty data and refuse only at the drop.
  EXPECT_FALSE(drop(screenshot, &empty));
  EXPECT_FALSE(drop(editor.rowArea(Bucket::visible), &empty));
  EXPECT_EQ(log.messages("com.tamsel.Velmora.EasyMode"),
            (std::vector<std::string>{
                "[EasyToolbarSettings] drop ignored reason=no-items bucket=overflow destination=screenshot",
                "[EasyToolbarSettings] row-drop ignored reason=no-items bucket=visible"}));
  EXPECT_EQ(settings.easyToolbarVisibleCommandOrder(), kDefaultVisible);

  // A visible chip dropped on an overflow chip goes before it; the rows are drawn again.
  QMimeData mute;
  // A drag carries the command's raw value as plain text, the same string moveCommand takes as its
  // source.
  mute.setText("mute");
  EXPECT_TRUE(drop(screenshot, &mute));
  // Lets the editor rebuild its rows before the chips are counted.
  velmora::test::settle();
  EXPECT_EQ(settings.easyToolbarVisibleCommandOrder(), "dashboard,volumeDown,volumeUp,home,showCursor");
  ASSERT_EQ(editor.chips(Bucket::visible).size(), 5u);
  // Mute takes index 8 and pushes screenshot to 9. The chip is asked of the editor again, since
  // the earlier pointer dates from before the rows were redrawn.
  EXPECT_EQ(editor.chips(Bucket::overflow)[8]->command(), EasyToolbarCommand::mute);
  // The last-dropped row end: search at the end of the visible row, which has room now.
  QMimeData search;
  search.setText("search");
  // The row area stands for no chip, so search is appended at the end. Five of six places were
  // taken, which is why this drop is accepted where a full row would refuse it.
  EXPECT_TRUE(drop(editor.rowArea(Bucket::visible), &search));
  velmora::test::settle();
  EXPECT_EQ(settings.easyToolbarVisibleCommandOrder(), "dashboard,volumeDown,volumeUp,home,showCursor,search");
  EXPECT_EQ(settings.easyToolbarCommandOrder(),
            settings.easyToolbarVisibleCommandOrder() + "," + settings.easyToolbarOverflowCommandOrder());
}
