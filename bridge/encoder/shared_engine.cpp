#include "bridge/encoder/shared_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "bridge/core/text.h"
#include "bridge/encoder/arguments.h"
#include "bridge/encoder/destination_kind.h"
#include "bridge/encoder/ffmpeg.h"
#include "bridge/encoder/publisher.h"
#include "bridge/encoder/recordings.h"
#include "bridge/encoder/shared_status.h"
#include "bridge/encoder/status.h"

namespace wf::bridge {

namespace {

template <typename T>
void erase_value(std::vector<T>& list, const T& value) {
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

// Appends `line` to the log at `path`; best effort, as a log is.
void append_to_log(const std::string& path, const std::string& line) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.valid()) {
    const std::string text = line + "\n";
    (void)!::write(fd.get(), text.data(), text.size());
  }
}

std::shared_ptr<PublishAttempt> make_attempt(LaunchedPublisher& launched) {
  auto a = std::make_shared<PublishAttempt>();
  a->pid = launched.child->pid();
  a->child = std::move(launched.child);
  a->writer = std::move(launched.writer);
  a->progress = std::move(launched.progress);
  return a;
}

}  // namespace

SharedEngine::SharedEngine(Clock& clock, bool supervise) : clock_(clock) {
  if (supervise) {
    supervisor_ = std::thread([this] { this->supervise(); });
  }
}

SharedEngine::~SharedEngine() {
  if (supervisor_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    supervisor_.join();
  }
  std::vector<std::shared_ptr<SharedDestination>> rest;
  {
    std::lock_guard lock(mutex_);
    rest = destinations_;
  }
  if (!rest.empty()) {
    SharedStopping stopping = begin_stop(std::move(rest));
    const auto deadline = clock_.now() + STOP_GRACE;
    while (!advance_stop(stopping) && clock_.now() < deadline) {
      clock_.sleep_for(STOP_POLL);
    }
    end_stop(stopping);
  }
  // Renditions whose destinations all left through a failed feed are
  // discarded there; any left here have no destination.
  std::vector<std::shared_ptr<Rendition>> renditions;
  {
    std::lock_guard lock(mutex_);
    renditions = std::move(renditions_);
  }
  for (auto& r : renditions) {
    r->close();
  }
}

RenditionSink SharedEngine::sink_of(Rendition* r) {
  RenditionSink sink;
  sink.tags = [this, r](const std::vector<FlvTag>& tags, bool malformed) {
    fan_out(*r, tags, malformed);
  };
  sink.progress = [this, r](const EncoderProgress& report) {
    std::lock_guard lock(mutex_);
    r->figures = report;
  };
  sink.ended = [this, r] {
    std::lock_guard lock(mutex_);
    r->output_ended = true;
  };
  return sink;
}

void SharedEngine::fan_out(Rendition& r, const std::vector<FlvTag>& tags, bool malformed) {
  std::lock_guard lock(mutex_);
  for (const FlvTag& tag : tags) {
    r.head.observe(tag);
    // Each destination has a queue of its own: a slow one drops from its
    // own and holds up no other.
    for (SharedDestination* d : r.destinations) {
      hand_to(*d, tag, r.head);
    }
  }
  if (malformed) {
    r.output_malformed = true;
  }
}

Result<std::vector<EncoderProcess>> SharedEngine::start(const EncoderStartRequest& request,
                                                        ChildLauncher& launcher,
                                                        bool join_running) {
  if (request.outputs.empty()) {
    return Error("no RTMP outputs configured");
  }
  auto demuxer = input_demuxer(request.input_format);
  if (!demuxer) {
    return demuxer.error();
  }
  const std::string program = resolve_ffmpeg();
  std::vector<EncoderProcess> started;
  std::vector<std::shared_ptr<Rendition>> fresh;
  std::set<std::string> ids;

  auto attempt = [&]() -> Status {
    for (size_t i = 0; i < request.outputs.size(); ++i) {
      const EncoderOutputRequest& output = request.outputs[i];
      const std::string_view url = trim_whitespace(output.rtmp_url);
      if (!output.record_to && url.empty()) {
        continue;
      }
      auto identity = output_identity(output, i, ids);
      if (!identity) {
        return identity.error();
      }
      const std::string& id = identity->id;
      const std::string& name = identity->name;
      auto args = encoding_arguments(request, output);
      if (!args) {
        return args.error();
      }

      // A rendition of this call, or with `join_running` a running one,
      // with the same arguments serves this destination too.
      std::shared_ptr<Rendition> rendition;
      {
        std::lock_guard lock(mutex_);
        for (const auto& r : renditions_) {
          const bool usable =
              !r->retired && !r->input_failed &&
              (join_running || std::find(fresh.begin(), fresh.end(), r) != fresh.end());
          if (usable && r->args == *args) {
            rendition = r;
            break;
          }
        }
      }
      if (!rendition) {
        auto r = std::make_shared<Rendition>(std::move(*args), *demuxer);
        if (Status s = r->launch(launcher, program, name, clock_); !s) {
          return s.error();
        }
        // A child that starts on a running feed begins with the feed's init
        // segment and a fragment that a decoder can start at.
        TapStart begin = tap_.start(r->demuxer);
        for (const SharedBytes& piece : begin.now) {
          r->input->offer(piece);
        }
        if (begin.join) {
          r->join = std::move(begin.join);
          r->join_since = clock_.now();
          r->joining = true;
        }
        if (Status s = r->start_reader(sink_of(r.get())); !s) {
          r->close();
          return Error("FFmpeg stdin unavailable for " + name, s.error());
        }
        rendition = r;
        fresh.push_back(rendition);
        std::lock_guard lock(mutex_);
        renditions_.push_back(rendition);
      }

      const DestinationKind kind = output.record_to
                                       ? recording_kind(*output.record_to)
                                       : publishing_kind(url).value_or(DestinationKind::Rtmp);
      auto d =
          std::make_shared<SharedDestination>(*this, launcher, id, name, std::string(url), kind);
      d->rendition = rendition;
      UniqueFd file;
      if (output.record_to) {
        auto created = create_recording_file(*output.record_to);
        if (!created) {
          const Error* reason = created.error().cause();
          return Error("Could not create the recording " + *output.record_to + ": " +
                       (reason ? reason->message() : created.error().message()));
        }
        d->file_path = created->path;
        file = std::move(created->fd);
      }
      auto launched = launch_publisher(launcher, d->kind, d->url, name, clock_, file.get());
      if (!launched) {
        return launched.error();
      }
      d->log_path = launched->log_path;
      d->attempt = make_attempt(*launched);
      const auto now = clock_.now();
      d->schedule.started(now);
      d->health.started(now);
      {
        std::lock_guard lock(mutex_);
        destinations_.push_back(d);
        rendition->destinations.push_back(d.get());
      }
      started.push_back(EncoderProcess{id, name, nullptr, nullptr, d->log_path, d});
    }
    if (started.empty()) {
      return Error("no valid RTMP outputs configured");
    }
    return {};
  };

  if (Status s = attempt(); !s) {
    stop_encoder(started, clock_);
    // An encoding child whose first destination could not start serves
    // nobody; those that served a destination were ended by the stop above.
    std::vector<std::shared_ptr<Rendition>> orphans;
    {
      std::lock_guard lock(mutex_);
      orphans = take_unserved(fresh);
    }
    for (auto& r : orphans) {
      r->close();
    }
    prune_tap();
    return s.error();
  }
  return started;
}

std::vector<std::shared_ptr<Rendition>> SharedEngine::take_unserved(
    const std::vector<std::shared_ptr<Rendition>>& candidates) {
  std::vector<std::shared_ptr<Rendition>> out;
  for (const auto& r : candidates) {
    const bool listed = std::find(renditions_.begin(), renditions_.end(), r) != renditions_.end();
    if (listed && r->destinations.empty()) {
      erase_value(renditions_, r);
      out.push_back(r);
    }
  }
  return out;
}

std::vector<std::shared_ptr<SharedDestination>> SharedEngine::feed(const SharedChunk& chunk) {
  std::vector<std::shared_ptr<Rendition>> renditions;
  std::vector<std::shared_ptr<Rendition>> failed;
  {
    std::lock_guard lock(mutex_);
    for (const auto& r : renditions_) {
      (r->retired ? failed : renditions).push_back(r);
    }
  }
  if (renditions.empty() && failed.empty()) {
    return {};
  }
  for (const std::string& loss : tap_.observe(chunk)) {
    for (auto& r : renditions) {
      r->note(loss);
    }
  }
  for (auto& r : renditions) {
    if (r->input_failed || !r->input) {
      continue;
    }
    bool ok = true;
    if (r->join) {
      for (const SharedBytes& piece : tap_.admit(*r->join, r->demuxer, chunk)) {
        ok = ok && r->input->offer(piece);
      }
      if (r->join->joined()) {
        r->join.reset();
        r->joining = false;
      }
    } else {
      ok = r->input->offer(chunk);
    }
    if (!ok) {
      r->input_failed = true;
      failed.push_back(r);
    }
  }
  std::vector<std::shared_ptr<SharedDestination>> out;
  std::lock_guard lock(mutex_);
  for (auto& d : destinations_) {
    if (std::find(failed.begin(), failed.end(), d->rendition) != failed.end()) {
      out.push_back(d);
    }
  }
  return out;
}

void SharedEngine::unregister(SharedDestination& d) {
  d.stopped = true;
  destinations_.erase(std::remove_if(destinations_.begin(), destinations_.end(),
                                     [&](const auto& p) { return p.get() == &d; }),
                      destinations_.end());
  erase_value(d.rendition->destinations, &d);
}

void SharedEngine::discard(const std::vector<std::shared_ptr<SharedDestination>>& destinations) {
  std::vector<EndedAttempt> attempts;
  std::vector<std::shared_ptr<Rendition>> renditions;
  {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Rendition>> touched;
    for (const auto& d : destinations) {
      unregister(*d);
      attempts.push_back(take_attempt(*d));
      touched.push_back(d->rendition);
    }
    renditions = take_unserved(touched);
  }
  for (EndedAttempt& a : attempts) {
    reap(a);
  }
  for (auto& r : renditions) {
    r->close();
  }
  prune_tap();
}

void SharedEngine::prune_tap() {
  std::set<std::string> used;
  std::lock_guard lock(mutex_);
  for (const auto& r : renditions_) {
    used.insert(r->demuxer);
  }
  tap_.keep_only(used);
}

void SharedEngine::reap(EndedAttempt& ended) {
  if (!ended.attempt) {
    return;
  }
  // A publisher dropped by its writer may still run.
  kill_and_reap(ended.child);
  ended.writer.reset();
  const std::optional<ChildExit> exit =
      ended.child ? ended.child->try_wait() : std::optional<ChildExit>();
  std::lock_guard lock(mutex_);
  ended.attempt->exit = exit;
}

void SharedEngine::tick(TimePoint now) {
  // The publishers' progress reports are read with the lock released; only
  // the supervisor reads them.
  std::vector<std::shared_ptr<PublishAttempt>> watched;
  {
    std::lock_guard lock(mutex_);
    for (const auto& d : destinations_) {
      if (d->publishing() && d->attempt->progress.valid()) {
        watched.push_back(d->attempt);
      }
    }
  }
  std::vector<std::optional<EncoderProgress>> latest(watched.size());
  std::vector<EncoderProgress> reports;
  char buffer[4096];
  for (size_t i = 0; i < watched.size(); ++i) {
    PublishAttempt& a = *watched[i];
    reports.clear();
    ssize_t n;
    while ((n = ::read(a.progress.get(), buffer, sizeof buffer)) > 0) {
      a.parser.push(std::string_view(buffer, static_cast<size_t>(n)), reports);
    }
    if (!reports.empty()) {
      latest[i] = reports.back();
    }
  }
  SupervisionPlan plan;
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < watched.size(); ++i) {
      PublishAttempt& a = *watched[i];
      if (latest[i] && !a.ended) {
        if (latest[i]->out_time_us) {
          a.sent_us = latest[i]->out_time_us;
        }
        a.delivered = latest[i]->total_size.value_or(a.delivered);
      }
    }
    // A recorder reports no progress (its standard output is the file): what
    // went into its pipe is what reaches the disk.
    for (const auto& d : destinations_) {
      if (is_recording(d->kind) && d->publishing() && d->attempt->writer) {
        d->attempt->delivered = d->attempt->writer->bytes_received();
      }
    }
    // The writers drained since the last tag: the queues move on, or drop
    // what their lag calls for.
    for (const auto& d : destinations_) {
      pump(*d);
    }
    plan = plan_supervision(destinations_, now);
  }
  carry_out(std::move(plan), now);
}

void SharedEngine::carry_out(SupervisionPlan plan, TimePoint now) {
  for (EndedAttempt& a : plan.reap) {
    reap(a);
  }
  for (const auto& [path, line] : plan.notes) {
    append_to_log(path, line);
  }
  for (const auto& d : plan.launch) {
    launch_restart(d, now);
  }
}

void SharedEngine::launch_restart(const std::shared_ptr<SharedDestination>& d, TimePoint now) {
  // Only publishers restart: a recording that stopped stays stopped.
  auto launched = launch_publisher(d->launcher, d->kind, d->url, d->name, clock_);
  EndedAttempt unwanted;
  {
    std::lock_guard lock(mutex_);
    d->launching = false;
    if (!launched) {
      if (!d->stopped) {
        attempt_ended(*d, now);
        retire_if_unserved(*d->rendition);
      }
      return;
    }
    d->log_path = launched->log_path;
    d->attempt = make_attempt(*launched);
    if (d->stopped) {
      // Stopped while it was being launched: it never publishes.
      unwanted = take_attempt(*d);
    }
  }
  reap(unwanted);
}

bool SharedEngine::failed(const SharedDestination& destination) {
  std::lock_guard lock(mutex_);
  return destination.failed;
}

void SharedEngine::describe(SharedDestination& d, nlohmann::ordered_json& o) {
  std::string log_path;
  bool recording_stopped;
  {
    std::lock_guard lock(mutex_);
    describe_shared(d, clock_.now(), o);
    log_path = d.log_path;
    recording_stopped = d.recording_stopped;
  }
  // Read once the lock is released: reading the log must not hold up the
  // readers. An SRT URL carries its passphrase and stream ID.
  auto read = encoder_diagnostic_tail(log_path, /*hide_srt=*/true);
  std::string tail = read ? *read : std::string();
  if (recording_stopped) {
    // A recorder that exited by itself failed to write and logged why; one
    // the bridge had to kill had stopped taking the stream.
    const std::string why =
        o["exitCode"].is_null() ? std::string(RECORDING_STALLED) : recording_failure_text(tail);
    tail += (tail.empty() ? "" : "\n") + why;
  }
  o["diagnostic"] = tail;
}

void SharedEngine::supervise() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    lock.unlock();
    tick(clock_.now());
    lock.lock();
    wake_.wait_for(lock, SUPERVISE_PERIOD, [this] { return quit_; });
  }
}

SharedStopping SharedEngine::begin_stop(
    std::vector<std::shared_ptr<SharedDestination>> destinations) {
  SharedStopping s;
  s.destinations = std::move(destinations);
  std::lock_guard lock(mutex_);
  for (const auto& d : s.destinations) {
    d->stopped = true;
    erase_value(destinations_, d);
  }
  // An encoding child whose every destination stops ends too; the others
  // go on serving the destinations that stay.
  for (const auto& d : s.destinations) {
    const auto& r = d->rendition;
    const bool served = std::any_of(r->destinations.begin(), r->destinations.end(),
                                    [](SharedDestination* other) { return !other->stopped; });
    if (!served && std::find(s.renditions.begin(), s.renditions.end(), r) == s.renditions.end()) {
      s.renditions.push_back(r);
      erase_value(renditions_, r);
    }
  }
  for (const auto& d : s.destinations) {
    const bool ending =
        std::find(s.renditions.begin(), s.renditions.end(), d->rendition) != s.renditions.end();
    if (!ending) {
      // Its rendition goes on: nothing more comes for it, so its input
      // closes now.
      erase_value(d->rendition->destinations, d.get());
      if (d->publishing()) {
        d->attempt->writer->close_queue();
      }
    }
  }
  for (const auto& r : s.renditions) {
    r->close_input();
  }
  return s;
}

bool SharedEngine::advance_stop(SharedStopping& s) {
  // The encoding children first: their input drains and closes, they
  // flush, end, and their readers hand the last tags to the publishers.
  bool encoding = false;
  for (const auto& r : s.renditions) {
    if (r->input && r->input->settled()) {
      r->input.reset();
    }
    bool output_ended;
    {
      std::lock_guard lock(mutex_);
      output_ended = r->output_ended;
    }
    if (r->input || !output_ended || (r->child && !r->child->try_wait())) {
      encoding = true;
    }
  }
  if (encoding) {
    return false;
  }
  if (!s.publishers_closing) {
    // Then the publishers, now that nothing more is fanned out to them.
    s.publishers_closing = true;
    std::lock_guard lock(mutex_);
    for (const auto& d : s.destinations) {
      erase_value(d->rendition->destinations, d.get());
      if (d->publishing()) {
        d->attempt->writer->close_queue();
      }
      if (EndedAttempt a = take_attempt(*d); a.attempt) {
        s.publishers.push_back(std::move(a));
      }
    }
  }
  bool running = false;
  for (EndedAttempt& a : s.publishers) {
    if (a.writer && a.writer->settled()) {
      a.writer.reset();
    }
    if (a.writer || (a.child && !a.child->try_wait())) {
      running = true;
    }
  }
  return !running;
}

void SharedEngine::end_stop(SharedStopping& s) {
  for (const auto& r : s.renditions) {
    r->close();
  }
  if (!s.publishers_closing) {
    s.publishers_closing = true;
    std::lock_guard lock(mutex_);
    for (const auto& d : s.destinations) {
      erase_value(d->rendition->destinations, d.get());
      if (EndedAttempt a = take_attempt(*d); a.attempt) {
        s.publishers.push_back(std::move(a));
      }
    }
  }
  for (EndedAttempt& a : s.publishers) {
    a.writer.reset();
    if (a.child && !a.child->try_wait()) {
      kill_and_reap(a.child);
    }
    const std::optional<ChildExit> exit =
        a.child ? a.child->try_wait() : std::optional<ChildExit>();
    std::lock_guard lock(mutex_);
    a.attempt->exit = exit;
  }
  s.publishers.clear();
  prune_tap();
}

}  // namespace wf::bridge
