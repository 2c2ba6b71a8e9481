/*
 * Checks that posting calls the matching observers synchronously on the posting thread, and that
 * an observer stays registered as long as its token. Tokens may be dropped between posts, during a
 * delivery or after the center is gone.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/Queues/NotificationCenter.h"

using namespace velmora;

TEST(NotificationCenter, DeliversByNameOnThePostingThreadUntilTheTokenGoes) {
  NotificationCenter center;
  std::vector<std::string> seen;
  std::thread::id deliveredOn;
  auto token = center.addObserver("a", [&](const Notification& n) {
    seen.push_back(std::any_cast<std::string>(n.userInfo.at("k")));
    deliveredOn = std::this_thread::get_id();
  });
  auto other = center.addObserver("b", [&](const Notification&) { seen.push_back("b"); });

  std::thread poster([&] { center.post("a", nullptr, {{"k", std::string("one")}}); });
  // The id has to be read before join, after which the thread object no longer has one. The join
  // also makes the poster's writes visible here without a lock.
  auto posterId = poster.get_id();
  poster.join();
  EXPECT_EQ(deliveredOn, posterId);
  EXPECT_EQ(seen, (std::vector<std::string>{"one"}));

  token.reset();
  center.post("a", nullptr, {{"k", std::string("two")}});
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(center.observerCount("a"), 0u);
  EXPECT_EQ(center.observerCount("b"), 1u);
}

TEST(NotificationCenter, FiltersBySenderAndToleratesRemovalDuringDelivery) {
  NotificationCenter center;
  int sender = 0, stranger = 0;
  int fromSender = 0, later = 0;
  auto filtered = center.addObserver(
      "n", [&](const Notification&) { ++fromSender; }, &sender);
  // Declared before the first observer so that its handler can capture it; the token is filled in
  // afterwards.
  ObserverToken second;
  auto first = center.addObserver("n", [&](const Notification&) { second.reset(); });
  second = center.addObserver("n", [&](const Notification&) { ++later; });

  center.post("n", &stranger);
  EXPECT_EQ(fromSender, 0);
  EXPECT_EQ(later, 0);  // removed by an earlier observer of the same post
  center.post("n", &sender);
  EXPECT_EQ(fromSender, 1);
}

TEST(NotificationCenter, TokenOutlivingItsCenterIsHarmless) {
  ObserverToken token;
  {
    NotificationCenter center;
    // The observer is still registered when the center is destroyed at the end of this scope.
    token = center.addObserver("x", [](const Notification&) {});
  }
  token.reset();
  EXPECT_FALSE(token.isActive());
}
