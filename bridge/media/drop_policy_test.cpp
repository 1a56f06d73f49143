#include "bridge/media/drop_policy.h"

#include <gtest/gtest.h>

#include <memory>

namespace wf::bridge {
namespace {

using namespace std::chrono_literals;

std::string be(uint32_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return out;
}

FlvTag make(FlvTagKind kind, uint8_t type, const std::string& body) {
  std::string bytes =
      std::string(1, static_cast<char>(type)) + be(body.size(), 3) + std::string(7, '\0') + body;
  bytes += be(bytes.size(), 4);
  return FlvTag{kind, 0, std::make_shared<const std::string>(std::move(bytes))};
}

// AVC frames with one NAL unit whose nal_ref_idc says whether others refer
// to it: I (key), P (referenced), B (not referenced).
FlvTag avc(FlvTagKind kind, uint8_t frame_type, uint8_t nal_header) {
  const std::string nal = std::string(1, static_cast<char>(nal_header)) + "data";
  return make(kind, 9,
              std::string(1, static_cast<char>(frame_type << 4 | 7)) + "\x01" + be(0, 3) +
                  be(nal.size(), 4) + nal);
}
const FlvTag I = avc(FlvTagKind::VideoKeyframe, 1, 0x65);
const FlvTag P = avc(FlvTagKind::VideoFrame, 2, 0x41);
const FlvTag B = avc(FlvTagKind::VideoFrame, 2, 0x01);
// A disposable inter frame as FLV marks it.
const FlvTag D = make(FlvTagKind::VideoFrame, 9,
                      "\x32"
                      "frame");
const FlvTag A = make(FlvTagKind::AudioFrame, 8, "\xAF\x01sound");
const FlvTag VS = make(FlvTagKind::VideoSequenceHeader, 9, std::string("\x17\x00\x00\x00\x00", 5));
const FlvTag AS = make(FlvTagKind::AudioSequenceHeader, 8, std::string("\xAF\x00\x12\x10", 4));

// The queue as letters, so that a case reads as the stream does.
const std::pair<const FlvTag*, char> LETTERS[] = {{&I, 'I'}, {&P, 'P'},  {&B, 'B'}, {&D, 'D'},
                                                  {&A, 'A'}, {&VS, 'v'}, {&AS, 'a'}};

std::string letters(const std::deque<FlvTag>& queue) {
  std::string out;
  for (const FlvTag& t : queue) {
    for (const auto& [tag, c] : LETTERS) {
      out += t.bytes == tag->bytes ? std::string(1, c) : "";
    }
  }
  return out;
}

std::deque<FlvTag> queue_of(const std::string& text) {
  std::deque<FlvTag> q;
  for (char c : text) {
    for (const auto& [tag, letter] : LETTERS) {
      if (c == letter) {
        q.push_back(*tag);
      }
    }
  }
  return q;
}

TEST(DropPolicy, TellsDisposableFramesApart) {
  EXPECT_TRUE(flv_disposable(B));
  EXPECT_TRUE(flv_disposable(D));
  EXPECT_FALSE(flv_disposable(P));
  EXPECT_FALSE(flv_disposable(I));
  EXPECT_FALSE(flv_disposable(A));
}

TEST(DropPolicy, DropsByPriorityAsTheQueueGrows) {
  struct Case {
    std::chrono::milliseconds lag;
    std::string queue;
    std::string kept;
  };
  const Case cases[] = {
      // Short queues lose nothing.
      {0ms, "vaIAPBAPBDA", "vaIAPBAPBDA"},
      {700ms, "vaIAPBAPBDA", "vaIAPBAPBDA"},
      // Past 700 ms only frames nobody refers to.
      {701ms, "vaIAPBAPBDA", "vaIAPAPA"},
      {900ms, "PBDAPA", "PAPA"},
      // Past 900 ms every frame up to the next keyframe; never audio,
      // sequence headers or keyframes.
      {901ms, "vaIAPBAPBDA", "vaIAAA"},
      {5000ms, "PBAIPAvaIPB", "AIAvaI"},
  };
  for (const Case& c : cases) {
    DropPolicy policy;
    std::deque<FlvTag> q = queue_of(c.queue);
    const uint64_t dropped = policy.apply(q, c.lag);
    EXPECT_EQ(c.kept, letters(q)) << c.lag.count() << " " << c.queue;
    EXPECT_EQ(c.queue.size() - c.kept.size(), dropped) << c.lag.count() << " " << c.queue;
  }
}

TEST(DropPolicy, WhatFollowsADroppedReferenceWaitsForTheNextKeyframe) {
  DropPolicy policy;
  std::deque<FlvTag> q = queue_of("IPPA");
  EXPECT_EQ(2u, policy.apply(q, 1000ms));
  EXPECT_EQ("IA", letters(q));
  // The queue is short again, but the frames that come next refer to the
  // ones left out: they go too, audio does not, and a keyframe ends it.
  EXPECT_FALSE(policy.admit(P));
  EXPECT_FALSE(policy.admit(B));
  EXPECT_TRUE(policy.admit(A));
  EXPECT_TRUE(policy.admit(I));
  EXPECT_TRUE(policy.admit(P));
  // Dropping only disposable frames leaves the references whole.
  std::deque<FlvTag> light = queue_of("PBP");
  EXPECT_EQ(1u, policy.apply(light, 800ms));
  EXPECT_TRUE(policy.admit(P));
}

}  // namespace
}  // namespace wf::bridge
