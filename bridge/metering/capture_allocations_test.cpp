// The capture callback runs on the audio library's thread: once a stream
// plays, it must not allocate, with or without the loudness measurement.
// The sanitizers' allocator reports every allocation of the process (the
// C library's and libebur128's included) to the hook installed here, so
// this program is built only with a sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>

#include "bridge/devices/device_layer_fake.h"
#include "bridge/http/request.h"
#include "bridge/metering/metering.h"

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));

namespace wf::bridge {
namespace {

std::atomic<long> allocations{0};

void count_allocation(const volatile void*, size_t) {
  allocations.fetch_add(1, std::memory_order_relaxed);
}
void ignore_free(const volatile void*) {}

TEST(CaptureAllocations, APlayingStreamAllocatesNothingPerBuffer) {
  ASSERT_NE(0, __sanitizer_install_malloc_and_free_hooks(count_allocation, ignore_free));
  // 10 s of a stereo sine that changes its level every second, in the
  // 1024-frame buffers of a typical sound server.
  std::vector<std::vector<float>> buffers;
  for (size_t n = 0; n < 10 * 48000; n += 1024) {
    std::vector<float> b;
    for (size_t f = n; f < n + 1024; ++f) {
      const double x = std::sin(2 * std::numbers::pi * 1000.0 * f / 48000.0) * 0.1 *
                       static_cast<double>(1 + f / 48000);
      b.push_back(static_cast<float>(x));
      b.push_back(static_cast<float>(x / 2));
    }
    buffers.push_back(std::move(b));
  }
  for (const char* body : {R"({"loudness":true})", R"({"loudness":false})"}) {
    FakeDeviceLayer layer;
    layer.default_input = layer.add("Mic", {fixed_range(2, 48000, SampleFormat::F32)});
    StreamSlot slot;
    RouteContext context{std::make_shared<SharedState>(), &slot, nullptr, &layer};
    ASSERT_TRUE(
        handle_start(std::make_unique<MemoryRequest>("POST", "/start", body), context).ok());
    auto stream = layer.default_input->last_stream();
    // The first buffer sizes the level scratch to the channel count.
    ASSERT_TRUE(stream->deliver(std::span<const float>(buffers[0])));
    const long before = allocations.load();
    for (size_t i = 1; i < buffers.size(); ++i) {
      ASSERT_TRUE(stream->deliver(std::span<const float>(buffers[i])));
    }
    EXPECT_EQ(before, allocations.load()) << body;
    EXPECT_TRUE(context.state->snapshot()->loudness.has_value() ||
                std::string(body).find("false") != std::string::npos);
  }
}

}  // namespace
}  // namespace wf::bridge
