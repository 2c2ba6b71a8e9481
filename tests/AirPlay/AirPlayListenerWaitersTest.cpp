#include <gtest/gtest.h>

#include "AirPlay/AirPlayListenerEvent.h"

using namespace velmora;

// Each set-up waiting for a listener is answered once, by its first report;
// one that an answer starts waits for the next report, and a stop drops the
// waiting unanswered.
TEST(AirPlayListenerWaiters, EachWaiterIsAnsweredOnceByTheFirstReport) {
  AirPlayListenerWaiters<std::uint16_t> waiters;
  std::vector<std::string> answers;
  auto waiter = [&](std::string name) {
    return [&answers, name](std::expected<std::uint16_t, std::string> result) {
      answers.push_back(name + "=" + (result ? std::to_string(*result) : result.error()));
    };
  };
  waiters.add(waiter("first"));
  waiters.add([&](std::expected<std::uint16_t, std::string> result) {
    waiter("second")(result);
    waiters.add(waiter("started by second"));
  });
  waiters.answer(7000);
  EXPECT_EQ(answers, (std::vector<std::string>{"first=7000", "second=7000"}));
  waiters.answer(std::unexpected(std::string("listener failed")));
  EXPECT_EQ(answers.back(), "started by second=listener failed");
  EXPECT_EQ(answers.size(), 3u);

  waiters.add(waiter("dropped"));
  waiters.clear();
  waiters.answer(7001);
  EXPECT_EQ(answers.size(), 3u);
}
