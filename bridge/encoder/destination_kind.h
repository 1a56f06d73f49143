#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/http/error.h"

namespace wf::bridge {

/// What a destination of shared mode does with the rendition's encoded
/// stream: publish FLV over RTMP(S), publish MPEG-TS over SRT, or record it
/// to a local Matroska or MP4 file.
enum class DestinationKind { Rtmp, Srt, Matroska, Mp4 };

/// True for the kinds that write a local file.
inline bool is_recording(DestinationKind kind) {
  return kind == DestinationKind::Matroska || kind == DestinationKind::Mp4;
}

/// Recording name rule: 1 to 120 bytes of ASCII letters, digits, space, '.',
/// '-' and '_', not starting with '.', ending in ".mkv" or ".mp4". A name is
/// never a path.
bool valid_recording_name(std::string_view name);

/// The kind a shared destination's trimmed URL publishes as: "rtmp://" and
/// "rtmps://" give Rtmp, "srt://" gives Srt; any other scheme, or none,
/// gives nothing. Schemes are matched as written, in lower case.
std::optional<DestinationKind> publishing_kind(std::string_view url);

/// The kind of a recording named `name` (which satisfies the name rule).
DestinationKind recording_kind(std::string_view name);

/// The rules a destination of a shared launch must meet beyond the payload's
/// types: exactly one of "recordTo" and "rtmpUrl", a recording name that
/// satisfies the name rule, and a URL whose scheme shared mode publishes to.
/// A blank "rtmpUrl" passes: the destination is skipped, as in the default
/// mode. Fails with a short reason; the endpoint answers with its own text.
Status check_shared_output(const std::optional<std::string>& rtmp_url,
                           const std::optional<std::string>& record_to);

/// The arguments (without the program name) of the child that takes a
/// rendition's FLV on its standard input and, without coding, publishes it
/// as `kind` to `target`: the trimmed URL for Rtmp and Srt, and for a
/// recording the path under which the child reaches the file the bridge
/// created for it. Matroska is written cluster by cluster and MP4 as
/// fragments of at most half a second, each flushed as it ends, so that a
/// recording cut short by a crash plays up to its last fragment.
std::vector<std::string> destination_arguments(DestinationKind kind, std::string_view target);

/// The diagnostic text of a recording that stopped on its own. The log's
/// tail names the system's reason when the write failed; a known one is
/// quoted ("Recording stopped: No space left on device").
std::string recording_failure_text(std::string_view log_tail);

/// The diagnostic text of a recording whose disk took nothing for 5 s.
inline constexpr const char* RECORDING_STALLED =
    "Recording stopped: The disk took no data for 5 seconds.";

}  // namespace wf::bridge
