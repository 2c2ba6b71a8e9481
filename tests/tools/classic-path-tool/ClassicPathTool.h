#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The subcommands of classic-path-tool, one source file each. Each takes
// the words after its own name and returns the exit code.
namespace classic_path_tool {

using Args = std::vector<std::string>;

int wda(const Args& args);
int input(const Args& args);
int stream(const Args& args);

// One JSON line on standard output.
void printLine(const nlohmann::ordered_json& line);
// Runs the event loop until `done` holds or `seconds` have passed; true if it held.
bool waitFor(const std::function<bool()>& done, double seconds);
std::optional<double> number(const std::string& text);

}  // namespace classic_path_tool
