// video-element DIR NAME EXT [ASPECT]: the tutorial video element with its
// large-preview button, titled NAME.
#include "Onboarding/TutorialVideoAsset.h"
#include "ViewHost.h"
#include "Views/Tutorial/TutorialVideoPlayerView.h"

namespace velmora::viewhost {

namespace {

QWidget* build(const Args& args) {
  if (args.size() < 3 || args.size() > 4) return nullptr;
  std::optional<double> aspect;
  if (args.size() == 4 && !(aspect = number(args[3]))) return nullptr;
  TutorialVideoAsset asset{args[1], args[2], std::nullopt, args[1], args[1] + " video", 300, aspect};
  return new TutorialVideoPlayerView(asset, 300, "view-host", true);
}

const bool registered = registerScene({"video-element", "DIR NAME EXT [ASPECT]", &build});

}  // namespace

}  // namespace velmora::viewhost
