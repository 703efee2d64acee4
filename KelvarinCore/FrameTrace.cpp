/*
 * Collects timestamps for video frames in bounded maps and writes each finished frame as one text
 * line to a shared file. On the host, a record opens when the frame is packetized and is written
 * when as many packets have been sent as it was split into. On the client, a record opens on
 * receipt, gains decode times, and is written when that frame or a later one is drawn. Each side
 * guards its map with its own mutex and takes the file's mutex inside it, so the lock order is map
 * first, then file.
 */
#include "KelvarinCore/FrameTrace.h"

#include <cinttypes>
#include <cstdlib>

#include "KelvarinProtocol/VideoPacketHeader.h"

namespace kelvarin {

namespace {

// Frames that never complete (a packet lost for good) are forgotten after this many newer ones.
constexpr std::size_t kMaximumOpenFrames = 256;

// The maps are ordered, so begin() is the lowest frame id or presentation time. A 257th entry
// pushes out one, possibly the entry just added, so references into the map must not be used
// afterwards. The caller holds the map's mutex.
template <typename Map>
void forgetOldest(Map& frames) {
  while (frames.size() > kMaximumOpenFrames) frames.erase(frames.begin());
}

}  // namespace

std::shared_ptr<FrameTrace> FrameTrace::fromEnvironment(const char* variable) {
  const char* path = std::getenv(variable);
  if (!path || !*path) return nullptr;
  std::FILE* file = std::fopen(path, "ae");
  if (!file) {
    std::fprintf(stderr, "%s: cannot open %s\n", variable, path);
    return nullptr;
  }
  // setvbuf has to come before any other operation on the stream.
  std::setvbuf(file, nullptr, _IOLBF, 0);  // whole lines, even when the program is killed
  // The trace object now owns the file and closes it in its destructor.
  return std::make_shared<FrameTrace>(file);
}

FrameTrace::~FrameTrace() { std::fclose(file_); }

void FrameTrace::writeLine(const std::string& line) {
  // One lock covers both writes, so another thread's line cannot land between the text and its
  // newline.
  std::lock_guard guard(mutex_);
  std::fputs(line.c_str(), file_);
  std::fputc('\n', file_);
}

void HostFrameTrace::packetized(std::uint32_t frameID, std::uint64_t captureMicros, std::uint64_t encodeStartMicros,
                                std::uint64_t encodeEndMicros, std::uint64_t packetizedMicros, std::size_t packets) {
  std::lock_guard guard(mutex_);
  // Assigning a whole new Record also resets the sent count to zero.
  frames_[frameID] = Record{.capture = captureMicros,
                            .encodeStart = encodeStartMicros,
                            .encodeEnd = encodeEndMicros,
                            .packetized = packetizedMicros,
                            .packets = packets};
  forgetOldest(frames_);
}

void HostFrameTrace::sent(std::span<const ByteView> packets, std::uint64_t nowMicros) {
  std::lock_guard guard(mutex_);
  for (const ByteView packet : packets) {
    const auto header = VideoPacketHeader::decode(packet);
    if (!header || header->isAudio() || header->isMicAudio()) continue;
    const auto found = frames_.find(header->frameID);
    if (found == frames_.end()) continue;  // a repair of a frame already written
    Record& r = found->second;
    if (r.sent++ == 0) r.firstSent = nowMicros;
    r.lastSent = nowMicros;
    if (r.sent < r.packets) continue;
    // The longest line is 86 characters of labels plus 150 digits, 236 in all, so it fits with its
    // terminator.
    char line[256];
    std::snprintf(line, sizeof line,
                  "host frame=%" PRIu32 " capture=%" PRIu64 " encodeStart=%" PRIu64 " encodeEnd=%" PRIu64
                  " packetized=%" PRIu64 " packets=%zu firstSent=%" PRIu64 " lastSent=%" PRIu64,
                  header->frameID, r.capture, r.encodeStart, r.encodeEnd, r.packetized, r.packets, r.firstSent,
                  r.lastSent);
    trace_->writeLine(line);
    // r points into this entry, so the erase comes after its last use.
    frames_.erase(found);
  }
}

void ClientFrameTrace::received(std::uint32_t frameID, std::uint64_t presentationMicros,
                                std::uint64_t firstPacketMicros, std::uint64_t completeMicros) {
  std::lock_guard guard(mutex_);
  Record& r = frames_[presentationMicros];
  r.frameID = frameID;
  r.firstPacket = firstPacketMicros;
  r.complete = completeMicros;
  forgetOldest(frames_);
}

void ClientFrameTrace::decoded(std::uint64_t presentationMicros, std::uint64_t decodeStartMicros,
                               std::uint64_t decodeEndMicros) {
  std::lock_guard guard(mutex_);
  const auto found = frames_.find(presentationMicros);
  if (found == frames_.end()) return;
  found->second.decodeStart = decodeStartMicros;
  found->second.decodeEnd = decodeEndMicros;
}

void ClientFrameTrace::enqueued(std::uint64_t presentationMicros) {
  std::lock_guard guard(mutex_);
  lastEnqueued_ = presentationMicros;
}

std::uint64_t ClientFrameTrace::lastEnqueued() {
  std::lock_guard guard(mutex_);
  return lastEnqueued_;
}

void ClientFrameTrace::drawn(std::uint64_t presentationMicros, std::uint64_t drawStartMicros,
                             std::uint64_t swapEndMicros) {
  std::lock_guard guard(mutex_);
  const auto shown = frames_.find(presentationMicros);
  // A frame already written is gone from the map, so drawing it again adds no second line.
  if (shown == frames_.end()) return;
  // Older frames were replaced before a draw took them.
  for (auto older = frames_.begin(); older != shown; older = frames_.erase(older)) write(older->first, older->second, 0, 0);
  // With 100, 200 and 300 open, drawing 300 writes 100 and 200 with zero draw times first, then
  // 300.
  write(shown->first, shown->second, drawStartMicros, swapEndMicros);
  frames_.erase(shown);
}

// Called with mutex_ held.
void ClientFrameTrace::write(std::uint64_t presentation, const Record& r, std::uint64_t drawStart,
                             std::uint64_t swapEnd) {
  char line[256];
  std::snprintf(line, sizeof line,
                "client frame=%" PRIu32 " presentation=%" PRIu64 " firstPacket=%" PRIu64 " complete=%" PRIu64
                " decodeStart=%" PRIu64 " decodeEnd=%" PRIu64 " drawStart=%" PRIu64 " swapEnd=%" PRIu64,
                r.frameID, presentation, r.firstPacket, r.complete, r.decodeStart, r.decodeEnd, drawStart, swapEnd);
  trace_->writeLine(line);
}

}  // namespace kelvarin
