/*
 * Runs the Easy model against a real AirPlay manager to show that the manager's own announcements
 * lead to page refreshes. It first publishes the manager in the application state and withdraws
 * it, then builds a model from the same services. Each change is followed by a drain of the manual
 * main queue, and the badge is recorded at each refresh.
 */
#include <gtest/gtest.h>

#include "AirPlay/AirPlayScreenStreamManager.h"
#include "App/AppState.h"
#include "App/Easy/EasyModeModel.h"
#include "App/Easy/EasyModeServices.h"
#include "App/RunningSources.h"
#include "App/SilentBonjourPublishing.h"
#include "Platform/Queues/ManualQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "support/TestSupport.h"

using namespace velmora;

// The real managers' announcements reach the model's passes with no adapter between.
TEST(EasyModeServices, RealManagersReachTheModelThemselves) {
  auto time = std::make_shared<ManualTimeSource>();
  ManualQueue main("main", time);
  test::TempDir dir;
  UserDefaults defaults(dir / "defaults.plist");
  NotificationCenter center;
  AppState appState(center);

  AirPlayScreenStreamManager::Options options;
  options.mainQueue = &main;
  options.timeSource = time;
  options.defaults = &defaults;
  // The factory ignores the event handler it is given, so no publisher event can reach the manager
  // through it and disturb the expected badges.
  options.bonjourPublisherFactory = [](AirPlayBonjourPublisher::EventHandler) {
    return std::make_shared<velmora::test::SilentBonjourPublishing>();
  };
  auto airPlay = AirPlayScreenStreamManager::create(options);
  auto services = EasyModeServices::adapt({}, airPlay, nullptr, nullptr, nullptr, nullptr);
  // The services hand the manager to AppState, not to the page; a kind with
  // no manager publishes nothing.
  services.publishIn(appState, VelmoraVideoSourceKind::iosScreenCaptureUSB);
  EXPECT_EQ(appState.runningSources(), nullptr);
  services.publishIn(appState, VelmoraVideoSourceKind::airPlay);
  ASSERT_TRUE(appState.runningSources());
  ASSERT_EQ(appState.runningSources()->airPlayDetails(), airPlay.get());
  EXPECT_TRUE(services.isPublishedIn(appState, VelmoraVideoSourceKind::airPlay));
  EXPECT_FALSE(services.isPublishedIn(appState, VelmoraVideoSourceKind::iosScreenCaptureUSB));
  // Whether a manager is published is read from the application state, not remembered by the
  // services.
  appState.setRunningSources(nullptr);
  EXPECT_FALSE(services.isPublishedIn(appState, VelmoraVideoSourceKind::airPlay));

  EasyModeModel model(appState, services, {}, defaults, main);
  model.attachChangeObservers();
  std::vector<std::string> badges;
  QObject::connect(&model, &EasyModeModel::refreshed, [&] { badges.push_back(model.activeVideoStatusBadge()); });

  appState.setActiveVideoSource(VelmoraVideoSourceKind::airPlay);
  // Draining after every step gives each change its own refresh; one drain at the end would merge
  // them into a single badge.
  main.runPending();
  airPlay->publishHealth(AirPlayStreamHealth::advertising(), "test");
  main.runPending();
  airPlay->showCurrentPairingPINOnMain("5917", "test");
  main.runPending();

  // Nothing has been announced at the first refresh, hence "Idle". The PIN then replaces
  // "Advertising" because it outranks the health.
  EXPECT_EQ(badges, (std::vector<std::string>{"AirPlay: Idle", "AirPlay: Advertising", "AirPlay PIN: 5917"}));
  EXPECT_EQ(model.airPlayVideoSourceCard().status, "PIN 5917");
}
