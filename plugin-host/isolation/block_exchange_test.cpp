#include "isolation/block_exchange.h"

#include <memory>
#include <semaphore>
#include <thread>

#include <gtest/gtest.h>

namespace wf::host {
namespace {

std::vector<float> block(size_t n, float start) {
  std::vector<float> samples(n);
  for (size_t i = 0; i < n; ++i) {
    samples[i] = start + static_cast<float>(i);
  }
  return samples;
}

class BlockExchangeTest : public ::testing::Test {
 protected:
  // Both sides see one exchange, as the two processes see one memfd.
  std::unique_ptr<BlockExchange> exchange = std::make_unique<BlockExchange>();
  std::string error;
};

TEST_F(BlockExchangeTest, ABlockCrossesToTheChildAndBackWithItsTransport) {
  std::vector<float> samples = block(2048, 1.0f);
  const std::vector<BlockEvent> events = {{1, 2, 10, 60, 0.5}, {3, 0, 0, 0, 0.25}};
  const uint64_t number = postBlock(*exchange, samples, events, Transport{90.0, 3.5, true, true});

  std::vector<float> seen;
  seen.reserve(BlockExchange::MAX_SAMPLES);
  Transport transport;
  ASSERT_EQ(std::optional<uint64_t>(number), takeRequest(*exchange, 0, seen, transport));
  EXPECT_EQ(samples, seen);
  EXPECT_EQ(90.0, transport.tempo);
  EXPECT_EQ(3.5, transport.beat);
  EXPECT_TRUE(transport.playing);
  EXPECT_TRUE(transport.bypass);
  ASSERT_EQ(2u, exchange->eventCount);
  EXPECT_EQ(316, exchange->events[0].channel * 128 + exchange->events[0].number);
  EXPECT_EQ(0.25, exchange->events[1].value);

  for (float& sample : seen) {
    sample *= 2.0f;
  }
  answerBlock(*exchange, number, seen, 64, nullptr);
  ASSERT_EQ(Answer::Processed, takeAnswer(*exchange, number, samples, error));
  EXPECT_EQ(seen, samples);
  EXPECT_EQ(64u, exchange->latency);
}

TEST_F(BlockExchangeTest, NothingIsTakenBeforeItIsPostedOrAnswered) {
  std::vector<float> samples = block(512, 0.0f);
  std::vector<float> seen;
  Transport transport;
  EXPECT_EQ(std::nullopt, takeRequest(*exchange, 0, seen, transport));
  const uint64_t number = postBlock(*exchange, samples, {}, Transport{});
  EXPECT_EQ(Answer::None, takeAnswer(*exchange, number, samples, error));
  ASSERT_TRUE(takeRequest(*exchange, 0, seen, transport));
  // Once answered, the same request is not taken again.
  answerBlock(*exchange, number, seen, 0, nullptr);
  EXPECT_EQ(std::nullopt, takeRequest(*exchange, number, seen, transport));
}

TEST_F(BlockExchangeTest, AnAnswerToAnEarlierBlockIsNotTakenForALaterOne) {
  std::vector<float> samples = block(2048, 1.0f);
  const uint64_t first = postBlock(*exchange, samples, {}, Transport{});
  const uint64_t second = postBlock(*exchange, samples, {}, Transport{});
  ASSERT_NE(first, second);
  answerBlock(*exchange, first, block(2048, 7.0f), 0, nullptr);
  EXPECT_EQ(Answer::None, takeAnswer(*exchange, second, samples, error));
  EXPECT_EQ(block(2048, 1.0f), samples);
}

TEST_F(BlockExchangeTest, AFailedBlockCarriesItsTextCutToFit) {
  std::vector<float> samples = block(2048, 1.0f);
  const std::vector<float> before = samples;
  for (const std::string& text : {std::string("Invalid plugin audio"), std::string(1000, 'x')}) {
    const uint64_t number = postBlock(*exchange, samples, {}, Transport{});
    answerBlock(*exchange, number, samples, 0, text.c_str());
    ASSERT_EQ(Answer::Failed, takeAnswer(*exchange, number, samples, error));
    EXPECT_EQ(text.substr(0, BlockExchange::ERROR_BYTES - 1), error);
    EXPECT_EQ(before, samples);
  }
}

TEST_F(BlockExchangeTest, TheChildRefusesACountBeyondTheBlock) {
  std::vector<float> seen;
  Transport transport;
  postBlock(*exchange, block(16, 0.0f), {}, Transport{});
  exchange->sampleCount = BlockExchange::MAX_SAMPLES + 1;
  EXPECT_EQ(std::nullopt, takeRequest(*exchange, 0, seen, transport));
}

TEST_F(BlockExchangeTest, AWakeUpIsAskedForOnlyOfASideThatSaysItSleeps) {
  std::vector<float> samples = block(16, 0.0f);
  // A child that has not said it is awake sleeps, and says so again once
  // it has nothing to answer.
  EXPECT_TRUE(childAsleep(*exchange));
  childWoke(*exchange);
  EXPECT_FALSE(childAsleep(*exchange));
  EXPECT_TRUE(childMaySleep(*exchange, 0));
  EXPECT_TRUE(childAsleep(*exchange));

  // A request posted meanwhile keeps the child awake.
  childWoke(*exchange);
  const uint64_t number = postBlock(*exchange, samples, {}, Transport{});
  EXPECT_FALSE(childMaySleep(*exchange, 0));
  EXPECT_FALSE(childAsleep(*exchange));

  // plugin-host is woken only when it said it sleeps, and does not sleep
  // when the answer came first.
  EXPECT_FALSE(answerBlock(*exchange, number, samples, 0, nullptr));
  EXPECT_FALSE(sleepForAnswer(*exchange, number));
  const uint64_t next = postBlock(*exchange, samples, {}, Transport{});
  EXPECT_TRUE(sleepForAnswer(*exchange, next));
  EXPECT_TRUE(answerBlock(*exchange, next, samples, 0, nullptr));
  sleepEnded(*exchange);
  const uint64_t last = postBlock(*exchange, samples, {}, Transport{});
  EXPECT_FALSE(answerBlock(*exchange, last, samples, 0, nullptr));
}

// Both sides as the two processes run them, each sleeping on a semaphore
// whenever the protocol lets it, with blocks woken ahead now and then. A
// lost wake-up leaves a side asleep for good and the test never ends.
TEST_F(BlockExchangeTest, NeitherSideSleepsThroughWorkPostedForIt) {
  constexpr uint64_t BLOCKS = 20000;
  std::counting_semaphore<> wakeChild(0);
  std::counting_semaphore<> wakeHost(0);
  std::thread child([&] {
    std::vector<float> samples;
    samples.reserve(BlockExchange::MAX_SAMPLES);
    Transport transport;
    uint64_t answered = 0;
    bool awake = false;
    while (answered < BLOCKS) {
      if (!awake) {
        wakeChild.acquire();
        childWoke(*exchange);
        awake = true;
      }
      if (const auto number = takeRequest(*exchange, answered, samples, transport)) {
        if (answerBlock(*exchange, *number, samples, 0, nullptr)) {
          wakeHost.release();
        }
        answered = *number;
      }
      awake = !childMaySleep(*exchange, answered);
    }
  });
  std::vector<float> samples = block(16, 0.0f);
  for (uint64_t i = 1; i <= BLOCKS; ++i) {
    if (i % 3 == 0 && childAsleep(*exchange)) {
      wakeChild.release();
    }
    const uint64_t number = postBlock(*exchange, samples, {}, Transport{});
    if (childAsleep(*exchange)) {
      wakeChild.release();
    }
    while (takeAnswer(*exchange, number, samples, error) == Answer::None) {
      if (sleepForAnswer(*exchange, number)) {
        wakeHost.acquire();
        sleepEnded(*exchange);
      }
    }
  }
  child.join();
  EXPECT_EQ(BLOCKS, exchange->reply.load());
}

}  // namespace
}  // namespace wf::host
