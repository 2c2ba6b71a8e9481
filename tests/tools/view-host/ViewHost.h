#pragma once

#include <QString>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

// velmora-view-host shows one named view in a window, so that tests can
// drive it from outside as a user would. Each scene lives in its own source
// file and registers itself.
namespace velmora::viewhost {

using Args = std::vector<std::string>;

struct Scene {
  std::string name;
  std::string usage;  // the arguments after the name
  // Builds the window's content; no value when the arguments are wrong.
  QWidget* (*build)(const Args& args);
  // The built widget is the window itself, shown as it is.
  bool ownWindow = false;
};

bool registerScene(Scene scene);
const std::vector<Scene>& scenes();

std::optional<double> number(const std::string& text);

}  // namespace velmora::viewhost
