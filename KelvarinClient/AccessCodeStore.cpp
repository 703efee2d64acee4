#include "KelvarinClient/AccessCodeStore.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace kelvarin {

struct AccessCodeStore::State {
  std::shared_ptr<platform::SecretStore> secrets;
  std::shared_ptr<SerialQueue> replies;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<std::function<void()>(platform::SecretStore&)>> calls;
  bool closing = false;  // no more calls; those held may still finish
  bool closed = false;   // no more answers
  bool ended = false;    // the thread has returned
  std::optional<std::chrono::steady_clock::time_point> busySince;  // the call in progress began then
  std::atomic<bool> keeper{false};  // a code saved now is kept
};

AccessCodeStore::AccessCodeStore(std::shared_ptr<platform::SecretStore> secrets, std::shared_ptr<SerialQueue> replies)
    : state_(std::make_shared<State>()) {
  state_->secrets = std::move(secrets);
  state_->replies = std::move(replies);
  // The thread owns what it works with: it may outlive this object while the secret keeper keeps a call.
  thread_ = std::thread([state = state_] {
    pthread_setname_np(pthread_self(), "access-codes");
    run(state);
  });
  submit([state = state_.get()](platform::SecretStore& secrets) -> std::function<void()> {
    state->keeper = secrets.hasKeyring();
    return {};
  });
}

bool AccessCodeStore::canKeep() const { return state_->keeper.load(); }

AccessCodeStore::~AccessCodeStore() {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  state.closing = true;
  state.closed = true;
  state.changed.notify_all();
  // A call the keyring has kept that long waits on the user (a prompt): no use waiting for it any longer. The
  // time counts from the call's start, not from now: a thread that a busy machine has not yet run, or one
  // that has a call still to begin, keeps nobody waiting on the keyring, and giving up then would lose a code
  // saved just before closing (and cancel the keyring's calls for whoever else holds it).
  const auto overdue = [&] {
    return state.busySince && std::chrono::steady_clock::now() >= *state.busySince + closingGrace;
  };
  while (!state.ended && !overdue()) {
    if (state.busySince) {
      state.changed.wait_until(lock, *state.busySince + closingGrace);
    } else {
      state.changed.wait(lock);
    }
  }
  if (!state.ended) {
    state.calls.clear();
    lock.unlock();
    state.secrets->abandon();
    lock.lock();
    // A secret keeper that answers at all lets go of an abandoned call at once.
    state.changed.wait_for(lock, closingGrace / 2, [&] { return state.ended; });
  }
  const bool ended = state.ended;
  lock.unlock();
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void AccessCodeStore::run(const std::shared_ptr<State>& shared) {
  State& state = *shared;
  std::unique_lock lock(state.mutex);
  while (true) {
    state.changed.wait(lock, [&] { return state.closing || !state.calls.empty(); });
    if (state.calls.empty()) break;
    auto call = std::move(state.calls.front());
    state.calls.pop_front();
    state.busySince = std::chrono::steady_clock::now();
    state.changed.notify_all();  // a store closing now gives this call its grace from here
    lock.unlock();
    std::function<void()> answer = call(*state.secrets);
    lock.lock();
    state.busySince.reset();
    // Posted with the lock held: a store being destroyed sets `closed` under it before it lets go of
    // anything an answer could reach.
    if (answer && !state.closed && state.replies) {
      state.replies->async([shared, answer = std::move(answer)] {
        {
          std::lock_guard guard(shared->mutex);
          if (shared->closed) return;
        }
        answer();
      });
    }
  }
  state.ended = true;
  state.changed.notify_all();
}

void AccessCodeStore::submit(std::function<std::function<void()>(platform::SecretStore&)> call) {
  std::lock_guard guard(state_->mutex);
  if (state_->closing) return;
  state_->calls.push_back(std::move(call));
  state_->changed.notify_all();
}

void AccessCodeStore::load(const std::string& account, Loaded done) {
  submit([account, done = std::move(done)](platform::SecretStore& secrets) -> std::function<void()> {
    auto code = secrets.load(std::string(service), account);
    return [done, code = std::move(code)] {
      if (done) done(code);
    };
  });
}

void AccessCodeStore::save(const std::string& code, const std::string& account, Saved done) {
  submit([state = state_.get(), code, account, done = std::move(done)](platform::SecretStore& secrets)
             -> std::function<void()> {
    auto saved = secrets.save(std::string(service), account, code);
    // Set before the answer is posted: whoever hears it already knows whether the next code would be kept.
    state->keeper = saved.stored;
    if (!done) return {};
    return [done, saved = std::move(saved)] { done(saved); };
  });
}

void AccessCodeStore::remove(const std::string& account) {
  submit([account](platform::SecretStore& secrets) -> std::function<void()> {
    secrets.remove(std::string(service), account);
    return {};
  });
}

}  // namespace kelvarin
