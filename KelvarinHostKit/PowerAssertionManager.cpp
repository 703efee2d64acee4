/*
 * Switches two sleep blocks on and off as a pair, with one mutex held across the platform calls so
 * that an acquire and a release cannot interleave.
 */
#include "KelvarinHostKit/PowerAssertionManager.h"

#include "KelvarinCore/ComponentLog.h"

namespace kelvarin {

namespace {

constexpr ComponentLog log{"com.kelvarin.host", "power"};

}  // namespace

PowerAssertionManager::PowerAssertionManager(std::shared_ptr<platform::PowerControl> power)
    : power_(std::move(power)) {}

PowerAssertionManager::~PowerAssertionManager() { release(); }

void PowerAssertionManager::acquire(const std::string& reason) {
  std::lock_guard guard(lock_);
  // While active, a further call changes nothing: its reason is ignored, and a half that failed is
  // not retried until after a release.
  if (isActive_) return;
  displayAssertion_ = power_->setScreenSaverSuspended(true);
  systemAssertion_ = power_->inhibit(inhibitWhat, inhibitWho, reason, inhibitMode);
  // Either half alone still helps; with neither the next acquire tries again.
  if (!displayAssertion_ && !systemAssertion_) return;
  isActive_ = true;
  log.info("acquired sleep-prevention power assertions");
}

void PowerAssertionManager::release() {
  std::lock_guard guard(lock_);
  if (!isActive_) return;
  // Only a suspension that succeeded is undone; dropping the inhibitor object gives up the system
  // half.
  if (displayAssertion_) power_->setScreenSaverSuspended(false);
  displayAssertion_ = false;
  systemAssertion_.reset();
  isActive_ = false;
  log.info("released sleep-prevention power assertions");
}

bool PowerAssertionManager::isActive() const {
  std::lock_guard guard(lock_);
  return isActive_;
}

}  // namespace kelvarin
