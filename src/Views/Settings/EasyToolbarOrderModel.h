#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "App/EasyToolbarCommand.h"
#include "Views/Settings/EasyToolbarDropTarget.h"

namespace velmora {

class AppSettings;

// What the toolbar order editor does, without the widgets: derives the two
// rows from the three stored order strings (and whether the row keys exist
// at all), writes the repaired strings back, and applies one drop. It keeps
// no order of its own; every call reads the stored strings again.
class EasyToolbarOrderModel {
 public:
  using Command = EasyToolbarCommand;
  using Bucket = EasyToolbarSettingsBucket;

  // At most this many characters of a foreign drop's text reach the log.
  static constexpr int loggedSourceCharacters = 32;

  EasyToolbarOrderModel(AppSettings& settings, long long maximumVisibleCommandCount);

  int maximumVisibleCommandCount() const { return limit_; }
  // The owner's limit control moved: logs and repairs the stored rows.
  void setMaximumVisibleCommandCount(long long limit);

  EasyToolbarCommandLayout layout() const;
  void appear();
  void normalizeStorageIfNeeded(const std::string& reason);
  // True when the drop is accepted, including drops that change nothing.
  bool moveCommand(const std::string& sourceRawValue, Bucket target, std::optional<Command> destination);
  // A drop that carried no text.
  void ignoreDropWithoutItems(const EasyToolbarDropTarget& target);

  // The drop text as it may be logged: its first characters, control
  // characters escaped.
  static std::string loggableSource(std::string_view text);

 private:
  bool insert(Command command, std::optional<Command> destination, std::vector<Command>& list, Bucket bucket);
  void commit(const EasyToolbarCommandLayout::Lists& lists, const char* reason, Command source, Bucket sourceBucket,
              Bucket targetBucket, std::optional<Command> destination);

  AppSettings& settings_;
  int limit_;
};

}  // namespace velmora
