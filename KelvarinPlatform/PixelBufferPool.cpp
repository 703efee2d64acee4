/*
 * Lends out memory blocks from a fixed set of slots, wrapped as pixel buffers. `acquire` marks a
 * free slot as held under the mutex, and the deleter of the buffer's storage handle clears the
 * mark under the same mutex. The slot list is sized once in the constructor, so an index stays
 * valid for as long as a buffer refers to it.
 */
#include "KelvarinPlatform/PixelBufferPool.h"

#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace kelvarin::platform {

namespace {

constexpr std::size_t kStorageAlignment = 64;

struct AlignedDelete {
  void operator()(std::uint8_t* p) const { ::operator delete(p, std::align_val_t{kStorageAlignment}); }
};

}  // namespace

struct PixelBufferPool::State {
  struct Slot {
    std::unique_ptr<std::uint8_t, AlignedDelete> bytes;
    std::size_t size = 0;
    bool held = false;
  };
  mutable std::mutex mutex;
  std::vector<Slot> slots;
};

PixelBufferPool::PixelBufferPool(int capacity) : state_(std::make_shared<State>()) {
  // A capacity of zero or less still gives one slot.
  state_->slots.resize(static_cast<std::size_t>(capacity > 0 ? capacity : 1));
}

PixelBufferPool::~PixelBufferPool() = default;

std::optional<PixelBuffer> PixelBufferPool::acquire(PixelFormat format, int width, int height) {
  // A size that is not positive throws here, before a slot is claimed.
  const std::size_t needed = PixelBuffer::storageSize(format, width, height);
  std::uint8_t* bytes = nullptr;
  std::size_t index = 0;
  {
    std::lock_guard lock(state_->mutex);
    auto& slots = state_->slots;
    for (index = 0; index < slots.size() && slots[index].held; ++index) {
    }
    if (index == slots.size()) return std::nullopt;
    auto& slot = slots[index];
    if (slot.size < needed) {
      // If this allocation throws, the slot keeps its old bytes and size and is not yet marked as
      // held, so it stays usable.
      slot.bytes.reset(static_cast<std::uint8_t*>(::operator new(needed, std::align_val_t{kStorageAlignment})));
      slot.size = needed;
    }
    slot.held = true;
    bytes = slot.bytes.get();
  }
  // The storage handle gives the slot back when the last copy of the buffer goes; the slot's bytes stay
  // alive through the pool state even when the pool itself is gone first.
  std::shared_ptr<State> keepAlive = state_;
  // This deleter frees no memory. It locks the mutex itself, so the handle is created after the
  // lock above has been released.
  std::shared_ptr<void> owner(bytes, [keepAlive, index](void*) {
    std::lock_guard lock(keepAlive->mutex);
    keepAlive->slots[index].held = false;
  });
  return PixelBuffer::wrap(format, width, height, bytes, std::move(owner));
}

int PixelBufferPool::capacity() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->slots.size());
}

int PixelBufferPool::heldCount() const {
  std::lock_guard lock(state_->mutex);
  int held = 0;
  for (const auto& slot : state_->slots) held += slot.held ? 1 : 0;
  return held;
}

}  // namespace kelvarin::platform
