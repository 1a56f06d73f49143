#include "bridge/encoder/destination_kind.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bridge/core/text.h"
#include "bridge/encoder/arguments.h"

namespace wf::bridge {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Copies the rendition's FLV from standard input without coding.
std::vector<std::string> copying_from_stdin() {
  return {"-hide_banner", "-loglevel", "info", "-f", "flv", "-i", "pipe:0", "-c", "copy"};
}

}  // namespace

bool valid_recording_name(std::string_view name) {
  if (name.empty() || name.size() > 120 || name.front() == '.') {
    return false;
  }
  const bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '.' || c == '-' || c == '_';
  });
  return allowed && (ends_with(name, ".mkv") || ends_with(name, ".mp4"));
}

std::optional<DestinationKind> publishing_kind(std::string_view url) {
  if (starts_with(url, "rtmp://") || starts_with(url, "rtmps://")) {
    return DestinationKind::Rtmp;
  }
  if (starts_with(url, "srt://")) {
    return DestinationKind::Srt;
  }
  return std::nullopt;
}

DestinationKind recording_kind(std::string_view name) {
  return ends_with(name, ".mp4") ? DestinationKind::Mp4 : DestinationKind::Matroska;
}

Status check_shared_output(const std::optional<std::string>& rtmp_url,
                           const std::optional<std::string>& record_to) {
  if (record_to && rtmp_url) {
    return Error("a destination takes \"recordTo\" or \"rtmpUrl\", not both");
  }
  if (record_to) {
    if (!valid_recording_name(*record_to)) {
      return Error("invalid recording name");
    }
    return {};
  }
  if (!rtmp_url) {
    return Error("a destination needs \"recordTo\" or \"rtmpUrl\"");
  }
  const std::string_view url = trim_whitespace(*rtmp_url);
  if (!url.empty() && !publishing_kind(url)) {
    return Error("shared destinations publish to rtmp://, rtmps:// or srt:// only");
  }
  return {};
}

std::vector<std::string> destination_arguments(DestinationKind kind, std::string_view target) {
  std::vector<std::string> args;
  switch (kind) {
    case DestinationKind::Rtmp:
      return publishing_arguments(target);
    case DestinationKind::Srt:
      // The packets go out as they come; the socket's own timeout ends a
      // publisher whose receiver stopped taking them, as for RTMP. Its
      // progress reports on standard output say what it sent, as an RTMP
      // publisher's do.
      args = {"-hide_banner", "-loglevel", "info", "-progress", "pipe:1", "-stats_period", "0.1",
              "-f",           "flv",       "-i",   "pipe:0",    "-c",     "copy"};
      args.insert(args.end(),
                  {"-rw_timeout", "5000000", "-f", "mpegts", std::string(trim_whitespace(target))});
      return args;
    case DestinationKind::Matroska:
      args = copying_from_stdin();
      args.insert(args.end(), {"-flush_packets", "1", "-cluster_time_limit", "250", "-f",
                               "matroska", "-y", "file:" + std::string(target)});
      return args;
    case DestinationKind::Mp4:
      args = copying_from_stdin();
      args.insert(args.end(), {"-flush_packets", "1", "-movflags",
                               "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration",
                               "500000", "-f", "mp4", "-y", "file:" + std::string(target)});
      return args;
  }
  return args;
}

std::string recording_failure_text(std::string_view log_tail) {
  // The reasons a write to a local file fails with, as the recorder logs
  // them.
  static const int REASONS[] = {ENOSPC, EDQUOT, EFBIG, EROFS, EIO};
  for (int reason : REASONS) {
    const char* text = std::strerror(reason);
    if (log_tail.find(text) != std::string_view::npos) {
      return std::string("Recording stopped: ") + text;
    }
  }
  return "Recording stopped: The recorder ended unexpectedly.";
}

}  // namespace wf::bridge
