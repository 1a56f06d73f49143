#include "bridge/encoder/shared_status.h"

#include <string>

#include "bridge/encoder/rendition.h"

namespace wf::bridge {

void describe_shared(SharedDestination& d, Clock::TimePoint now, nlohmann::ordered_json& o) {
  using nlohmann::ordered_json;
  PublishAttempt* a = d.attempt.get();
  std::optional<ChildExit> exit;
  if (a) {
    // A running child's exit is collected here when it has come; an ended
    // attempt's was recorded when it was reaped.
    exit = a->child ? a->child->try_wait() : a->exit;
  }
  o["bitrateKbps"] = d.health.bitrate_kbps(now);
  o["bytesReceived"] = d.bytes_total();
  o["diagnostic"] = "";
  // A recording is never dropped from: it has no queue to report.
  if (!is_recording(d.kind)) {
    o["droppedFrames"] = d.dropped_frames;
  }
  const Rendition& r = *d.rendition;
  if (r.figures) {
    o["encoder"] = ordered_json{{"droppedFrames", r.figures->dropped_frames},
                                {"duplicatedFrames", r.figures->duplicated_frames},
                                {"fps", r.figures->fps},
                                {"speed", r.figures->speed}};
  } else {
    o["encoder"] = nullptr;
  }
  o["exitCode"] = exit && exit->code ? ordered_json(*exit->code) : ordered_json(nullptr);
  if (is_recording(d.kind)) {
    o["file"] = d.file_path;
  }
  o["id"] = d.id;
  if (!is_recording(d.kind)) {
    o["lagMs"] = d.publishing() ? static_cast<uint64_t>(d.attempt->lag().count()) : 0;
  }
  o["name"] = d.name;
  o["processId"] = a ? static_cast<uint64_t>(a->pid) : 0;
  o["reconnects"] = d.schedule.reconnects();
  o["running"] = a && !a->ended && !exit.has_value();
  DestinationState state = d.failed ? DestinationState::Failed : d.health.state(now);
  if (state == DestinationState::Live && !(a && !a->ended && !exit.has_value())) {
    // Its publisher has ended and supervision has yet to see it: it is
    // about to reconnect, and delivers nothing meanwhile.
    state = DestinationState::Reconnecting;
  }
  o["state"] = std::string(to_string(state));
}

}  // namespace wf::bridge
