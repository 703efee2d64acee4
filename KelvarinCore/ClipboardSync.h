#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/ImageConverter.h"
#include "KelvarinPlatform/Pasteboard.h"
#include "KelvarinProtocol/ClipboardPayload.h"

namespace kelvarin {

// Keeps the clipboards of the two machines in step while a controller is connected: plain text, rich
// text (sent with its plain form) and pictures (always PNG).
//
// It polls the local clipboard every 0.65 s and hands each new content, as one payload, to
// `onLocalClipboardChange`; the owner sends it as a `clipboard` message. Payloads from the other side go to
// `applyRemote`, which writes them into the local clipboard. A content is sent once: what was last sent or
// last written from the other side (by hash) is never sent again, so content written from one peer is not
// echoed back or passed on.
//
// All clipboard access, the timer, the change counter and hash, and the callback run on the main queue.
// `start`, `stop`, `pushCurrentClipboard` and `applyRemote` may be called from any thread; each posts its
// work there. Posted work and the timer hold the object weakly. Own it through a std::shared_ptr (`create`).
class ClipboardSync : public std::enable_shared_from_this<ClipboardSync> {
 public:
  // Limits on what is read, sent and applied, in bytes.
  static constexpr std::int64_t maxTextBytes = 262'144;
  static constexpr std::int64_t maxRTFBytes = 524'288;
  static constexpr std::int64_t maxImageBytes = 4'194'304;
  // A TIFF is only read to be converted to PNG, which must then fit `maxImageBytes`; a larger one is not
  // fetched at all.
  static constexpr std::int64_t maxTIFFBytes = 64 * 1'048'576;
  static constexpr std::chrono::milliseconds pollInterval{650};

  static std::shared_ptr<ClipboardSync> create(PeerRole role, std::shared_ptr<platform::Pasteboard> pasteboard,
                                               std::shared_ptr<platform::ImageConverter> imageConverter,
                                               SerialQueue& mainQueue = MainQueue::shared(),
                                               const Clock& clock = MonotonicClock::shared());
  ~ClipboardSync();
  ClipboardSync(const ClipboardSync&) = delete;
  ClipboardSync& operator=(const ClipboardSync&) = delete;

  PeerRole role() const { return role_; }

  // Begins polling; what the clipboard holds at that moment counts as already in step. Again while
  // polling: nothing.
  void start();
  // Ends polling; the remembered counter and hash stay.
  void stop();
  // Sends the current content now, changed or not, enabled or not.
  void pushCurrentClipboard();
  // Takes a payload from the other side: dropped at once when disabled, sent by this side, or over the
  // limits; otherwise written on the main queue unless it is the content last synced.
  void applyRemote(ClipboardPayload payload);

  // When false, polling sends nothing and remote payloads are ignored.
  bool isEnabled() const { return isEnabled_.load(); }
  void setEnabled(bool enabled) { isEnabled_.store(enabled); }
  // When false, pictures are neither read nor applied.
  bool syncImages() const { return syncImages_.load(); }
  void setSyncImages(bool enabled) { syncImages_.store(enabled); }

  // Set before start(); called on the main queue.
  std::function<void(const ClipboardPayload&)> onLocalClipboardChange;

  // One tick of the poll timer; on the main queue only. The timer calls it; it is public so a caller on
  // the main queue can check at once.
  void pollIfChanged();

 private:
  ClipboardSync(PeerRole role, std::shared_ptr<platform::Pasteboard> pasteboard,
                std::shared_ptr<platform::ImageConverter> imageConverter, SerialQueue& mainQueue, const Clock& clock);

  void onMain(std::function<void(ClipboardSync&)> work);
  std::optional<ClipboardPayload> readLocalPayload();
  void writeLocalPayload(const ClipboardPayload& payload);
  void deliver(const ClipboardPayload& payload);

  const PeerRole role_;
  const std::shared_ptr<platform::Pasteboard> pasteboard_;
  const std::shared_ptr<platform::ImageConverter> imageConverter_;
  SerialQueue& mainQueue_;
  const Clock& clock_;
  std::atomic<bool> isEnabled_{true};
  std::atomic<bool> syncImages_{true};

  // On the main queue only.
  ScheduledTask timer_;
  std::int64_t lastChangeCount_ = -1;
  std::string lastSyncedHash_;
};

}  // namespace kelvarin
