// A private data home per test, with the automation root under it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/TestSupport.h"

namespace velmora::test {

// Points XDG_DATA_HOME at a temporary folder for the length of a test, and builds session
// manifests by hand in the shape the replay side reads. The event builders return single JSON
// events, manifest() wraps them, and storeSession() puts the text on disk under root(). The
// builders are static, so tests that don't derive from this fixture can use them too.
class AutomationHome : public ::testing::Test {
 public:
  std::filesystem::path root() const { return home.path() / "Velmora" / "Automations"; }

  // A session folder holding `manifest` as "automation.json".
  std::filesystem::path storeSession(const std::string& folder, const std::string& manifest) {
    // The text is written as given, so a test can store a broken manifest. The folder name need
    // not match the manifest's "id".
    const auto dir = root() / folder;
    std::filesystem::create_directories(dir);
    writeFile(dir / "automation.json", manifest);
    return dir;
  }

  // A manifest as the recorder writes it, with the given events.
  static nlohmann::ordered_json manifest(const std::string& id, double startedAt, nlohmann::ordered_json events) {
    // The duration and the one second between the two times agree. A caller whose events run past
    // 1000 ms has to set "durationMilliseconds" itself.
    return {{"durationMilliseconds", 1000},
            {"endedAt", startedAt + 1},
            {"events", std::move(events)},
            {"id", id},
            {"initialGeometry", nlohmann::ordered_json::object()},
            {"schemaVersion", 1},
            {"startedAt", startedAt}};
  }
  static nlohmann::ordered_json lifecycle(std::int64_t sequence, std::int64_t elapsed, const char* phase) {
    // There is no "input" object here: this event marks the recording's start or stop.
    return {{"elapsedMilliseconds", elapsed},
            {"geometry", nlohmann::ordered_json::object()},
            {"kind", "recording"},
            {"phase", phase},
            {"reason", "automation-toolbar"},
            {"sequence", sequence},
            {"timestamp", 1.0}};
  }
  static nlohmann::ordered_json pointer(std::int64_t sequence, std::int64_t elapsed, const char* phase, double x = 100,
                                        double y = 200) {
    // The phase and kind stand both here and in the event around it, so the two must be kept
    // equal.
    nlohmann::ordered_json input = {
        {"buttons", 1},   {"details", nlohmann::ordered_json::object()}, {"kind", "pointer"},
        {"phase", phase}, {"phonePoint", {{"x", x}, {"y", y}}},          {"source", "human-mouse"}};
    return {{"elapsedMilliseconds", elapsed},
            {"geometry", nlohmann::ordered_json::object()},
            {"input", input},
            {"kind", "pointer"},
            {"phase", phase},
            {"reason", "human-mouse"},
            {"sequence", sequence},
            {"timestamp", 1.0}};
  }

  // A keyboard report as the recorder stores one: `keys` as "[0x04]".
  static nlohmann::ordered_json keyboard(std::int64_t sequence, std::int64_t elapsed, const char* phase,
                                         const char* keys) {
    // "keys" is text, not a JSON array: "[0x04]" holds one key and "[]" lets go.
    nlohmann::ordered_json input = {{"details", {{"keys", keys}, {"modifiers", "0x00"}}},
                                    {"kind", "keyboardReport"},
                                    {"phase", phase},
                                    {"source", "Keyboard"}};
    return {{"elapsedMilliseconds", elapsed},
            {"geometry", nlohmann::ordered_json::object()},
            {"input", input},
            {"kind", "keyboardReport"},
            {"phase", phase},
            {"reason", "Keyboard"},
            {"sequence", sequence},
            {"timestamp", 1.0}};
  }

  // This must stay above dataHome, whose initializer reads its path.
  TempDir home{"velmora-automation-home"};
  ScopedEnvironment dataHome{"XDG_DATA_HOME", home.path().string()};
};

}  // namespace velmora::test
