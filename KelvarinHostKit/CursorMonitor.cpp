/*
 * Samples the cursor on a repeating main-queue timer, turns its pixels into a PNG shape and
 * reports the shape when its hash differs from the last one reported. Public calls pass through
 * onMain, which keeps the hash, the last shape and the timer on one queue without a lock. Capture
 * and hashing feed startOnMain, pollOnce and emitOnMain alike; only the first two record the hash
 * as reported.
 */
#include "KelvarinHostKit/CursorMonitor.h"

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "KelvarinCore/CryptoPrimitives.h"
#include "KelvarinCore/PngEncoder.h"

namespace kelvarin {

namespace {

constexpr double kMinimumPollHz = 5;
constexpr double kMaximumPollHz = 60;
constexpr std::size_t kHashBytes = 12;

struct HintNames {
  const char* hint;
  std::initializer_list<std::string_view> names;
};

// Cursor names of the X cursor font and of the common cursor themes, by the standard cursor they stand for;
// the first row that names a cursor gives its hint.
const HintNames kSystemHints[] = {
    {"arrow", {"left_ptr", "default", "arrow", "top_left_arrow"}},
    {"iBeam", {"xterm", "text", "ibeam"}},
    {"pointingHand", {"hand2", "hand1", "pointer", "pointing_hand"}},
    {"openHand", {"openhand", "grab"}},
    {"closedHand", {"closedhand", "grabbing"}},
    {"crosshair", {"crosshair", "cross", "tcross"}},
    {"resizeLeftRight", {"sb_h_double_arrow", "ew-resize", "col-resize", "h_double_arrow"}},
    {"resizeUpDown", {"sb_v_double_arrow", "ns-resize", "row-resize", "v_double_arrow"}},
};

// Shifts take the low byte first whatever the byte order of the host, so hashes agree between
// machines: 1.0 becomes six zero bytes, then f0 3f.
void appendLittleEndian(Bytes& out, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

}  // namespace

std::shared_ptr<CursorMonitor> CursorMonitor::create(double pollHz, platform::CursorSource& source,
                                                     SerialQueue& mainQueue) {
  return std::make_shared<CursorMonitor>(Private{}, pollHz, source, mainQueue);
}

CursorMonitor::CursorMonitor(Private, double pollHz, platform::CursorSource& source, SerialQueue& mainQueue)
    : source_(source), mainQueue_(mainQueue), pollInterval_(pollInterval(pollHz)) {}

CursorMonitor::~CursorMonitor() { timer_.cancel(); }

double CursorMonitor::pollInterval(double pollHz) {
  // Not-a-number is tested by name because each comparison with it is false and std::max would
  // hand it on. A rate of 1 is raised to 5 and gives 0.2 seconds; 100 gives 1/60.
  if (std::isnan(pollHz) || pollHz >= kMaximumPollHz) return 1 / kMaximumPollHz;
  return 1 / std::max(pollHz, kMinimumPollHz);
}

void CursorMonitor::onMain(std::function<void(CursorMonitor&)> work) {
  if (mainQueue_.isCurrent()) {
    work(*this);
    return;
  }
  // The weak pointer lets work that is still queued when the last owner lets go do nothing.
  mainQueue_.async([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void CursorMonitor::start() {
  onMain([](CursorMonitor& self) { self.startOnMain(); });
}

void CursorMonitor::stop() {
  onMain([](CursorMonitor& self) { self.stopOnMain(); });
}

void CursorMonitor::emitCurrentShape(ShapeHandler to) {
  onMain([to = std::move(to)](CursorMonitor& self) { self.emitOnMain(to); });
}

void CursorMonitor::startOnMain() {
  if (timer_) return;
  lastHash_.clear();
  // A failed capture does not prevent polling: the hash stays empty, so the first poll that
  // succeeds reports its shape.
  if (auto shape = captureCurrentCursor()) {
    lastHash_ = shape->hash.str();
    lastShape_ = *shape;
    report(*shape);
  }
  const auto interval = std::chrono::duration_cast<SerialQueue::Clock::duration>(std::chrono::duration<double>(pollInterval_));
  timer_ = mainQueue_.scheduleRepeating(interval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->pollOnce(false);
  });
}

void CursorMonitor::stopOnMain() {
  timer_.cancel();
  // An empty task is what startOnMain tests for, so without this a later start would return early.
  // lastShape_ stays, and emitCurrentShape can still answer after a stop.
  timer_ = {};
  lastHash_.clear();
}

void CursorMonitor::emitOnMain(const ShapeHandler& to) {
  // lastHash_ is left alone here, so handing a shape to one caller does not keep the next poll
  // from reporting it to onCursorShapeChanged.
  if (!lastShape_) lastShape_ = captureCurrentCursor();
  if (lastShape_ && to) to(*lastShape_);
}

void CursorMonitor::pollOnce(bool force) {
  auto shape = captureCurrentCursor();
  if (!shape) return;
  if (!force && shape->hash.str() == lastHash_) return;
  lastHash_ = shape->hash.str();
  lastShape_ = *shape;
  report(*shape);
}

void CursorMonitor::report(const CursorShape& shape) {
  if (onCursorShapeChanged) onCursorShapeChanged(shape);
}

std::optional<CursorShape> CursorMonitor::captureCurrentCursor() {
  const auto image = source_.currentCursor();
  if (!image || image->width <= 0 || image->height <= 0) return std::nullopt;
  const std::size_t pixels = static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height);
  // The loop below reads one value for each pixel, so an image whose buffer does not match its
  // size is refused.
  if (image->argb.size() != pixels) return std::nullopt;

  Bytes rgba(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    // Each value holds alpha in its top byte, then red, green and blue; 0x80FF0000 becomes the
    // bytes ff 00 00 80.
    const std::uint32_t argb = image->argb[i];
    rgba[4 * i] = static_cast<std::uint8_t>(argb >> 16);
    rgba[4 * i + 1] = static_cast<std::uint8_t>(argb >> 8);
    rgba[4 * i + 2] = static_cast<std::uint8_t>(argb);
    rgba[4 * i + 3] = static_cast<std::uint8_t>(argb >> 24);
  }
  auto png = encodePNG(rgba, image->width, image->height);
  if (!png) return std::nullopt;

  // Pixel scale 1: pixels are points.
  CursorShape shape;
  shape.width = image->width;
  shape.height = image->height;
  shape.hotSpotX = image->hotSpotX;
  shape.hotSpotY = image->hotSpotY;
  // The hash must be taken before the next line moves the PNG bytes away.
  shape.hash = shapeHash(*png, shape.hotSpotX, shape.hotSpotY);
  shape.pngData = std::move(*png);
  shape.isHidden = false;
  if (auto hint = detectSystemHint(image->name)) shape.systemHint = Text(std::move(*hint));
  return shape;
}

std::string CursorMonitor::shapeHash(ByteView png, double hotSpotX, double hotSpotY) {
  Bytes input(png.begin(), png.end());
  appendLittleEndian(input, hotSpotX);
  appendLittleEndian(input, hotSpotY);
  const auto digest = crypto::sha256(input);
  std::string hex;
  hex.reserve(2 * kHashBytes);
  for (std::size_t i = 0; i < kHashBytes; ++i) {
    // Two digits and the closing zero byte.
    char pair[3];
    // The zero padding keeps each byte two digits wide, so 10 gives "0a" and the length stays 24.
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

std::optional<std::string> CursorMonitor::detectSystemHint(std::string_view cursorName) {
  if (cursorName.empty()) return std::nullopt;
  for (const auto& row : kSystemHints) {
    for (std::string_view name : row.names) {
      if (name == cursorName) return std::string(row.hint);
    }
  }
  return std::nullopt;
}

}  // namespace kelvarin
