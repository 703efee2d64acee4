#include "KelvarinHostKit/PeerRequestQueue.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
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
// A record that has faded below this share of what counts as quiet is forgotten once nothing of its source
// or peer waits: what is left of it would never make it rest. Every record still kept holds at least this
// much of the work of the last few half-lives, so however many peers come and go, only so many are kept.
constexpr int forgottenBelowQuiet = 100;

using Clock = std::chrono::steady_clock;

}  // namespace

struct PeerRequestQueue::State {
  struct Waiter {
    std::string viewer;
    bool control = false;
  };
  struct Job {
    PeerIdentity peer;
    Kind kind = Kind::screenshot;
    std::optional<std::string> sameAs;
    std::vector<Waiter> waiters;
    std::uint64_t arrival = 0;  // order of coming; a job that goes back keeps its own
    Work work;
    Refuse refuse;

    // First in line while a viewer with control waits for it; its priority goes with that viewer.
    bool control() const {
      return std::any_of(waiters.begin(), waiters.end(), [](const Waiter& waiter) { return waiter.control; });
    }
    std::vector<std::string> viewers() const {
      std::vector<std::string> ids;
      for (const auto& waiter : waiters) ids.push_back(waiter.viewer);
      return ids;
    }
  };
  // The work done lately for one source or peer, faded to `at`, and the turn it last had.
  struct Record {
    double served = 0;  // seconds
    Clock::time_point at;
    std::uint64_t turn = 0;
  };

  explicit State(Timing timing) : timing(timing) {}

  const Timing timing;
  std::mutex mutex;
  std::condition_variable changed;
  std::list<Job> waiting;
  std::optional<Job> inHand;  // taken from `waiting` while it runs
  bool closed = false;
  bool ended = false;
  // Until when a source that keeps asking waits for its next piece.
  Clock::time_point restUntil;
  std::uint64_t arrivals = 0;
  std::uint64_t turns = 0;
  std::map<std::string, Record> sources;  // by `PeerIdentity::source`
  std::map<std::string, Record> peers;    // by `PeerIdentity::key()`
  Record viewOnly;                        // what was done for view-only viewers, wherever they are

  std::thread thread;
  std::thread::id threadID;

  std::size_t count(const std::function<bool(const Job&)>& which) const {
    return static_cast<std::size_t>(std::count_if(waiting.begin(), waiting.end(), which));
  }

  double faded(const Record& record, Clock::time_point now) const {
    const double halfLives = std::chrono::duration<double>(now - record.at).count() /
                             std::chrono::duration<double>(timing.serviceHalfLife).count();
    return record.served * std::exp2(-std::max(halfLives, 0.0));
  }
  static std::uint64_t turnOf(const std::map<std::string, Record>& records, const std::string& key) {
    const auto found = records.find(key);
    return found == records.end() ? 0 : found->second.turn;
  }
  bool keepsAsking(const Record& record, Clock::time_point now) const {
    return faded(record, now) >= std::chrono::duration<double>(timing.quietBelow).count();
  }
  // Whether so much was done lately for the job's source, or for view-only viewers together when only such
  // viewers wait for it, that it waits out the rest: however many addresses view-only viewers come from,
  // together they rest as one source does, while a controller's request is held only by its own source's.
  bool rests(const Job& job, Clock::time_point now) const {
    const auto found = sources.find(job.peer.source);
    return (found != sources.end() && keepsAsking(found->second, now)) || (!job.control() && keepsAsking(viewOnly, now));
  }
  void credit(Record& record, Clock::time_point now, double seconds) const {
    record.served = faded(record, now) + seconds;
    record.at = now;
  }

  // The job whose turn it is: one a viewer with control waits for before any other; among those, the source
  // whose turn lies furthest back, then its peer whose turn lies furthest back, then that peer's oldest job.
  std::list<Job>::iterator next() {
    const bool controlWaits = std::any_of(waiting.begin(), waiting.end(), [](const Job& job) { return job.control(); });
    auto best = waiting.end();
    std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> bestRank{};
    for (auto job = waiting.begin(); job != waiting.end(); ++job) {
      if (controlWaits && !job->control()) continue;
      const std::tuple rank{turnOf(sources, job->peer.source), turnOf(peers, job->peer.key()), job->arrival};
      if (best == waiting.end() || rank < bestRank) {
        best = job;
        bestRank = rank;
      }
    }
    return best;
  }

  // Forgets the records that have faded away of sources and peers with nothing waiting and nothing in hand.
  void forgetFaded(Clock::time_point now) {
    std::set<std::string> busySources, busyPeers;
    const auto busy = [&](const Job& job) {
      busySources.insert(job.peer.source);
      busyPeers.insert(job.peer.key());
    };
    for (const Job& job : waiting) busy(job);
    if (inHand) busy(*inHand);
    const double below = std::chrono::duration<double>(timing.quietBelow).count() / forgottenBelowQuiet;
    const auto forget = [&](std::map<std::string, Record>& records, const std::set<std::string>& busyKeys) {
      std::erase_if(records, [&](const auto& entry) {
        return !busyKeys.contains(entry.first) && faded(entry.second, now) < below;
      });
    };
    forget(sources, busySources);
    forget(peers, busyPeers);
  }

  // Where a request of a viewer with control finds `scope` full, what makes room for it: a view-only
  // viewer's request if any waits there (the newest of the peer with the most such waiting), else a
  // controller's of the peer with the most waiting, the asking peer counted with its new request as its
  // newest. Between peers with as many waiting, the one whose newest request came last gives way: nothing a
  // peer's address says decides it. When that is the asking peer, its new request is refused; when no peer
  // has more than one waiting, nobody gives way and the request waits beyond the bound, since a peer whose
  // only request would go has nothing of its own left (so beyond the bounds each controller's peer has one
  // waiting at most).
  struct Room {
    std::list<Job>::iterator gives;  // `waiting.end()` when nothing gives way
    bool refused = false;
  };
  Room roomFor(const Asker& asker, const std::function<bool(const Job&)>& scope) {
    struct Most {
      std::size_t count = 0;
      std::uint64_t newest = 0;
      auto rank() const { return std::pair(count, newest); }
    };
    for (const bool control : {false, true}) {
      std::map<std::string, Most> perPeer;
      if (control) perPeer[asker.peer.key()] = {.count = 1, .newest = UINT64_MAX};
      for (const Job& job : waiting) {
        if (!scope(job) || job.control() != control) continue;
        Most& most = perPeer[job.peer.key()];
        ++most.count;
        most.newest = std::max(most.newest, job.arrival);
      }
      const auto most = std::max_element(perPeer.begin(), perPeer.end(),
                                         [](const auto& a, const auto& b) { return a.second.rank() < b.second.rank(); });
      if (most == perPeer.end()) continue;
      if (control && most->second.count <= 1) return {waiting.end(), false};
      if (control && most->first == asker.peer.key()) return {waiting.end(), true};
      const auto gives = std::find_if(waiting.begin(), waiting.end(), [&](const Job& job) {
        return job.arrival == most->second.newest;
      });
      return {gives, false};
    }
    return {waiting.end(), false};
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

PeerRequestQueue::PeerRequestQueue() : PeerRequestQueue(defaultTiming) {}

PeerRequestQueue::PeerRequestQueue(Timing timing) : state_(std::make_shared<State>(timing)) {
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
    // A source that has had much done for it lately waits out the rest, and so does a view-only viewer's
    // request while view-only viewers together have, while a request from a quiet one (waking this wait) is
    // taken at once.
    if (Clock::now() < s.restUntil && s.rests(*job, Clock::now())) {
      s.changed.wait_until(lock, s.restUntil);
      continue;
    }
    s.inHand.emplace(std::move(*job));
    s.waiting.erase(job);
    const std::uint64_t turn = ++s.turns;
    // The turn is on record from now, so a request that comes while this piece runs finds it.
    s.sources[s.inHand->peer.source].turn = turn;
    s.peers[s.inHand->peer.key()].turn = turn;
    const std::vector<std::string> viewers = s.inHand->viewers();
    const bool viewOnly = !s.inHand->control();
    Work work = std::move(s.inHand->work);
    lock.unlock();

    const auto began = Clock::now();
    bool more = false;
    // As on any of the host's queues, a request whose work throws ends alone, not the thread.
    try {
      more = work(viewers);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s: uncaught exception in a viewer's request: %s\n", threadName, error.what());
    } catch (...) {
      std::fprintf(stderr, "%s: uncaught exception in a viewer's request\n", threadName);
    }

    const auto finished = Clock::now();
    lock.lock();
    const double took = std::chrono::duration<double>(finished - began).count();
    s.credit(s.sources[s.inHand->peer.source], finished, took);
    s.credit(s.peers[s.inHand->peer.key()], finished, took);
    if (viewOnly) s.credit(s.viewOnly, finished, took);
    // Never shortened: a quiet source's short piece, taken during the rest, does not let the others off it.
    s.restUntil = std::max(s.restUntil, finished + restPerPiece * (finished - began));
    s.inHand->work = std::move(work);
    // A request of more pieces goes back among its peer's, in its own place, unless nobody waits for it any
    // more (its viewers left while this piece ran).
    if (more && !s.closed && !s.inHand->waiters.empty()) s.waiting.push_back(std::move(*s.inHand));
    s.inHand.reset();
    s.forgetFaded(finished);
    s.changed.notify_all();
  }
  s.waiting.clear();
  s.ended = true;
  s.changed.notify_all();
}

PeerRequestQueue::Outcome PeerRequestQueue::submit(const Asker& asker, Kind kind, std::optional<std::string> sameAs,
                                                   Work work, Refuse refuse) {
  State& s = *state_;
  std::optional<State::Job> gaveWay;
  {
    std::lock_guard guard(s.mutex);
    if (s.closed) return Outcome::closed;
    if (sameAs) {
      const auto same = std::find_if(s.waiting.begin(), s.waiting.end(), [&](const State::Job& job) {
        return job.peer == asker.peer && job.kind == kind && job.sameAs == sameAs;
      });
      if (same != s.waiting.end()) {
        const auto waiter = std::find_if(same->waiters.begin(), same->waiters.end(),
                                         [&](const State::Waiter& each) { return each.viewer == asker.viewer; });
        if (waiter == same->waiters.end()) {
          same->waiters.push_back({asker.viewer, asker.control});
        } else {
          waiter->control = asker.control;
        }
        return Outcome::joined;
      }
    }
    // Beyond what its peer may have waiting of the kind, what its source or the host keeps waiting, a
    // controller's request takes the place of another (see `roomFor`); anyone else's is refused. One that
    // gave way leaves room in every bound at once.
    const auto makeRoom = [&](const std::function<bool(const State::Job&)>& scope, std::size_t bound, Outcome full) {
      if (gaveWay || s.count(scope) < bound) return Outcome::queued;
      if (!asker.control) return full;
      const auto room = s.roomFor(asker, scope);
      if (room.refused) return full;
      if (room.gives != s.waiting.end()) {
        gaveWay.emplace(std::move(*room.gives));
        s.waiting.erase(room.gives);
      }
      return Outcome::queued;
    };
    const auto ofKind = [&](const State::Job& job) { return job.peer == asker.peer && job.kind == kind; };
    const auto inSource = [&](const State::Job& job) { return job.peer.source == asker.peer.source; };
    const auto anyone = [](const State::Job&) { return true; };
    if (const auto room = makeRoom(ofKind, waitingPerPeer(kind), Outcome::peerBusy); room != Outcome::queued) {
      return room;
    }
    if (const auto room = makeRoom(inSource, maxWaitingPerSource, Outcome::sourceBusy); room != Outcome::queued) {
      return room;
    }
    if (const auto room = makeRoom(anyone, maxWaiting, Outcome::hostBusy); room != Outcome::queued) return room;
    s.waiting.push_back({.peer = asker.peer,
                         .kind = kind,
                         .sameAs = std::move(sameAs),
                         .waiters = {{asker.viewer, asker.control}},
                         .arrival = ++s.arrivals,
                         .work = std::move(work),
                         .refuse = std::move(refuse)});
    s.changed.notify_all();
  }
  if (gaveWay && gaveWay->refuse) gaveWay->refuse(gaveWay->viewers(), Outcome::displaced);
  return Outcome::queued;
}

std::size_t PeerRequestQueue::forget(const std::string& viewer) {
  State& s = *state_;
  std::lock_guard guard(s.mutex);
  const auto leave = [&](State::Job& job) {
    std::erase_if(job.waiters, [&](const State::Waiter& waiter) { return waiter.viewer == viewer; });
  };
  if (s.inHand) leave(*s.inHand);
  for (auto& job : s.waiting) leave(job);
  const std::size_t dropped = std::erase_if(s.waiting, [](const State::Job& job) { return job.waiters.empty(); });
  s.changed.notify_all();
  return dropped;
}

void PeerRequestQueue::setControl(const std::string& viewer, bool control) {
  State& s = *state_;
  std::lock_guard guard(s.mutex);
  const auto update = [&](State::Job& job) {
    for (auto& waiter : job.waiters) {
      if (waiter.viewer == viewer) waiter.control = control;
    }
  };
  if (s.inHand) update(*s.inHand);
  for (auto& job : s.waiting) update(job);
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
