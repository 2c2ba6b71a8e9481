/*
 * Applies toolbar drops to the stored command order and repairs that order when the editor appears
 * or its limit changes. A drop runs through moveCommand, which edits copies of the two lists, has
 * insert place the command, passes the result through EasyToolbarCommandLayout::normalized and
 * hands it to commit for storing. A refused drop returns before commit, so the stored strings stay
 * as they were. Repairs take the other path, normalizeStorageIfNeeded, where an
 * EasyToolbarLayoutRewrite plan decides whether a write is needed. Both paths work with the same
 * clamped limit_.
 */
#include "Views/Settings/EasyToolbarOrderModel.h"

#include <QString>
#include <algorithm>

#include "App/AppSettings.h"
#include "App/EasyToolbarLayoutRewrite.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

using Lists = EasyToolbarCommandLayout::Lists;
using EasyToolbarCommands::storageValue;

// No destination means the drop landed on the row itself, not on a chip, so the command goes to
// the end.
std::string destinationName(std::optional<EasyToolbarCommand> destination) {
  return destination ? EasyToolbarCommands::rawValue(*destination) : "<end>";
}

// Visible commands come first: visible A, B and overflow C are stored as A, B, C.
std::string joined(const std::vector<EasyToolbarCommand>& visible, const std::vector<EasyToolbarCommand>& overflow) {
  std::vector<EasyToolbarCommand> all = visible;
  all.insert(all.end(), overflow.begin(), overflow.end());
  return storageValue(all);
}

}  // namespace

// The limit is clamped on the way in, here and in the setter, so the other methods use limit_
// without checking its range.
EasyToolbarOrderModel::EasyToolbarOrderModel(AppSettings& settings, long long maximumVisibleCommandCount)
    : settings_(settings), limit_(EasyToolbarCommandLayout::clampedVisibleLimit(maximumVisibleCommandCount)) {}

void EasyToolbarOrderModel::setMaximumVisibleCommandCount(long long limit) {
  const int clamped = EasyToolbarCommandLayout::clampedVisibleLimit(limit);
  // Compared after clamping, so two requests that clamp to the same number cause neither a log
  // line nor a repair.
  if (clamped == limit_) return;
  limit_ = clamped;
  VelmoraLogger::easyMode().info("[EasyToolbarSettings] max visible changed value=%ld", static_cast<long>(limit_));
  // limit_ has to be set by now, because the repair plan is made from it.
  normalizeStorageIfNeeded("max-visible-changed");
}

EasyToolbarCommandLayout EasyToolbarOrderModel::layout() const {
  return EasyToolbarLayoutRewrite::storedLayout(settings_, limit_);
}

void EasyToolbarOrderModel::appear() {
  VelmoraLogger::easyMode().info(
      "[EasyToolbarSettings] appeared layout=two-buckets visible=%{public}s overflow=%{public}s legacy=%{public}s "
      "maxVisible=%ld",
      settings_.easyToolbarVisibleCommandOrder(), settings_.easyToolbarOverflowCommandOrder(),
      settings_.easyToolbarCommandOrder(), static_cast<long>(limit_));
  // Comes after the log line, which thus shows the strings as they were found, before a repair.
  normalizeStorageIfNeeded("appear");
}

void EasyToolbarOrderModel::normalizeStorageIfNeeded(const std::string& reason) {
  const EasyToolbarLayoutRewrite r = EasyToolbarLayoutRewrite::plan(settings_, limit_);
  const Logger& log = VelmoraLogger::easyMode();
  // Without this exit, storage would be written on each appearance even when the plan has nothing
  // to correct.
  if (!r.isNeeded()) {
    log.debug("[EasyToolbarSettings] normalized unchanged reason=%{public}s visible=%{public}s overflow=%{public}s",
              reason, r.toVisible, r.toOverflow);
    return;
  }
  log.info("[EasyToolbarSettings] normalizing reason=%{public}s hadVisibleKey=%{bool}d hadOverflowKey=%{bool}d "
           "fromVisible=%{public}s fromOverflow=%{public}s fromLegacy=%{public}s toVisible=%{public}s "
           "toOverflow=%{public}s maxVisible=%ld",
           reason, r.hadVisibleKey, r.hadOverflowKey, r.fromVisible, r.fromOverflow, r.fromLegacy, r.toVisible,
           r.toOverflow, static_cast<long>(limit_));
  r.apply(settings_);
}

std::string EasyToolbarOrderModel::loggableSource(std::string_view text) {
  const QString source = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // Counting whole code points keeps the cut from splitting a surrogate pair: an emoji counts as
  // one character.
  const QList<uint> characters = source.toUcs4();
  std::string out;
  int count = 0;
  for (uint c : characters) {
    // Thirty-two characters pass and the 33rd ends the loop. Source characters are counted, not
    // output, so 32 line feeds give 160 characters of text, five for each escape.
    if (count++ == loggedSourceCharacters) break;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029) {
      out += QStringLiteral("\\u{%1}").arg(c, 0, 16).toStdString();
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      const char32_t one = static_cast<char32_t>(c);
      out += QString::fromUcs4(&one, 1).toStdString();
    }
  }
  return out;
}

bool EasyToolbarOrderModel::moveCommand(const std::string& sourceRawValue, Bucket target,
                                        std::optional<Command> destination) {
  const Logger& log = VelmoraLogger::easyMode();
  const std::optional<Command> source = EasyToolbarCommands::fromRawValue(sourceRawValue);
  if (!source) {
    // Text dragged in from elsewhere may be private, and a line break in it
    // would start a forged log line: only its escaped start and its length.
    const long length = static_cast<long>(QString::fromStdString(sourceRawValue).toUcs4().size());
    log.info("[EasyToolbarSettings] drop ignored reason=unknown-source source=%{public}s sourceLength=%ld "
             "targetBucket=%{public}s destination=%{public}s",
             loggableSource(sourceRawValue), length, toString(target), destinationName(destination));
    return false;
  }
  const std::string sourceName = EasyToolbarCommands::rawValue(*source);
  // Has to be caught before the lists are edited: the source is erased from both, so insert would
  // not find it as its own destination and would refuse the drop.
  if (destination && *source == *destination) {
    log.info("[EasyToolbarSettings] drop ignored reason=same-command source=%{public}s targetBucket=%{public}s",
             sourceName, toString(target));
    return true;
  }
  const EasyToolbarCommandLayout current = layout();
  auto contains = [](const std::vector<Command>& list, Command c) {
    return std::find(list.begin(), list.end(), c) != list.end();
  };
  Bucket sourceBucket;
  if (contains(current.visibleCommands, *source)) {
    sourceBucket = Bucket::visible;
  } else if (contains(current.overflowCommands, *source)) {
    sourceBucket = Bucket::overflow;
  } else {
    log.info("[EasyToolbarSettings] drop ignored reason=missing-source source=%{public}s targetBucket=%{public}s "
             "visible=%{public}s overflow=%{public}s",
             sourceName, toString(target), storageValue(current.visibleCommands),
             storageValue(current.overflowCommands));
    return false;
  }
  // The edits go to copies; current stays as it was for the comparison, the fallback and the log
  // lines.
  std::vector<Command> visible = current.visibleCommands;
  std::vector<Command> overflow = current.overflowCommands;
  // Taking the command out of both lists first keeps it from appearing twice after the insert.
  std::erase(visible, *source);
  std::erase(overflow, *source);
  // Only a move from overflow to visible makes the visible row longer. With a limit of 5, a row of
  // 5 refuses the command and a row of 4 takes it. A move within the row has just freed its own
  // place, so it is not checked.
  if (sourceBucket == Bucket::overflow && target == Bucket::visible &&
      static_cast<int>(visible.size()) >= current.maximumVisibleCommandCount) {
    log.info("[EasyToolbarSettings] drop rejected reason=visible-row-full source=%{public}s maxVisible=%ld "
             "visible=%{public}s overflow=%{public}s",
             sourceName, static_cast<long>(current.maximumVisibleCommandCount), storageValue(current.visibleCommands),
             storageValue(current.overflowCommands));
    return false;
  }
  if (!insert(*source, destination, target == Bucket::visible ? visible : overflow, target)) return false;
  // The fallback holds the commands of both rows in their order before the drop, visible ones
  // first.
  std::vector<Command> fallback = current.visibleCommands;
  fallback.insert(fallback.end(), current.overflowCommands.begin(), current.overflowCommands.end());
  const Lists lists =
      EasyToolbarCommandLayout::normalized(visible, overflow, fallback, current.maximumVisibleCommandCount);
  // Compared after normalizing. In a row A, B, C, dropping A on B takes A out and puts it back
  // before B, so nothing is stored, yet the drop counts as accepted.
  if (lists.visible == current.visibleCommands && lists.overflow == current.overflowCommands) {
    log.info("[EasyToolbarSettings] drop ignored reason=unchanged source=%{public}s sourceBucket=%{public}s "
             "targetBucket=%{public}s destination=%{public}s",
             sourceName, toString(sourceBucket), toString(target), destinationName(destination));
    return true;
  }
  commit(lists, destination ? "drop-before" : "drop-row-end", *source, sourceBucket, target, destination);
  return true;
}

bool EasyToolbarOrderModel::insert(Command command, std::optional<Command> destination, std::vector<Command>& list,
                                   Bucket bucket) {
  if (!destination) {
    list.push_back(command);
    return true;
  }
  auto at = std::find(list.begin(), list.end(), *destination);
  // The destination must be in the target bucket's list. Chips can lag behind the stored order,
  // since the view puts off its rebuild during a drag, so a chip's command may have left this row.
  if (at == list.end()) {
    VelmoraLogger::easyMode().info("[EasyToolbarSettings] drop ignored reason=missing-destination source=%{public}s "
                                   "targetBucket=%{public}s destination=%{public}s",
                                   EasyToolbarCommands::rawValue(command), toString(bucket),
                                   destinationName(destination));
    return false;
  }
  // Places the command before the destination: with A, B left after taking out C, a drop on A
  // gives C, A, B.
  list.insert(at, command);
  return true;
}

void EasyToolbarOrderModel::commit(const Lists& lists, const char* reason, Command source, Bucket sourceBucket,
                                   Bucket targetBucket, std::optional<Command> destination) {
  const std::string visible = storageValue(lists.visible);
  const std::string overflow = storageValue(lists.overflow);
  VelmoraLogger::easyMode().info(
      "[EasyToolbarSettings] reordered reason=%{public}s source=%{public}s sourceBucket=%{public}s "
      "targetBucket=%{public}s destination=%{public}s visible=%{public}s overflow=%{public}s maxVisible=%ld",
      reason, EasyToolbarCommands::rawValue(source), toString(sourceBucket), toString(targetBucket),
      destinationName(destination), visible, overflow, static_cast<long>(limit_));
  settings_.setEasyToolbarVisibleCommandOrder(visible);
  settings_.setEasyToolbarOverflowCommandOrder(overflow);
  // The combined key is written along with the two row keys, so all three describe the same order.
  settings_.setEasyToolbarCommandOrder(joined(lists.visible, lists.overflow));
}

// Only logs. A target with a command is a chip, and one without is a row, which has no destination
// to name.
void EasyToolbarOrderModel::ignoreDropWithoutItems(const EasyToolbarDropTarget& target) {
  if (target.command)
    VelmoraLogger::easyMode().info(
        "[EasyToolbarSettings] drop ignored reason=no-items bucket=%{public}s destination=%{public}s",
        toString(target.bucket), destinationName(target.command));
  else
    VelmoraLogger::easyMode().info("[EasyToolbarSettings] row-drop ignored reason=no-items bucket=%{public}s",
                                   toString(target.bucket));
}

}  // namespace velmora
