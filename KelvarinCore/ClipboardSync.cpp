/*
 * Moves clipboard content both ways between the local pasteboard and the owner's callback. A timer
 * on the main queue compares the pasteboard's change counter with the last one seen, reads the
 * richest form present and delivers it if its hash is new. Remote payloads are checked on the
 * calling thread and written on the main queue. Both directions share one counter and one hash,
 * and updating them together is what stops a written payload from coming back as a local change.
 */
#include "KelvarinCore/ClipboardSync.h"

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinProtocol/Text.h"

namespace kelvarin {

using platform::PasteboardItem;
using platform::PasteboardType;

namespace {

std::string textOf(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<std::uint8_t> bytesOf(std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

// Plain text another program put on the clipboard, when it is readable as UTF-8.
std::optional<std::string> readableText(std::optional<std::vector<std::uint8_t>> bytes) {
  if (!bytes) return std::nullopt;
  std::string text = textOf(*bytes);
  // Text that is not valid UTF-8 is treated as absent, so it is neither sent nor placed beside
  // RTF.
  if (!isValidUTF8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::shared_ptr<ClipboardSync> ClipboardSync::create(PeerRole role, std::shared_ptr<platform::Pasteboard> pasteboard,
                                                     std::shared_ptr<platform::ImageConverter> imageConverter,
                                                     SerialQueue& mainQueue, const Clock& clock) {
  // The constructor is private, so std::make_shared cannot reach it; shared ownership is needed
  // because onMain and the timer rely on weak_from_this.
  return std::shared_ptr<ClipboardSync>(
      new ClipboardSync(role, std::move(pasteboard), std::move(imageConverter), mainQueue, clock));
}

ClipboardSync::ClipboardSync(PeerRole role, std::shared_ptr<platform::Pasteboard> pasteboard,
                             std::shared_ptr<platform::ImageConverter> imageConverter, SerialQueue& mainQueue,
                             const Clock& clock)
    : role_(role),
      pasteboard_(std::move(pasteboard)),
      imageConverter_(std::move(imageConverter)),
      mainQueue_(mainQueue),
      clock_(clock) {}

ClipboardSync::~ClipboardSync() { timer_.cancel(); }

void ClipboardSync::onMain(std::function<void(ClipboardSync&)> work) {
  // The weak reference is locked only when the work runs, so work still queued after the last
  // owner lets go is skipped, and a successful lock keeps the object alive until the work ends.
  mainQueue_.async([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void ClipboardSync::start() {
  // What is on the clipboard when the session starts counts as in step; what is copied after that is sent,
  // also when the copy lands before the main queue gets to this start (a busy first frame, say).
  const std::int64_t countAtStart = pasteboard_->changeCount();
  // The counter is captured on the calling thread, before posting, so a copy made while this work
  // waits in the queue shows up as a difference at the first tick.
  onMain([countAtStart](ClipboardSync& self) {
    if (self.timer_) return;
    self.lastChangeCount_ = countAtStart;
    // The hash is noted only if nothing was copied since the call. Otherwise the new content would
    // be recorded as already synced, and pollIfChanged would drop it.
    if (self.pasteboard_->changeCount() == countAtStart) {
      if (const auto payload = self.readLocalPayload()) self.lastSyncedHash_ = payload->sha256Hex.str();
    }
    self.timer_ = self.mainQueue_.scheduleRepeating(pollInterval, [weak = self.weak_from_this()] {
      if (auto me = weak.lock()) me->pollIfChanged();
    });
  });
}

void ClipboardSync::stop() {
  onMain([](ClipboardSync& self) {
    self.timer_.cancel();
    // The empty task makes the timer test in start false again, so polling can be restarted.
    self.timer_ = ScheduledTask();
  });
}

void ClipboardSync::deliver(const ClipboardPayload& payload) {
  if (onLocalClipboardChange) onLocalClipboardChange(payload);
}

void ClipboardSync::pollIfChanged() {
  // Returns before touching the counter, so a copy made while disabled is still seen as a change
  // at the first tick after enabling.
  if (!isEnabled()) return;
  const std::int64_t count = pasteboard_->changeCount();
  if (count == lastChangeCount_) return;
  // Stored before the read, so content that yields no payload is not read again at every tick.
  lastChangeCount_ = count;
  const auto payload = readLocalPayload();
  // The counter also moves when the same content is copied again; the hash filters that out.
  if (!payload || payload->sha256Hex.str() == lastSyncedHash_) return;
  lastSyncedHash_ = payload->sha256Hex.str();
  deliver(*payload);
}

void ClipboardSync::pushCurrentClipboard() {
  onMain([](ClipboardSync& self) {
    const auto payload = self.readLocalPayload();
    if (!payload) return;
    // Recording hash and counter before delivery keeps the next tick from sending this content a
    // second time.
    self.lastSyncedHash_ = payload->sha256Hex.str();
    self.lastChangeCount_ = self.pasteboard_->changeCount();
    self.deliver(*payload);
  });
}

// Tries PNG, then TIFF converted to PNG, then RTF, then plain text, and returns the first that is
// present, not empty and within its limit. A form that fails falls through to the next, so a
// picture that cannot be converted may still be sent as its text.
std::optional<ClipboardPayload> ClipboardSync::readLocalPayload() {
  const std::uint64_t readTime = clock_.nowMicros();
  const auto binaryPayload = [&](ClipboardKind kind, std::vector<std::uint8_t> bytes, std::string text) {
    ClipboardPayload payload;
    payload.kind = kind;
    payload.text = std::move(text);
    // The hash must be taken before the bytes are moved into the payload on the next line.
    payload.sha256Hex = CryptoSession::sha256Hex(ByteView(bytes));
    payload.binaryData = Bytes(std::move(bytes));
    payload.sourceRole = role_;
    payload.timestampMicros = readTime;
    return payload;
  };

  if (syncImages()) {
    if (auto png = pasteboard_->data(PasteboardType::png, maxImageBytes); png && !png->empty()) {
      return binaryPayload(ClipboardKind::pngImage, std::move(*png), {});
    }
    if (auto tiff = pasteboard_->data(PasteboardType::tiff, maxTIFFBytes); tiff && !tiff->empty()) {
      auto converted = imageConverter_ ? imageConverter_->pngFromTIFF(*tiff) : std::nullopt;
      // The TIFF may be up to 64 MiB, but the converted PNG must fit the 4 MiB picture limit like
      // any other.
      if (converted && !converted->empty() && converted->size() <= static_cast<std::size_t>(maxImageBytes)) {
        return binaryPayload(ClipboardKind::pngImage, std::move(*converted), {});
      }
    }
  }
  if (auto rtf = pasteboard_->data(PasteboardType::rtf, maxRTFBytes); rtf && !rtf->empty()) {
    // The plain form travels beside the RTF only while it fits the text limit; a longer one is left out
    // and the RTF alone is sent.
    const auto plain = readableText(pasteboard_->data(PasteboardType::string, maxTextBytes));
    // The hash covers the RTF bytes alone; the plain form beside it does not affect whether
    // content counts as new.
    return binaryPayload(ClipboardKind::rtf, std::move(*rtf), plain.value_or(std::string()));
  }
  if (auto plain = readableText(pasteboard_->data(PasteboardType::string, maxTextBytes)); plain && !plain->empty()) {
    ClipboardPayload payload;
    payload.kind = ClipboardKind::text;
    payload.sha256Hex = CryptoSession::sha256Hex(std::string_view(*plain));
    payload.text = std::move(*plain);
    payload.sourceRole = role_;
    payload.timestampMicros = readTime;
    return payload;
  }
  return std::nullopt;
}

void ClipboardSync::applyRemote(ClipboardPayload payload) {
  // A payload carrying this side's own role is one it sent itself, so it is ignored.
  if (!isEnabled() || payload.sourceRole == role_) return;
  const auto overLimit = [](const std::optional<Bytes>& data, std::int64_t limit) {
    return data && data->size() > static_cast<std::size_t>(limit);
  };
  // Size and kind are checked before posting, so an oversized payload is never queued.
  switch (payload.resolvedKind()) {
    case ClipboardKind::pngImage:
      if (!syncImages() || overLimit(payload.binaryData, maxImageBytes)) return;
      break;
    case ClipboardKind::rtf:
      if (overLimit(payload.binaryData, maxRTFBytes)) return;
      break;
    case ClipboardKind::text:
      if (payload.text.size() > static_cast<std::size_t>(maxTextBytes)) return;
      break;
  }
  onMain([payload = std::move(payload)](ClipboardSync& self) {
    std::string hash = payload.sha256Hex.str();
    // A hash supplied with the payload is used as it is; without one it is computed over the
    // binary data if present, else the text, matching what readLocalPayload hashes.
    if (hash.empty()) {
      hash = payload.binaryData ? CryptoSession::sha256Hex(ByteView(*payload.binaryData))
                                : CryptoSession::sha256Hex(std::string_view(payload.text));
    }
    if (hash == self.lastSyncedHash_) return;
    // Noted before the write, so that if the same content is later read back from the pasteboard
    // with the same bytes, it is not delivered.
    self.lastSyncedHash_ = hash;
    self.writeLocalPayload(payload);
    // The write is this side's own change: the next tick must not send it back.
    self.lastChangeCount_ = self.pasteboard_->changeCount();
  });
}

void ClipboardSync::writeLocalPayload(const ClipboardPayload& payload) {
  std::vector<PasteboardItem> items;
  switch (payload.resolvedKind()) {
    case ClipboardKind::pngImage:
      if (payload.binaryData) items.push_back({PasteboardType::png, *payload.binaryData});
      break;
    case ClipboardKind::rtf:
      if (payload.binaryData) items.push_back({PasteboardType::rtf, *payload.binaryData});
      // The plain form only while it fits the text limit; a longer one is left to the RTF.
      if (!payload.text.empty() && payload.text.size() <= static_cast<std::size_t>(maxTextBytes)) {
        // RTF and plain text go in as two items of one write, so programs that cannot read RTF
        // still find text to paste.
        items.push_back({PasteboardType::string, bytesOf(payload.text.str())});
      }
      break;
    case ClipboardKind::text:
      items.push_back({PasteboardType::string, bytesOf(payload.text.str())});
      break;
  }
  pasteboard_->write(std::move(items));
}

}  // namespace kelvarin
