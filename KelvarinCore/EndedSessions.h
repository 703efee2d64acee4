#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

namespace kelvarin {

// The sessions of a shared link that this side ended and whose traffic it drops until the relay says they
// left. Each is held once, however often it is ended, and leaves when the relay's word comes (or a new
// session takes its token); past `capacity` the one ended longest ago is forgotten first. Not thread-safe.
class EndedSessions {
 public:
  explicit EndedSessions(std::size_t capacity) : capacity_(capacity) {}

  // `session` was ended now: it is held as the newest.
  void add(const std::string& session) {
    if (const auto found = where_.find(session); found != where_.end()) {
      order_.splice(order_.end(), order_, found->second);
      return;
    }
    if (capacity_ == 0) return;
    if (where_.size() == capacity_) {
      where_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(session);
    where_.emplace(session, std::prev(order_.end()));
  }
  // `session` is no longer ended; whether it was.
  bool forget(const std::string& session) {
    const auto found = where_.find(session);
    if (found == where_.end()) return false;
    order_.erase(found->second);
    where_.erase(found);
    return true;
  }
  bool contains(const std::string& session) const { return where_.contains(session); }
  std::size_t size() const { return where_.size(); }
  void clear() {
    where_.clear();
    order_.clear();
  }

 private:
  const std::size_t capacity_;
  std::list<std::string> order_;  // the one ended longest ago first
  std::unordered_map<std::string, std::list<std::string>::iterator> where_;
};

}  // namespace kelvarin
