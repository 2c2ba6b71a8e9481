// The classic window's floating pieces over some content, each alone:
//   force-update DIR MESSAGE: the update-required screen covering a
//     "Behind the update screen" button, as the window covers its content;
//   reconnect-banner DIR MESSAGE [reconnecting]: the banner at the top of
//     a content area with the toolbar's pulsing dot beside a label.
// Presses are reported on standard output, one line each.
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <cstdio>

#include "App/SoftwareUpdateController.h"
#include "Platform/Storage/UserDefaults.h"
#include "ViewHost.h"
#include "Views/Classic/ForceUpdateView.h"
#include "Views/Classic/PulsingDot.h"
#include "Views/Classic/ReconnectBannerView.h"

namespace velmora::viewhost {

namespace {

void report(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// Content with one raised child laid over all of it.
class Covered : public QWidget {
 public:
  std::function<void(const QRect&)> placeCover;

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    if (placeCover) placeCover(rect());
  }
};

QWidget* forceUpdate(const Args& args) {
  if (args.size() != 2) return nullptr;
  auto* host = new Covered;
  host->setMinimumSize(480, 420);
  auto* layout = new QVBoxLayout(host);
  auto* behind = new QPushButton("Behind the update screen", host);
  layout->addWidget(behind);
  QObject::connect(behind, &QPushButton::clicked, [] { report("behind pressed"); });
  auto* updater = new SoftwareUpdater(UserDefaults::standard(), host);
  auto* screen = new ForceUpdateView(QString::fromStdString(args[1]), *updater, host);
  QObject::connect(screen, &ForceUpdateView::updateNowPressed, [] { report("update now pressed"); });
  host->placeCover = [screen](const QRect& r) {
    screen->setGeometry(r);
    screen->raise();
  };
  return host;
}

QWidget* banner(const Args& args) {
  if (args.size() < 2 || args.size() > 3) return nullptr;
  if (args.size() == 3 && args[2] != "reconnecting") return nullptr;
  auto* host = new Covered;
  host->setMinimumSize(480, 300);
  auto* layout = new QVBoxLayout(host);
  auto* status = new QHBoxLayout;
  status->addWidget(new PulsingDot(QColor(52, 199, 89), host));
  status->addWidget(new QLabel("Screen 15 fps", host));
  status->addStretch();
  layout->addLayout(status);
  auto* content = new QLabel("Mirrored phone", host);
  content->setAlignment(Qt::AlignCenter);
  content->setStyleSheet("background: #3a6ea5; color: white;");
  layout->addWidget(content, 1);
  auto* view = new ReconnectBannerView({}, false, host);
  host->placeCover = [view](const QRect& r) { view->place(r); };
  view->setBanner(QString::fromStdString(args[1]), args.size() == 3);
  return host;
}

const bool registered = registerScene({"force-update", "DIR MESSAGE", &forceUpdate}) &&
                        registerScene({"reconnect-banner", "DIR MESSAGE [reconnecting]", &banner});

}  // namespace

}  // namespace velmora::viewhost
