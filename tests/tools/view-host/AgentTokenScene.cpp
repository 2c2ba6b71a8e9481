// agent-token DIR: an Easy page model whose agent endpoint is a real
// server, in a window titled "Velmora View Host". The key "c" copies the
// endpoint's access token as the automation toolbar does and prints
// "token TOKEN", so that a test can compare the X11 clipboard with it.
#include <QCoreApplication>
#include <QShortcut>
#include <QWidget>
#include <cstdio>
#include <filesystem>

#include "Agent/EasyAgentEndpointServer.h"
#include "App/AppState.h"
#include "App/Easy/EasyModeLifecycle.h"
#include "App/Easy/EasyModeModel.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/SerialQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "ViewHost.h"

namespace velmora::viewhost {

namespace {

QWidget* build(const Args& args) {
  if (args.size() != 1) return nullptr;
  auto* app = QCoreApplication::instance();
  auto* defaults = new UserDefaults(std::filesystem::path(args[0]) / "defaults.plist");
  auto* queue = new SerialQueue("com.quorrin.Velmora.viewHost.agent");
  auto server = EasyAgentEndpointServer::create(*queue, MainQueue::shared());
  auto* state = new AppState();
  state->setParent(app);
  EasyModeServices services =
      EasyModeServices::adapt({.agentEndpointServer = server}, nullptr, nullptr, nullptr, nullptr, nullptr);
  auto* model = new EasyModeModel(*state, services, {}, *defaults, MainQueue::shared(), app);
  auto* window = new QWidget;
  window->setWindowTitle("Velmora View Host");
  window->resize(240, 120);
  QObject::connect(new QShortcut(QKeySequence("C"), window), &QShortcut::activated, window, [model, server] {
    model->lifecycle().copyAgentEndpointAccessToken("view-host");
    std::printf("token %s\n", server->accessToken().c_str());
    std::fflush(stdout);
  });
  return window;
}

const bool registered = registerScene({"agent-token", "DIR", &build, true});

}  // namespace

}  // namespace velmora::viewhost
