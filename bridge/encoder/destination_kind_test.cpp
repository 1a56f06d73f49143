#include "bridge/encoder/destination_kind.h"

#include <gtest/gtest.h>

#include <string>

namespace wf::bridge {
namespace {

TEST(RecordingName, Rule) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"show.mkv", true},
      {"show.mp4", true},
      {"Show 2026-12-13_evening.v2.mkv", true},
      {"a.mp4", true},
      {std::string(116, 'a') + ".mkv", true},   // 120 bytes
      {std::string(117, 'a') + ".mkv", false},  // 121 bytes
      {"", false},
      {".mkv", false},
      {".hidden.mkv", false},
      {"show.MKV", false},
      {"show.mov", false},
      {"show.mkv ", false},
      {"show", false},
      {"../show.mkv", false},
      {"dir/show.mkv", false},
      {"dir\\show.mkv", false},
      {"show\n.mkv", false},
      {"sh\xC3\xB6w.mkv", false},
      {"show:1.mkv", false},
      {"show*.mp4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.valid, valid_recording_name(c.name)) << '"' << c.name << '"';
  }
}

TEST(SharedUrl, SchemeRule) {
  const struct {
    const char* url;
    std::optional<DestinationKind> kind;
  } cases[] = {
      {"rtmp://a.example/live/KEY", DestinationKind::Rtmp},
      {"rtmps://a.example/live/KEY", DestinationKind::Rtmp},
      {"srt://a.example:9000?streamid=x&passphrase=y", DestinationKind::Srt},
      {"srt://127.0.0.1:9000?mode=listener", DestinationKind::Srt},
      {"file:/tmp/out.flv", std::nullopt},
      {"/tmp/out.flv", std::nullopt},
      {"out.flv", std::nullopt},
      {"http://127.0.0.1:8080/x", std::nullopt},
      {"udp://127.0.0.1:9000", std::nullopt},
      {"tcp://127.0.0.1:9000", std::nullopt},
      {"pipe:1", std::nullopt},
      {"rtmp:/a", std::nullopt},
      {"rtmpt://a/b", std::nullopt},
      {"srt:/a", std::nullopt},
      {"xsrt://a", std::nullopt},
      {"RTMP://a/b", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.kind, publishing_kind(c.url)) << c.url;
  }
}

TEST(SharedOutput, EitherARecordingOrAUrl) {
  using Opt = std::optional<std::string>;
  const struct {
    Opt url;
    Opt record;
    bool valid;
  } cases[] = {
      {"rtmp://a/b", std::nullopt, true},
      {"  srt://a:1  ", std::nullopt, true},
      {"   ", std::nullopt, true},  // blank: skipped as in the default mode
      {std::nullopt, "show.mkv", true},
      {std::nullopt, "show.mp4", true},
      {"rtmp://a/b", "show.mkv", false},
      {"", "show.mkv", false},
      {std::nullopt, std::nullopt, false},
      {std::nullopt, "show.avi", false},
      {std::nullopt, "../x.mkv", false},
      {"file:///etc/passwd", std::nullopt, false},
      {"/home/user/x.flv", std::nullopt, false},
      {"tcp://127.0.0.1:22", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.valid, check_shared_output(c.url, c.record).ok())
        << c.url.value_or("(none)") << " / " << c.record.value_or("(none)");
  }
}

TEST(DestinationArguments, TheMuxerFollowsTheKind) {
  using V = std::vector<std::string>;
  const V copy = {"-hide_banner", "-loglevel", "info", "-f", "flv", "-i", "pipe:0", "-c", "copy"};
  auto with = [&](V tail) {
    V all = copy;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // Publishers report what they sent on standard output; a recorder's
  // standard output is its file.
  const V reporting = {"-hide_banner",  "-loglevel", "info", "-progress", "pipe:1",
                       "-stats_period", "0.1",       "-f",   "flv",       "-i",
                       "pipe:0",        "-c",        "copy"};
  auto reported = [&](V tail) {
    V all = reporting;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  EXPECT_EQ(
      reported({"-rw_timeout", "5000000", "-send_buffer_size", "65536", "-f", "flv", "rtmp://a/b"}),
      destination_arguments(DestinationKind::Rtmp, " rtmp://a/b "));
  EXPECT_EQ(reported({"-rw_timeout", "5000000", "-f", "mpegts", "srt://a:1?passphrase=p"}),
            destination_arguments(DestinationKind::Srt, "srt://a:1?passphrase=p"));
  EXPECT_EQ(with({"-flush_packets", "1", "-cluster_time_limit", "250", "-f", "matroska", "-y",
                  "file:/proc/self/fd/1"}),
            destination_arguments(DestinationKind::Matroska, "/proc/self/fd/1"));
  EXPECT_EQ(with({"-flush_packets", "1", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                  "-frag_duration", "500000", "-f", "mp4", "-y", "file:/proc/self/fd/1"}),
            destination_arguments(DestinationKind::Mp4, "/proc/self/fd/1"));
  EXPECT_EQ(DestinationKind::Mp4, recording_kind("a.mp4"));
  EXPECT_EQ(DestinationKind::Matroska, recording_kind("a.mkv"));
}

TEST(RecordingFailure, QuotesTheSystemsReason) {
  EXPECT_EQ("Recording stopped: No space left on device",
            recording_failure_text("[matroska @ 0x1] Error writing: No space left on device\n"
                                   "Conversion failed!"));
  EXPECT_EQ("Recording stopped: Input/output error",
            recording_failure_text("av_interleaved_write_frame(): Input/output error"));
  EXPECT_EQ("Recording stopped: The recorder ended unexpectedly.",
            recording_failure_text("Conversion failed!"));
  EXPECT_EQ("Recording stopped: The recorder ended unexpectedly.", recording_failure_text(""));
}

}  // namespace
}  // namespace wf::bridge
