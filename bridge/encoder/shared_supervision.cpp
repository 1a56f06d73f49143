#include "bridge/encoder/shared_supervision.h"

#include <algorithm>

#include "bridge/encoder/rendition.h"

namespace wf::bridge {

void attempt_ended(SharedDestination& d, Clock::TimePoint now) {
  if (is_recording(d.kind)) {
    // A recording never starts over: a second file, or the first one
    // rewritten, would be worse than the one that stopped.
    d.recording_stopped = true;
    d.failed = true;
    d.health.failed();
  } else if (d.schedule.ended(now)) {
    d.health.waiting();
  } else {
    d.failed = true;
    d.health.failed();
  }
}

EndedAttempt take_attempt(SharedDestination& d) {
  EndedAttempt out;
  if (!d.attempt || d.attempt->ended) {
    return out;
  }
  PublishAttempt& a = *d.attempt;
  if (a.writer) {
    d.bytes_done += a.writer->bytes_received();
  }
  a.ended = true;
  out.attempt = d.attempt;
  out.child = std::move(a.child);
  out.writer = std::move(a.writer);
  return out;
}

void fail_destination(SharedDestination& d, SupervisionPlan& plan) {
  d.failed = true;
  d.health.failed();
  if (EndedAttempt ended = take_attempt(d); ended.attempt) {
    plan.reap.push_back(std::move(ended));
  }
}

SupervisionPlan plan_supervision(
    const std::vector<std::shared_ptr<SharedDestination>>& destinations, Clock::TimePoint now) {
  SupervisionPlan plan;
  for (const auto& dp : destinations) {
    SharedDestination& d = *dp;
    if (d.failed || d.launching) {
      continue;
    }
    Rendition& r = *d.rendition;
    if (r.output_ended || r.output_malformed || r.input_failed || r.retired ||
        (r.child && r.child->try_wait())) {
      fail_destination(d, plan);
      continue;
    }
    if (r.joining && now - r.join_since >= JOIN_DEADLINE) {
      fail_destination(d, plan);
      plan.notes.emplace_back(d.log_path, JOIN_TIMED_OUT);
      continue;
    }
    if (d.publishing()) {
      PublishAttempt& a = *d.attempt;
      if (a.dropped || a.child->try_wait()) {
        plan.reap.push_back(take_attempt(d));
        attempt_ended(d, now);
        continue;
      }
      const uint64_t total = d.bytes_total();
      d.health.sample(total, now);
      if (total > d.last_sampled) {
        d.schedule.publishing(now);
        d.last_sampled = total;
      }
    } else if (auto due = d.schedule.due(); due && now >= *due) {
      d.schedule.started(now);
      d.health.started(now);
      d.launching = true;
      plan.launch.push_back(dp);
    }
  }
  // An encoding child that serves nobody any more is retired: the feed
  // then counts it as gone, and it stops with its destinations.
  for (const auto& dp : destinations) {
    Rendition& r = *dp->rendition;
    if (!r.retired && !r.destinations.empty() &&
        std::all_of(r.destinations.begin(), r.destinations.end(),
                    [](const SharedDestination* d) { return d->failed; })) {
      r.retired = true;
      r.close_input();
    }
  }
  return plan;
}

}  // namespace wf::bridge
