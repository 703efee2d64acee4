#pragma once

#include <chrono>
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
// request that a viewer with control waits for goes before every other, and among sources and peers the one
// whose last turn lies furthest back goes next, so a controller that asks now and then waits for the piece of
// work in hand and little more, however many others ask and however often. Work is cut into short pieces
// (one app icon, one list, one picture) so that the piece in hand is short too; a request of many pieces
// goes back to its place among its peer's after each, and other peers have their turns in between.
//
// Each source and peer has a record of the work done for it lately, which fades by half every
// `Timing::serviceHalfLife` and is forgotten once it has faded away and nothing of it waits. A source whose
// record holds more than `Timing::quietBelow` keeps asking, however it spaces its requests (all at once, or
// each as soon as the one before is answered): after any piece the thread rests restPerPiece times as long as
// the piece took before it takes a piece of such a source, so however fast one floods, it costs the host a
// bounded share of its time (and of what the answers carry), while a source that has been quiet is taken at
// once, and its turn, lying further back than any of theirs, comes first. View-only viewers together have
// such a record as well: however many addresses they ask from, each of them quiet, together they rest as one
// source that keeps asking does, and a view-only viewer's request waits out the rest while they keep asking.
// Requests of viewers with control are held only by their own source's record.
//
// Each peer has a few requests of each kind waiting at most, an address or the relay a few dozen in all, and
// all peers together maxWaiting. A request for a list that its peer already waits for, asking the same
// thing, joins the one waiting: one answer, made once, goes to each viewer that asked. Beyond the bounds a
// request is refused; but a request of a viewer with control is never refused for what view-only viewers
// hold, those of its own address included: the newest request of the view-only peer with the most waiting
// gives way to it and is refused instead. Among controllers, room is taken from the peer asking most: the
// newest request of the peer with the most waiting gives way, unless that is the asking peer (then its new
// request is refused); a peer with a single request waiting never gives way to another controller, so when
// none has more than one, the request waits beyond the bound. A refused request is told through its
// `Refuse`, so its caller answers the viewers that asked where the answer has a way to say it. A viewer's
// waiting requests are dropped when it leaves, and all of them when the host stops; the piece in hand
// finishes.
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
  // Requests waiting from all peers together (and beyond it, one at most of each peer with control).
  static constexpr std::size_t maxWaiting = 256;
  // How much nicer the thread is than the rest of the process: a thread of the process's own niceness gets
  // about ten times its share of a busy processor.
  static constexpr int niceness = 10;
  static constexpr int restPerPiece = 3;

  // How the record of the work done for a source or peer fades, and how much of it a source may have and
  // still count as quiet.
  struct Timing {
    std::chrono::nanoseconds serviceHalfLife;
    std::chrono::nanoseconds quietBelow;
  };
  // A controller that asks for a screenshot and both lists now and then stays quiet; one that keeps a
  // fourteenth of the thread busy or more does not (what a record holds at a steady share is the share times
  // the half-life over ln 2).
  static constexpr Timing defaultTiming{.serviceHalfLife = std::chrono::seconds(1),
                                        .quietBelow = std::chrono::milliseconds(100)};

  enum class Outcome {
    queued,
    joined,      // the peer's waiting request that asks the same thing answers this one too
    peerBusy,    // the peer has as many of this kind waiting as it may
    sourceBusy,  // its address, or the relay, has as many waiting as it may
    hostBusy,    // all peers together have as many waiting as the host takes
    displaced,   // it waited, and gave way to a request of a viewer with control when a bound was full
    closed,      // the host is stopping
  };
  static bool accepted(Outcome outcome) { return outcome == Outcome::queued || outcome == Outcome::joined; }

  // One piece of a request's work, for the viewers that asked (those still waiting for it); true when more
  // pieces follow, which run at the request's next turn.
  using Work = std::function<bool(const std::vector<std::string>& viewers)>;
  // A request that was waiting will not be done: why, for the viewers still waiting for it. Called on the
  // thread whose request took its place, outside the queue's lock.
  using Refuse = std::function<void(const std::vector<std::string>& viewers, Outcome why)>;

  PeerRequestQueue();
  explicit PeerRequestQueue(Timing timing);
  // Drops what waits and waits for the piece in hand (unless called on the queue's own thread).
  ~PeerRequestQueue();
  PeerRequestQueue(const PeerRequestQueue&) = delete;
  PeerRequestQueue& operator=(const PeerRequestQueue&) = delete;

  // Queues `work` for a request of `kind`. `sameAs`: for a request whose answer says how things stand (a
  // list), what exactly it asks; a waiting request of the same peer and kind that asks the same is joined.
  // `refuse` tells, should the request give way to a controller's later, that it will not be done; a request
  // refused here is not told (the outcome says it), and neither is one dropped as its viewers leave or the
  // host stops.
  Outcome submit(const Asker& asker, Kind kind, std::optional<std::string> sameAs, Work work, Refuse refuse = {});
  // The viewer has left: it waits for nothing any more (its control no longer puts a request first), and
  // requests nobody else waits for are dropped, the one in hand after its piece. How many were dropped.
  std::size_t forget(const std::string& viewer);
  // The viewer was given control or had it taken away: what it waits for goes first, or takes its turn, from
  // now on.
  void setControl(const std::string& viewer, bool control);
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
