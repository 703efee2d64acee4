#include "KelvarinHostKit/PeerRequestQueue.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

namespace kelvarin {

namespace {

constexpr int maxNiceness = 19;
constexpr const char* threadName = "kv.host.asks";

}  // namespace

struct PeerRequestQueue::State {
  struct Job {
    PeerIdentity peer;
    Kind kind = Kind::screenshot;
    std::optional<std::string> sameAs;
    std::vector<std::string> viewers;
    bool control = false;
    std::uint64_t arrival = 0;  // order of coming; a job that goes back keeps its own
    Work work;
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::list<Job> waiting;
  std::optional<Job> inHand;  // taken from `waiting` while it runs
  bool closed = false;
  bool ended = false;
  // Until when a peer that keeps asking waits for its next piece.
  std::chrono::steady_clock::time_point restUntil;
  std::uint64_t arrivals = 0;
  // When each address (or relay) and each peer last had its turn, by a count of turns: the one whose turn
  // lies furthest back goes next. A source or peer with nothing waiting is forgotten, so one that asks now
  // and then counts as never served and goes first.
  std::uint64_t turns = 0;
  std::map<std::string, std::uint64_t> sourceTurns;
  std::map<std::string, std::uint64_t> peerTurns;

  std::thread thread;
  std::thread::id threadID;

  std::size_t count(const std::function<bool(const Job&)>& which) const {
    return static_cast<std::size_t>(std::count_if(waiting.begin(), waiting.end(), which));
  }

  // The job whose turn it is: control before view-only; among those, the source whose turn lies furthest
  // back, then its peer whose turn lies furthest back, then that peer's oldest job. Ties go to the one that
  // has waited longest.
  std::list<Job>::iterator next() {
    const bool controlWaits = std::any_of(waiting.begin(), waiting.end(), [](const Job& job) { return job.control; });
    const auto turnOf = [](const std::map<std::string, std::uint64_t>& turns, const std::string& key) {
      const auto found = turns.find(key);
      return found == turns.end() ? std::uint64_t{0} : found->second;
    };
    auto best = waiting.end();
    std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> bestRank{};
    for (auto job = waiting.begin(); job != waiting.end(); ++job) {
      if (controlWaits && !job->control) continue;
      const std::tuple rank{turnOf(sourceTurns, job->peer.source), turnOf(peerTurns, job->peer.key()), job->arrival};
      if (best == waiting.end() || rank < bestRank) {
        best = job;
        bestRank = rank;
      }
    }
    return best;
  }

  // Forgets the turns of sources and peers with nothing waiting and nothing in hand.
  void forgetIdleTurns() {
    std::set<std::string> sources, peers;
    for (const Job& job : waiting) {
      sources.insert(job.peer.source);
      peers.insert(job.peer.key());
    }
    if (inHand) {
      sources.insert(inHand->peer.source);
      peers.insert(inHand->peer.key());
    }
    std::erase_if(sourceTurns, [&](const auto& entry) { return !sources.contains(entry.first); });
    std::erase_if(peerTurns, [&](const auto& entry) { return !peers.contains(entry.first); });
  }
};

std::size_t PeerRequestQueue::waitingPerPeer(Kind kind) {
  switch (kind) {
    case Kind::windowList: return 1;
    // One for each thing an app list may ask: with and without the installed apps.
    case Kind::appList: return 2;
    // Each answer is its own: a picture by its ID, the icons of other apps.
    case Kind::screenshot: return 2;
    case Kind::appIcons: return 4;
  }
  return 1;
}

PeerRequestQueue::PeerRequestQueue() : state_(std::make_shared<State>()) {
  state_->thread = std::thread([state = state_] {
    pthread_setname_np(pthread_self(), threadName);
    run(*state);
  });
  state_->threadID = state_->thread.get_id();
}

PeerRequestQueue::~PeerRequestQueue() {
  close();
  if (!state_->thread.joinable()) return;
  if (std::this_thread::get_id() == state_->threadID) {
    state_->thread.detach();  // the thread holds its state and ends after the piece in hand
  } else {
    state_->thread.join();
  }
}

void PeerRequestQueue::run(State& s) {
  // Only this thread: the rest of the process keeps its priority. Raising the niceness needs no privilege;
  // should it fail, the requests still run, only not behind the stream.
  const auto thread = static_cast<id_t>(::gettid());
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, thread);
  if (errno == 0) ::setpriority(PRIO_PROCESS, thread, std::min(current + niceness, maxNiceness));

  std::unique_lock lock(s.mutex);
  for (;;) {
    s.changed.wait(lock, [&] { return s.closed || !s.waiting.empty(); });
    if (s.closed) break;
    const auto job = s.next();
    // A source with a turn on record has had one lately and asks again: it waits out the rest, while a
    // request from elsewhere (waking this wait) is taken at once.
    if (s.sourceTurns.contains(job->peer.source) && std::chrono::steady_clock::now() < s.restUntil) {
      s.changed.wait_until(lock, s.restUntil);
      continue;
    }
    s.inHand.emplace(std::move(*job));
    s.waiting.erase(job);
    const std::uint64_t turn = ++s.turns;
    s.sourceTurns[s.inHand->peer.source] = turn;
    s.peerTurns[s.inHand->peer.key()] = turn;
    const std::vector<std::string> viewers = s.inHand->viewers;
    Work work = std::move(s.inHand->work);
    lock.unlock();

    const auto began = std::chrono::steady_clock::now();
    bool more = false;
    // As on any of the host's queues, a request whose work throws ends alone, not the thread.
    try {
      more = work(viewers);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s: uncaught exception in a viewer's request: %s\n", threadName, error.what());
    } catch (...) {
      std::fprintf(stderr, "%s: uncaught exception in a viewer's request\n", threadName);
    }

    const auto finished = std::chrono::steady_clock::now();
    lock.lock();
    s.restUntil = finished + restPerPiece * (finished - began);
    s.inHand->work = std::move(work);
    // A request of more pieces goes back among its peer's, in its own place, unless nobody waits for it any
    // more (its viewers left while this piece ran).
    if (more && !s.closed && !s.inHand->viewers.empty()) s.waiting.push_back(std::move(*s.inHand));
    s.inHand.reset();
    s.forgetIdleTurns();
    s.changed.notify_all();
  }
  s.waiting.clear();
  s.ended = true;
  s.changed.notify_all();
}

PeerRequestQueue::Outcome PeerRequestQueue::submit(const Asker& asker, Kind kind, std::optional<std::string> sameAs,
                                                   Work work) {
  State& s = *state_;
  std::lock_guard guard(s.mutex);
  if (s.closed) return Outcome::closed;
  if (sameAs) {
    const auto same = std::find_if(s.waiting.begin(), s.waiting.end(), [&](const State::Job& job) {
      return job.peer == asker.peer && job.kind == kind && job.sameAs == sameAs;
    });
    if (same != s.waiting.end()) {
      if (std::find(same->viewers.begin(), same->viewers.end(), asker.viewer) == same->viewers.end()) {
        same->viewers.push_back(asker.viewer);
      }
      same->control = same->control || asker.control;
      return Outcome::joined;
    }
  }
  if (s.count([&](const State::Job& job) { return job.peer == asker.peer && job.kind == kind; }) >= waitingPerPeer(kind)) {
    return Outcome::peerBusy;
  }
  if (s.count([&](const State::Job& job) { return job.peer.source == asker.peer.source; }) >= maxWaitingPerSource) {
    return Outcome::sourceBusy;
  }
  if (s.waiting.size() >= maxWaiting) return Outcome::hostBusy;
  s.waiting.push_back({.peer = asker.peer,
                       .kind = kind,
                       .sameAs = std::move(sameAs),
                       .viewers = {asker.viewer},
                       .control = asker.control,
                       .arrival = ++s.arrivals,
                       .work = std::move(work)});
  s.changed.notify_all();
  return Outcome::queued;
}

std::size_t PeerRequestQueue::forget(const std::string& viewer) {
  State& s = *state_;
  std::lock_guard guard(s.mutex);
  const auto leave = [&](State::Job& job) { std::erase(job.viewers, viewer); };
  if (s.inHand) leave(*s.inHand);
  for (auto& job : s.waiting) leave(job);
  const std::size_t dropped = std::erase_if(s.waiting, [](const State::Job& job) { return job.viewers.empty(); });
  s.changed.notify_all();
  return dropped;
}

void PeerRequestQueue::close() {
  State& s = *state_;
  std::lock_guard guard(s.mutex);
  s.closed = true;
  s.waiting.clear();
  s.changed.notify_all();
}

void PeerRequestQueue::waitUntilIdle() {
  State& s = *state_;
  if (std::this_thread::get_id() == s.threadID) return;
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return s.ended || (s.waiting.empty() && !s.inHand); });
}

}  // namespace kelvarin
