/*
 * Compares and names session phases, and runs the HUD's transient toast. A toast is a text, a
 * deadline and one timer: showToast sets the first two and arms the timer only when none is
 * pending, and the timer re-arms itself until the deadline has passed, then clears the text.
 */
#include "KelvarinClient/ClientHUDState.h"

#include <algorithm>

namespace kelvarin {

bool ClientSessionPhase::operator==(const ClientSessionPhase& other) const {
  // Only the fields that belong to the case count: two live phases are equal even if their
  // `attempt` differs.
  if (kind != other.kind) return false;
  switch (kind) {
    case Case::reconnecting:
      return attempt == other.attempt && retryInSeconds == other.retryInSeconds && reason == other.reason;
    case Case::failed: return reason == other.reason;
    default: return true;
  }
}

std::string toString(const ClientSessionPhase& phase) {
  using Case = ClientSessionPhase::Case;
  switch (phase.kind) {
    case Case::connecting: return "connecting";
    case Case::authenticating: return "authenticating";
    case Case::awaitingApproval: return "awaitingApproval";
    case Case::live: return "live";
    case Case::reconnecting:
      // Attempt 2 with a retry in 5 seconds gives "reconnecting(2, 5)"; a reason is added as a
      // third item.
      return "reconnecting(" + std::to_string(phase.attempt) + ", " + std::to_string(phase.retryInSeconds) +
             (phase.reason.empty() ? "" : ", " + phase.reason) + ")";
    case Case::failed: return "failed(" + phase.reason + ")";
  }
  return "unknown";
}

std::shared_ptr<ClientHUDState> ClientHUDState::create(std::shared_ptr<SerialQueue> mainQueue,
                                                       TaskScheduler& scheduler) {
  // Shared ownership is required, as armToastTimer calls weak_from_this().
  return std::make_shared<ClientHUDState>(Private{}, std::move(mainQueue), scheduler);
}

ClientHUDState::ClientHUDState(Private, std::shared_ptr<SerialQueue> mainQueue, TaskScheduler& scheduler)
    : mainQueue_(std::move(mainQueue)), scheduler_(scheduler) {}

void ClientHUDState::showToast(const std::string& text) {
  const std::uint64_t now = scheduler_.nowMicros();
  // With A shown at 0 s and B at 1 s, the deadline moves from 2.6 s to 3.6 s. The timer still
  // fires at 2.6 s, finds 1 s left and waits again. Had B been the same text, the deadline would
  // have stayed at 2.6 s.
  if (statusToast() != text) toastDeadlineMicros_ = now + static_cast<std::uint64_t>(toastDuration.count());
  statusToast = text;
  if (!toastTimer_) armToastTimer(toastDeadlineMicros_ - now);
}

void ClientHUDState::armToastTimer(std::uint64_t delayMicros) {
  std::weak_ptr<ClientHUDState> weakSelf = weak_from_this();
  toastTimer_ = scheduler_.after(mainQueue_, TaskScheduler::Duration(delayMicros), [weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return;
    // A newer toast came while this one stood: its own time runs on.
    const std::uint64_t now = self->scheduler_.nowMicros();
    if (now < self->toastDeadlineMicros_) {
      self->armToastTimer(self->toastDeadlineMicros_ - now);
      return;
    }
    // showToast arms a timer only when this handle is empty; left set, the next toast would never
    // be cleared.
    self->toastTimer_ = {};
    self->statusToast = std::nullopt;
  });
}

int ClientHUDState::activeTransferCount() const {
  using Status = TransferStatus;
  return static_cast<int>(std::count_if(transfers().begin(), transfers().end(), [](const auto& item) {
    return item.status == Status::pending || item.status == Status::transferring;
  }));
}

}  // namespace kelvarin
