#include "isolation/block_exchange.h"

#include <algorithm>
#include <cstring>

namespace wf::host {

uint64_t postBlock(BlockExchange& exchange, const std::vector<float>& samples,
                   const std::vector<BlockEvent>& events, const Transport& transport) {
  const auto eventCount =
      static_cast<uint32_t>(std::min<size_t>(events.size(), BlockExchange::MAX_EVENTS));
  std::copy(events.begin(), events.begin() + eventCount, exchange.events);
  exchange.eventCount = eventCount;
  const auto count =
      static_cast<uint32_t>(std::min<size_t>(samples.size(), BlockExchange::MAX_SAMPLES));
  std::copy(samples.begin(), samples.begin() + count, exchange.samples);
  exchange.sampleCount = count;
  exchange.tempo = transport.tempo;
  exchange.beat = transport.beat;
  exchange.playing = transport.playing ? 1 : 0;
  exchange.bypass = transport.bypass ? 1 : 0;
  const uint64_t number = exchange.request.load(std::memory_order_relaxed) + 1;
  exchange.request.store(number, std::memory_order_seq_cst);
  return number;
}

// Each side says it sleeps, then looks once more for what the other side
// posts; the other side posts, then looks whether it sleeps. Both the sayings
// and the posts are sequentially consistent, so at least one of the two looks
// sees the other's store: a side never sleeps through work posted for it.
bool childAsleep(const BlockExchange& exchange) {
  return exchange.childAwake.load(std::memory_order_seq_cst) == 0;
}

void childWoke(BlockExchange& exchange) {
  exchange.childAwake.store(1, std::memory_order_relaxed);
}

bool childMaySleep(BlockExchange& exchange, uint64_t lastAnswered) {
  exchange.childAwake.store(0, std::memory_order_seq_cst);
  if (exchange.request.load(std::memory_order_seq_cst) != lastAnswered) {
    exchange.childAwake.store(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

Answer takeAnswer(const BlockExchange& exchange, uint64_t number, std::vector<float>& samples,
                  std::string& error) {
  if (exchange.reply.load(std::memory_order_acquire) != number) {
    return Answer::None;
  }
  if (exchange.failed != 0) {
    error.assign(exchange.error, ::strnlen(exchange.error, BlockExchange::ERROR_BYTES));
    return Answer::Failed;
  }
  const size_t count = std::min<size_t>(samples.size(), exchange.sampleCount);
  std::copy(exchange.samples, exchange.samples + count, samples.begin());
  return Answer::Processed;
}

std::optional<uint64_t> takeRequest(const BlockExchange& exchange, uint64_t lastAnswered,
                                    std::vector<float>& samples, Transport& transport) {
  const uint64_t number = exchange.request.load(std::memory_order_acquire);
  if (number == lastAnswered || exchange.sampleCount > BlockExchange::MAX_SAMPLES ||
      exchange.eventCount > BlockExchange::MAX_EVENTS) {
    return std::nullopt;
  }
  samples.assign(exchange.samples, exchange.samples + exchange.sampleCount);
  transport.tempo = exchange.tempo;
  transport.beat = exchange.beat;
  transport.playing = exchange.playing != 0;
  transport.bypass = exchange.bypass != 0;
  return number;
}

bool sleepForAnswer(BlockExchange& exchange, uint64_t number) {
  exchange.hostAsleep.store(1, std::memory_order_seq_cst);
  if (exchange.reply.load(std::memory_order_seq_cst) == number) {
    exchange.hostAsleep.store(0, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void sleepEnded(BlockExchange& exchange) {
  exchange.hostAsleep.store(0, std::memory_order_relaxed);
}

bool answerBlock(BlockExchange& exchange, uint64_t number, const std::vector<float>& samples,
                 uint32_t latency, const char* error) {
  exchange.latency = latency;
  if (error != nullptr) {
    exchange.failed = 1;
    const size_t length = std::min(std::strlen(error), BlockExchange::ERROR_BYTES - 1);
    std::memcpy(exchange.error, error, length);
    exchange.error[length] = '\0';
  } else {
    exchange.failed = 0;
    const auto count =
        static_cast<uint32_t>(std::min<size_t>(samples.size(), BlockExchange::MAX_SAMPLES));
    std::copy(samples.begin(), samples.begin() + count, exchange.samples);
    exchange.sampleCount = count;
  }
  exchange.reply.store(number, std::memory_order_seq_cst);
  return exchange.hostAsleep.load(std::memory_order_seq_cst) != 0;
}

}  // namespace wf::host
