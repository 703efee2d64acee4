#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinCore/PeerIdentity.h"

namespace kelvarin {

// The work viewers' requests cost the host (a screenshot, the list of shareable windows, the app list, app
// icons), done on a thread of its own ("kv.host.asks"), one piece at a time, at a lower scheduling priority
// than the threads that capture, encode and send the stream and carry out input: whoever asks, and however
// often, the picture and the input go first.
//
// Peers take turns. A peer is where a request comes from (`PeerIdentity`): all connections of one address
// (an IPv6 /64) share one turn and one allowance, and the relay's sessions take turns within the relay's. A
// request from a viewer with control goes before every view-only viewer's, and a peer that has had nothing
// waiting goes before peers that keep asking, so a controller that asks now and then waits for the piece of
// work in hand and little more, however many others ask and however often. Work is cut into short pieces
// (one app icon, one list, one picture) so that the piece in hand is short too; a request of many pieces
// goes back to its place among its peer's after each, and other peers have their turns in between. After a
// piece for a peer that keeps asking, the thread rests restPerPiece times as long as the piece took before
// it takes another piece of such a peer: however fast one floods, it costs the host a bounded share of its
// time (and of what the answers carry), while a peer that asks now and then is taken at once.
//
// Each peer has a few requests of each kind waiting at most, an address or the relay a few dozen in all, and
// all peers together maxWaiting. A request for a list that its peer already waits for, asking the same
// thing, joins the one waiting: one answer, made once, goes to each viewer that asked. Beyond the bounds a
// request is refused, and its caller answers so where the answer has a way to say it. A viewer's waiting
// requests are dropped when it leaves, and all of them when the host stops; the piece in hand finishes.
class PeerRequestQueue {
 public:
  enum class Kind { screenshot, windowList, appList, appIcons };
  // Who asks: the peer whose turn and allowance it uses, the viewer the answer goes to, and whether that
  // viewer has control.
  struct Asker {
    PeerIdentity peer;
    std::string viewer;
    bool control = false;
  };
  // How many requests of a kind one peer may have waiting.
  static std::size_t waitingPerPeer(Kind kind);
  // Requests waiting from one address or from the relay, all its sessions together.
  static constexpr std::size_t maxWaitingPerSource = 32;
  // Requests waiting from all peers together.
  static constexpr std::size_t maxWaiting = 256;
  // How much nicer the thread is than the rest of the process: a thread of the process's own niceness gets
  // about ten times its share of a busy processor.
  static constexpr int niceness = 10;
  static constexpr int restPerPiece = 3;

  enum class Outcome {
    queued,
    joined,      // the peer's waiting request that asks the same thing answers this one too
    peerBusy,    // the peer has as many of this kind waiting as it may
    sourceBusy,  // its address, or the relay, has as many waiting as it may
    hostBusy,    // all peers together have as many waiting as the host takes
    closed,      // the host is stopping
  };
  static bool accepted(Outcome outcome) { return outcome == Outcome::queued || outcome == Outcome::joined; }

  // One piece of a request's work, for the viewers that asked (those still waiting for it); true when more
  // pieces follow, which run at the request's next turn.
  using Work = std::function<bool(const std::vector<std::string>& viewers)>;

  PeerRequestQueue();
  // Drops what waits and waits for the piece in hand (unless called on the queue's own thread).
  ~PeerRequestQueue();
  PeerRequestQueue(const PeerRequestQueue&) = delete;
  PeerRequestQueue& operator=(const PeerRequestQueue&) = delete;

  // Queues `work` for a request of `kind`. `sameAs`: for a request whose answer says how things stand (a
  // list), what exactly it asks; a waiting request of the same peer and kind that asks the same is joined.
  Outcome submit(const Asker& asker, Kind kind, std::optional<std::string> sameAs, Work work);
  // The viewer has left: it waits for nothing any more, and requests nobody else waits for are dropped.
  // How many were dropped.
  std::size_t forget(const std::string& viewer);
  // Drops every waiting request and refuses later ones, without waiting: the host is stopping. The piece in
  // hand finishes.
  void close();
  // Waits until everything queued so far has run, or after `close`, until the piece in hand has finished.
  // Returns at once on the queue's own thread.
  void waitUntilIdle();

 private:
  struct State;
  static void run(State& state);

  std::shared_ptr<State> state_;
};

}  // namespace kelvarin
