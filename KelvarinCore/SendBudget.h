#pragma once

#include <cstddef>

namespace kelvarin {

// How much a connection lets wait for a peer that is slow to take it. Media (carried inside the
// connection) is dropped once `maxQueuedMediaBytes` wait: the peer asks again for what it misses. Any
// other frame that would take the queue past the total fails the connection instead, since its order
// matters. The control connection and the relay client keep to the same rule; the host's relay link keeps it
// for each of its peers, and ends a peer rather than itself (RelayClient).
struct SendBudget {
  // About a second of a fast stream.
  static constexpr std::size_t maxQueuedMediaBytes = 4 * 1024 * 1024;
  // Room for several frames of the largest size.
  static constexpr std::size_t maxQueuedBytes = 32 * 1024 * 1024;
  // Before its peer has logged in, a connection only ever carries the greeting, the challenge, the
  // result and answers to pings: a few kilobytes. Someone who never reads gets no more than this.
  static constexpr std::size_t maxQueuedBytesBeforeLogin = 32 * 1024;

  enum class Verdict { queue, drop, fail };
  // What to do with a frame of `frameBytes` when `queuedBytes` already wait and the total is `limit`.
  static constexpr Verdict judge(std::size_t queuedBytes, std::size_t frameBytes, bool media,
                                 std::size_t limit = maxQueuedBytes) {
    const std::size_t queued = queuedBytes + frameBytes;
    if (media && queued > (limit < maxQueuedMediaBytes ? limit : maxQueuedMediaBytes)) return Verdict::drop;
    if (queued > limit) return Verdict::fail;
    return Verdict::queue;
  }
};

}  // namespace kelvarin
