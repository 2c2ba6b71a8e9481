#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// Helpers of the wda, input and stream subcommands.
namespace classic_path_tool {

using Args = std::vector<std::string>;

// One JSON line on standard output.
void printLine(const nlohmann::ordered_json& line);
// Runs the event loop until `done` holds or `seconds` have passed; true if it held.
bool waitFor(const std::function<bool()>& done, double seconds);
std::optional<double> number(const std::string& text);

}  // namespace classic_path_tool
