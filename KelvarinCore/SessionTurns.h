#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace kelvarin {

// What an item waiting for its session's turn is, as the bounds on a session count it: a message (which
// cannot be dropped), media (which can), or a notice of the session's coming or going (counted by neither).
enum class WaitingKind : std::uint8_t { message, media, notice };

// What waits for many sessions in one direction of a shared link, taken in turns: each session has a queue of
// its own, and the sessions with something waiting give up one item each in turn, in the order they came to
// have something waiting. A session whose queue runs empty leaves the turns, and one whose queue is dropped
// leaves them at once, so no turn is ever spent on a session with nothing waiting.
//
// Every count of what waits, per session and for all together, is kept here as items come and go, and only
// here. Not thread-safe: one owner's queue uses it.
template <class Item>
class SessionTurns {
 public:
  struct Tally {
    std::size_t messages = 0;
    std::size_t media = 0;
    std::size_t bytes = 0;  // what the items count for, as they were pushed
    friend bool operator==(const Tally&, const Tally&) = default;
  };
  struct Taken {
    std::string session;
    Item item;
  };

  // Adds `item` at the end of `session`'s queue, counting `bytes` for it; a session that had nothing waiting
  // takes the last place in the turns.
  void push(const std::string& session, Item item, std::size_t bytes, WaitingKind kind) {
    auto found = sessions_.find(session);
    if (found == sessions_.end()) {
      turns_.push_back(Queue{.session = session, .items = {}, .tally = {}});
      found = sessions_.emplace(session, std::prev(turns_.end())).first;
    }
    Queue& queue = *found->second;
    queue.items.push_back(Entry{std::move(item), bytes, kind});
    count(queue.tally, bytes, kind, true);
    count(total_, bytes, kind, true);
  }

  // The item whose turn it is, with its session, which goes to the last place in the turns if it has more
  // waiting; none when nothing waits.
  std::optional<Taken> take() {
    if (turns_.empty()) return std::nullopt;
    const auto first = turns_.begin();
    Entry entry = std::move(first->items.front());
    first->items.pop_front();
    count(first->tally, entry.bytes, entry.kind, false);
    count(total_, entry.bytes, entry.kind, false);
    Taken taken{.session = first->session, .item = std::move(entry.item)};
    if (first->items.empty()) {
      sessions_.erase(first->session);
      turns_.erase(first);
    } else {
      turns_.splice(turns_.end(), turns_, first);
    }
    return taken;
  }

  // Drops everything that waits for `session`, with its place in the turns.
  void drop(const std::string& session) {
    const auto found = sessions_.find(session);
    if (found == sessions_.end()) return;
    const Tally& tally = found->second->tally;
    total_.messages -= tally.messages;
    total_.media -= tally.media;
    total_.bytes -= tally.bytes;
    turns_.erase(found->second);
    sessions_.erase(found);
  }

  void clear() {
    sessions_.clear();
    turns_.clear();
    total_ = {};
  }

  // What waits for `session` (nothing when it has no queue).
  Tally of(const std::string& session) const {
    const auto found = sessions_.find(session);
    return found == sessions_.end() ? Tally{} : found->second->tally;
  }
  const Tally& total() const { return total_; }
  bool empty() const { return turns_.empty(); }
  // The sessions with something waiting.
  std::size_t sessions() const { return turns_.size(); }

  // The session with the most bytes waiting (the first in turn of equals); none when nothing waits. It looks at
  // every session, so it is for the rare moment one must give way.
  std::optional<std::string> mostWaiting() const {
    const Queue* most = nullptr;
    for (const Queue& queue : turns_) {
      if (most == nullptr || queue.tally.bytes > most->tally.bytes) most = &queue;
    }
    if (most == nullptr) return std::nullopt;
    return most->session;
  }

 private:
  struct Entry {
    Item item;
    std::size_t bytes;
    WaitingKind kind;
  };
  struct Queue {
    std::string session;
    std::deque<Entry> items;
    Tally tally;
  };

  static void count(Tally& tally, std::size_t bytes, WaitingKind kind, bool added) {
    const auto change = [added](std::size_t& value, std::size_t by) { value = added ? value + by : value - by; };
    change(tally.bytes, bytes);
    if (kind == WaitingKind::message) change(tally.messages, 1);
    if (kind == WaitingKind::media) change(tally.media, 1);
  }

  std::list<Queue> turns_;  // the sessions with something waiting, the one whose turn it is first
  std::unordered_map<std::string, typename std::list<Queue>::iterator> sessions_;
  Tally total_;
};

}  // namespace kelvarin
