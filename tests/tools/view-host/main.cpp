// velmora-view-host SCENE ARGS...: one view in a window titled
// "Velmora View Host". The first argument of every scene is the resource
// folder. Prints "ready WINDOW-ID" once the window is shown; the views' log
// goes to standard error.
#include <QApplication>
#include <QLoggingCategory>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>

#include "ViewHost.h"
#include "Views/Style/VelmoraAccessibility.h"

namespace velmora::viewhost {

namespace {
std::vector<Scene>& registry() {
  static std::vector<Scene> all;
  return all;
}
}  // namespace

bool registerScene(Scene scene) {
  registry().push_back(std::move(scene));
  return true;
}

const std::vector<Scene>& scenes() { return registry(); }

std::optional<double> number(const std::string& text) {
  try {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    if (used == text.size()) return value;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace velmora::viewhost

using namespace velmora::viewhost;

int main(int argc, char** argv) {
  auto usage = [] {
    std::fprintf(stderr, "usage: velmora-view-host SCENE ARGS...\n");
    for (const auto& scene : scenes()) std::fprintf(stderr, "  %s %s\n", scene.name.c_str(), scene.usage.c_str());
    return 2;
  };
  if (argc < 3) return usage();
  // The views look their files up in the folder given.
  setenv("VELMORA_RESOURCE_DIR", argv[2], 1);
  QApplication app(argc, argv);
  QApplication::setApplicationName("velmora-view-host");
  velmora::VelmoraAccessibility::installApplicationElements();
  QLoggingCategory::setFilterRules("com.tamsel.Velmora.*.debug=true");
  const std::string name = argv[1];
  Args args(argv + 2, argv + argc);
  QWidget* content = nullptr;
  bool ownWindow = false;
  for (const auto& scene : scenes())
    if (scene.name == name) {
      content = scene.build(args);
      ownWindow = scene.ownWindow;
    }
  if (!content) return usage();
  if (ownWindow) {
    content->show();
    std::printf("ready 0x%llx\n", static_cast<unsigned long long>(content->winId()));
    std::fflush(stdout);
    const int status = app.exec();
    delete content;
    return status;
  }
  QWidget window;
  window.setWindowTitle("Velmora View Host");
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->addWidget(content);
  window.resize(560, 380);
  window.move(40, 60);
  window.show();
  std::printf("ready 0x%llx\n", static_cast<unsigned long long>(window.winId()));
  std::fflush(stdout);
  return app.exec();
}
