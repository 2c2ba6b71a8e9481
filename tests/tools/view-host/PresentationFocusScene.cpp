// presentation-focus DIR: a window titled "Velmora View Host" (300 x 200) that
// holds the presentation focus observer; each report prints
// "focus isKey=BOOL appActive=BOOL reason=REASON".
#include <QTimer>
#include <cstdio>

#include "ViewHost.h"
#include "Views/Easy/EasyPresentationWindowFocusObserver.h"

namespace velmora::viewhost {

namespace {

QWidget* build(const Args& args) {
  if (args.size() != 1) return nullptr;  // the resource folder only
  auto* window = new QWidget;
  window->setWindowTitle("Velmora View Host");
  window->resize(300, 200);
  auto* observer = new EasyPresentationWindowFocusObserver(window);
  // Reports begin once the window is up and its "ready" line is out.
  QTimer::singleShot(0, observer, [observer] {
    observer->update(false, false, [](bool isKey, bool appActive, const std::string& reason) {
      std::printf("focus isKey=%s appActive=%s reason=%s\n", isKey ? "true" : "false", appActive ? "true" : "false",
                  reason.c_str());
      std::fflush(stdout);
    });
  });
  return window;
}

const bool registered = registerScene({"presentation-focus", "", build, true});

}  // namespace

}  // namespace velmora::viewhost
