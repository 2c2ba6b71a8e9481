// setup-guide DIR: the setup guide's controller, shown at once; the host
// window's "Show setup guide" button asks it to show again, as Easy mode's
// overlay does. The guide video's address comes from
// VELMORA_SETUP_GUIDE_VIDEO_URL.
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

#include "ViewHost.h"
#include "Views/Setup/VelmoraSetupTutorialWindowController.h"

namespace velmora::viewhost {

namespace {

class SetupGuideHost : public QWidget {
 public:
  SetupGuideHost() {
    auto* layout = new QVBoxLayout(this);
    auto* button = new QPushButton("Show setup guide", this);
    layout->addWidget(button);
    connect(button, &QPushButton::clicked, this, [this] { controller_.show(); });
    QTimer::singleShot(0, this, [this] { controller_.show(); });
  }

 private:
  VelmoraSetupTutorialWindowController controller_;
};

QWidget* build(const Args& args) {
  if (args.size() != 1) return nullptr;
  return new SetupGuideHost;
}

const bool registered = registerScene({"setup-guide", "DIR", &build});

}  // namespace

}  // namespace velmora::viewhost
