#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "KelvarinPlatform/BoundedWorker.h"

namespace kelvarin {

// The work viewers' requests cost the host (a screenshot, the list of shareable windows, the app list, app
// icons), done on a thread of its own ("kv.host.asks"), one request at a time in the order they came, at a
// lower scheduling priority than the threads that capture, encode and send the stream and carry out input:
// whoever asks, and however often, the picture and the input go first.
//
// Each viewer has at most a few requests of each kind waiting. For a kind whose answer tells only how things
// stand when it is made (a list), a newer request takes the place of the one waiting: that one's answer
// would tell nothing the newer one's does not. Beyond that a request is refused, and its caller answers so
// where the answer has a way to say it. A viewer's waiting requests are dropped when it leaves, and all of
// them when the host stops; the request in hand finishes, so work that takes long looks now and then whether
// it is still wanted.
class PeerRequestQueue {
 public:
  enum class Kind { screenshot, windowList, appList, appIcons };
  // How many requests of a kind one viewer may have waiting, and whether a newer one replaces a waiting one.
  struct Limit {
    std::size_t waiting = 1;
    bool newerReplaces = false;
  };
  static Limit limitOf(Kind kind);
  // Requests waiting from all viewers together.
  static constexpr std::size_t maxWaiting = 256;
  // How much nicer the thread is than the rest of the process: a thread of the process's own niceness gets
  // about ten times its share of a busy processor.
  static constexpr int niceness = 10;

  enum class Outcome { queued, replaced, refused };

  PeerRequestQueue();
  // Drops what waits and waits for the request in hand.
  ~PeerRequestQueue();
  PeerRequestQueue(const PeerRequestQueue&) = delete;
  PeerRequestQueue& operator=(const PeerRequestQueue&) = delete;

  // Queues `work` for a request of `kind` from the viewer `viewer`. `replaced`: it took the place of one
  // that was waiting (that one will not run); `refused`: the viewer has as many of this kind waiting as it
  // may, or all viewers together, or the queue is closed, and `work` will not run.
  Outcome submit(const std::string& viewer, Kind kind, std::function<void()> work);
  // The viewer has left: its waiting requests are dropped. How many.
  std::size_t forget(const std::string& viewer);
  // Drops every waiting request and refuses later ones, without waiting: the host is stopping. The request
  // in hand finishes.
  void close();
  // Waits until everything queued so far has run, or after `close`, until the request in hand has finished.
  // Returns at once on the queue's own thread.
  void waitUntilIdle();

 private:
  struct Job {
    std::string viewer;
    Kind kind = Kind::screenshot;
    std::function<void()> work;
    // Where the admission says that the job took a waiting one's place: the submitter's, only while it
    // submits.
    bool* replacing = nullptr;
  };
  class Runner;

  static Admission admit(std::deque<Job>& pending, Job& incoming);

  std::unique_ptr<BoundedWorker<Job>> worker_;
};

}  // namespace kelvarin
