/*
 * Reads numbers out of sox's text reports with a regular expression or by parsing rows. Both
 * functions answer NAN when nothing fits, which compares false in range checks.
 */
#include "support/SoxStat.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <sstream>

namespace velmora::test {

double soxStat(const std::string& text, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(name + R"(:\s+(-?[0-9.]+))"))) return NAN;
  return std::stod(m[1]);
}

double spectralPeak(const std::string& text) {
  std::map<double, double> power;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    double frequency = 0, level = 0;
    std::string rest;
    // Only rows of exactly two numbers count, and equal frequencies add up: 440 at 3 and 2 gives 5
    // and beats a single 4 at 880.
    if (fields >> frequency >> level && !(fields >> rest)) power[frequency] += level;
  }
  if (power.empty()) return NAN;
  return std::max_element(power.begin(), power.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
}

}  // namespace velmora::test
