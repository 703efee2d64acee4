#include "KelvarinHostKit/PeerRequestQueue.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>

namespace kelvarin {

namespace {

constexpr int maxNiceness = 19;
constexpr const char* threadName = "kv.host.asks";

}  // namespace

class PeerRequestQueue::Runner final : public BoundedWorker<Job>::Handler {
 public:
  void perform(Job& job) override {
    if (!lowered_) {
      // Only this thread: the rest of the process keeps its priority. Raising the niceness needs no
      // privilege; should it fail, the requests still run, only not behind the stream.
      const auto thread = static_cast<id_t>(::gettid());
      errno = 0;
      const int current = ::getpriority(PRIO_PROCESS, thread);
      if (errno == 0) ::setpriority(PRIO_PROCESS, thread, std::min(current + niceness, maxNiceness));
      lowered_ = true;
    }
    // As on any of the host's queues, a request whose work throws ends alone, not the thread.
    try {
      job.work();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s: uncaught exception in a viewer's request: %s\n", threadName, error.what());
    } catch (...) {
      std::fprintf(stderr, "%s: uncaught exception in a viewer's request\n", threadName);
    }
  }

 private:
  bool lowered_ = false;
};

PeerRequestQueue::Limit PeerRequestQueue::limitOf(Kind kind) {
  switch (kind) {
    case Kind::windowList:
    case Kind::appList: return {.waiting = 1, .newerReplaces = true};
    // Each answer is its own: a picture by its ID, the icons of other apps.
    case Kind::screenshot: return {.waiting = 2, .newerReplaces = false};
    case Kind::appIcons: return {.waiting = 4, .newerReplaces = false};
  }
  return {};
}

PeerRequestQueue::PeerRequestQueue()
    : worker_(std::make_unique<BoundedWorker<Job>>(threadName, maxWaiting, &PeerRequestQueue::admit,
                                                   std::make_unique<Runner>())) {}

PeerRequestQueue::~PeerRequestQueue() = default;

Admission PeerRequestQueue::admit(std::deque<Job>& pending, Job& incoming) {
  bool* const replacing = std::exchange(incoming.replacing, nullptr);
  const Limit limit = limitOf(incoming.kind);
  const auto same = [&](const Job& job) { return job.viewer == incoming.viewer && job.kind == incoming.kind; };
  if (static_cast<std::size_t>(std::count_if(pending.begin(), pending.end(), same)) < limit.waiting) {
    return Admission::accept;
  }
  if (!limit.newerReplaces) return Admission::refuse;
  // The newest waiting one goes: the others (when a kind lets several wait) keep their turn.
  const auto newest = std::find_if(pending.rbegin(), pending.rend(), same);
  pending.erase(std::next(newest).base());
  if (replacing) *replacing = true;
  return Admission::accept;
}

PeerRequestQueue::Outcome PeerRequestQueue::submit(const std::string& viewer, Kind kind, std::function<void()> work) {
  bool replacing = false;
  const auto admitted =
      worker_->submit(Job{.viewer = viewer, .kind = kind, .work = std::move(work), .replacing = &replacing});
  if (admitted != BoundedWorker<Job>::Submitted::queued) return Outcome::refused;
  return replacing ? Outcome::replaced : Outcome::queued;
}

std::size_t PeerRequestQueue::forget(const std::string& viewer) {
  return worker_->discard([&](const Job& job) { return job.viewer == viewer; });
}

void PeerRequestQueue::close() { worker_->closeDropping(); }

void PeerRequestQueue::waitUntilIdle() { worker_->waitUntilIdle(); }

}  // namespace kelvarin
