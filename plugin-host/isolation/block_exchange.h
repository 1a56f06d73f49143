#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "insert/block_events.h"

namespace wf::host {

/// The shared-memory block that carries one audio block from plugin-host to
/// an isolated insert's child and back. It lives in a memfd that both map;
/// nothing in it is a pointer, and neither side allocates to use it.
///
/// Protocol: plugin-host writes the block and its transport, then stores a
/// new request number (release) and wakes the child. The child loads the
/// request number (acquire), processes, writes the answer and stores the same
/// number as its reply number (release), then wakes plugin-host, which takes
/// the answer only when the reply number is the one it asked for. A block
/// whose answer does not come in time is given up; its number is never
/// answered twice, so a late answer can never be taken for a later block.
///
/// Wake-ups are asked for only of a side that says it sleeps. plugin-host
/// looks for the answer for a short while before it sleeps. The child sleeps
/// between blocks, but plugin-host may wake it ahead of a block (while the
/// block is still being decoded, or while the insert before it runs); it then
/// looks for the request a short while before it sleeps again. Waking a
/// sleeping core costs tens of microseconds on a virtual machine, so a block
/// that finds both sides awake crosses without that cost and without a
/// system call.
struct BlockExchange {
  static constexpr uint32_t MAX_SAMPLES = 2048;
  static constexpr size_t ERROR_BYTES = 256;
  /// Twice the events an insert's list takes in one block, so that mapped
  /// controllers beyond the notes still arrive.
  static constexpr uint32_t MAX_EVENTS = 4096;

  // Written by plugin-host.
  std::atomic<uint64_t> request{0};
  uint32_t sampleCount = 0;
  uint32_t bypass = 0;
  uint32_t playing = 0;
  double tempo = 120.0;
  double beat = 0.0;
  uint32_t eventCount = 0;
  BlockEvent events[MAX_EVENTS] = {};

  /// 1 while plugin-host sleeps until the child wakes it.
  std::atomic<uint32_t> hostAsleep{0};

  // Written by the child.
  std::atomic<uint64_t> reply{0};
  /// 1 while the child looks for requests without sleeping.
  std::atomic<uint32_t> childAwake{0};
  /// 0 when the block was processed; 1 when it failed with `error`.
  uint32_t failed = 0;
  /// The latency the child's insert works with after the block.
  uint32_t latency = 0;
  /// Bumped by the child whenever the plug-in's own editor changed a
  /// parameter, so plugin-host knows its saved state is behind.
  std::atomic<uint32_t> edits{0};
  /// 1 while the insert's editor window is shown; the user may close it.
  std::atomic<uint32_t> editorShown{0};
  char error[ERROR_BYTES] = {};

  float samples[MAX_SAMPLES] = {};
};

/// The transport of one block, as "process" gives it.
struct Transport {
  double tempo = 120.0;
  double beat = 0.0;
  bool playing = false;
  bool bypass = false;
};

/// plugin-host's side: writes `samples` (at most MAX_SAMPLES), the events
/// (at most MAX_EVENTS; the rest are dropped) and the transport, and returns
/// the number the answer must carry. Wake the child when childAsleep() says
/// so afterwards.
uint64_t postBlock(BlockExchange& exchange, const std::vector<float>& samples,
                   const std::vector<BlockEvent>& events, const Transport& transport);

/// plugin-host's side: true when the child sleeps, so a request posted before
/// this call, or a block ahead, needs a wake-up.
bool childAsleep(const BlockExchange& exchange);

/// What plugin-host reads back for its request number.
enum class Answer { None, Processed, Failed };

/// plugin-host's side: when the child answered request `number`, copies the
/// samples back into `samples` (Processed) or the error text into `error`
/// (Failed); None while the answer is not there. `error` must have room
/// reserved to stay allocation-free.
Answer takeAnswer(const BlockExchange& exchange, uint64_t number, std::vector<float>& samples,
                  std::string& error);

/// plugin-host's side, before it sleeps on the answer to `number`: says it
/// sleeps, and false (no longer saying so) when the answer came meanwhile.
/// After a sleep, sleepEnded() takes the saying back.
bool sleepForAnswer(BlockExchange& exchange, uint64_t number);
void sleepEnded(BlockExchange& exchange);

/// The child's side, woken: it looks for requests without sleeping.
void childWoke(BlockExchange& exchange);
/// The child's side, before it sleeps with `lastAnswered` answered: says it
/// sleeps, and false (awake again) when a request came meanwhile.
bool childMaySleep(BlockExchange& exchange, uint64_t lastAnswered);

/// The child's side: the request it has not answered yet, if any, and its
/// block; its events stay in the exchange (`eventCount` of them). `samples` is resized within its
/// capacity (at most MAX_SAMPLES); a request with more samples than that is not taken.
std::optional<uint64_t> takeRequest(const BlockExchange& exchange, uint64_t lastAnswered,
                                    std::vector<float>& samples, Transport& transport);

/// The child's side: answers request `number` with the processed `samples`
/// and the insert's latency, or with an error text (cut to fit) when
/// `error` is given. True when plugin-host sleeps and must be woken.
bool answerBlock(BlockExchange& exchange, uint64_t number, const std::vector<float>& samples,
                 uint32_t latency, const char* error);

}  // namespace wf::host
