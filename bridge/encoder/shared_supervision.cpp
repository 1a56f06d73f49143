#include "bridge/encoder/shared_supervision.h"

#include <algorithm>

#include "bridge/encoder/feed_backlog.h"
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

std::chrono::milliseconds PublishAttempt::lag() const {
  if (!first_ms) {
    return std::chrono::milliseconds{0};
  }
  const auto sent =
      static_cast<int64_t>(*first_ms) + static_cast<int64_t>(sent_us.value_or(0) / 1000);
  return std::chrono::milliseconds{std::max<int64_t>(0, static_cast<int64_t>(newest_ms) - sent)};
}

namespace {

bool is_frame(const FlvTag& tag) {
  return tag.kind == FlvTagKind::VideoKeyframe || tag.kind == FlvTagKind::VideoFrame ||
         tag.kind == FlvTagKind::AudioFrame;
}

}  // namespace

void hand_to(SharedDestination& d, const FlvTag& tag, const FlvHead& head) {
  if (!d.publishing() || d.attempt->dropped) {
    return;
  }
  PublishAttempt& a = *d.attempt;
  const bool joined = a.join.joined();
  if (a.join.admit(tag, head).empty()) {
    return;
  }
  std::vector<FlvTag> units;
  if (!joined) {
    units = head.tags();
  }
  units.push_back(tag);
  for (const FlvTag& unit : units) {
    if (is_frame(unit)) {
      a.first_ms = a.first_ms.value_or(unit.timestamp_ms);
      a.newest_ms = std::max(a.newest_ms, unit.timestamp_ms);
    }
    if (!a.policy.admit(unit)) {
      ++d.dropped_frames;
      continue;
    }
    a.queued_bytes += unit.bytes->size();
    a.queue.push_back(unit);
  }
  pump(d);
}

void pump(SharedDestination& d) {
  if (!d.publishing() || d.attempt->dropped) {
    return;
  }
  PublishAttempt& a = *d.attempt;
  // Before its first report a publisher is still connecting, and until it
  // settles it is still probing: nothing says yet how far behind it is.
  if (a.sent_us && !a.settled && a.first_ms) {
    a.settled = a.lag() <= DROP_DISPOSABLE_LAG ||
                a.newest_ms - *a.first_ms >= static_cast<uint32_t>(PUBLISH_SETTLE.count());
  }
  if (a.settled) {
    const uint64_t dropped = a.policy.apply(a.queue, a.lag());
    if (dropped > 0) {
      d.dropped_frames += dropped;
      a.queued_bytes = 0;
      for (const FlvTag& t : a.queue) {
        a.queued_bytes += t.bytes->size();
      }
    }
  }
  // A child that has taken nothing for a while is not offered more, so its
  // writer's stall rule is asked here.
  if (a.writer->stalled()) {
    a.dropped = true;
    return;
  }
  while (!a.queue.empty() && a.writer->pending() < PUMP_BYTES) {
    const FlvTag& next = a.queue.front();
    if (!a.writer->offer(next.bytes)) {
      a.dropped = true;
      return;
    }
    a.queued_bytes -= next.bytes->size();
    a.queue.pop_front();
  }
  // A recording is never dropped for lag: only its writer's stall rule ends
  // it.
  if (a.queued_bytes > BACKLOG_LIMIT && !is_recording(d.kind)) {
    a.dropped = true;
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
  d.delivered_done += a.delivered;
  a.queue.clear();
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

void retire_if_unserved(Rendition& r) {
  if (!r.retired && !r.destinations.empty() &&
      std::all_of(r.destinations.begin(), r.destinations.end(),
                  [](const SharedDestination* d) { return d->failed; })) {
    r.retired = true;
    r.close_input();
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
        // A publisher's last report often comes with its end, when its
        // server is already gone. Those bytes are its own: taken into the
        // figures now, they never read as the next publisher's delivery.
        d.last_sampled = d.delivered_total();
        d.health.sample(d.last_sampled, now);
        attempt_ended(d, now);
        continue;
      }
      // Only what was written toward the server counts as delivered.
      const uint64_t total = d.delivered_total();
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
  for (const auto& dp : destinations) {
    retire_if_unserved(*dp->rendition);
  }
  return plan;
}

}  // namespace wf::bridge
