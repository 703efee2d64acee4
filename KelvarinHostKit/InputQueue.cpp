#include "KelvarinHostKit/InputQueue.h"

#include <algorithm>

#include "KelvarinHostKit/InputInjector.h"

namespace kelvarin {

class InputQueue::Runner final : public BoundedWorker<Job>::Handler {
 public:
  void perform(Job& job) override { job.work(); }
};

InputQueue::InputQueue()
    : worker_(std::make_unique<BoundedWorker<Job>>(
          "kv.host.input", maxQueuedEvents,
          [](std::deque<Job>& pending, Job& incoming) {
            std::size_t cost = incoming.cost;
            for (const auto& job : pending) cost += job.cost;
            return cost <= maxQueuedCost ? Admission::accept : Admission::refuse;
          },
          std::make_unique<Runner>())) {}

InputQueue::~InputQueue() = default;  // what has not started is dropped; the event in hand finishes

std::size_t InputQueue::costOf(const InputEvent& event) {
  if (event.kind != InputEvent::Kind::text || !event.text) return 1;
  // Bytes bound the characters from above, and no event types more than the injector's limit.
  return 1 + std::min(event.text->str().size(), InputInjector::kMaxTextCodePoints);
}

bool InputQueue::submit(std::size_t cost, std::function<void()> work) {
  if (worker_->submit(Job{.cost = cost, .work = std::move(work)}) == BoundedWorker<Job>::Submitted::queued) return true;
  ++dropped_;
  return false;
}

void InputQueue::waitUntilIdle() { worker_->waitUntilIdle(); }

}  // namespace kelvarin
