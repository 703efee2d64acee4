#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "KelvarinPlatform/CursorSource.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinProtocol/Bytes.h"
#include "KelvarinProtocol/CursorShape.h"

namespace kelvarin {

// Watches the desktop's cursor and reports each new shape once, as PNG with its size, hot spot, a short hash
// that identifies picture and hot spot (viewers cache images by it), and a hint when it is a standard cursor.
// For viewers that draw the pointer themselves.
//
// Everything runs on the main queue: `start`, `stop` and `emitCurrentShape` run at once when called there and
// are queued to it otherwise; the poll timer fires there, and the callbacks are called there. Queued work and
// the timer hold the monitor weakly; releasing it stops the timer.
class CursorMonitor : public std::enable_shared_from_this<CursorMonitor> {
 public:
  using ShapeHandler = std::function<void(const CursorShape&)>;

  // Polls `pollHz` times a second, held to 5…60 (not a number: 60). `source` must outlive the monitor.
  static std::shared_ptr<CursorMonitor> create(double pollHz, platform::CursorSource& source,
                                               SerialQueue& mainQueue = MainQueue::shared());
  ~CursorMonitor();
  CursorMonitor(const CursorMonitor&) = delete;
  CursorMonitor& operator=(const CursorMonitor&) = delete;

  // Reports the current shape at once, then polls. Does nothing while already polling.
  void start();
  // Stops polling and forgets the last reported hash, so the next start reports the shape again.
  void stop();
  // Hands `to` the last captured shape, or captures one now (remembered, but not counted as reported).
  // Calls nothing when no shape can be had.
  void emitCurrentShape(ShapeHandler to);

  // Every new shape. Set it before `start`, or on the main queue.
  ShapeHandler onCursorShapeChanged;

  // Seconds between polls.
  double pollInterval() const { return pollInterval_; }
  static double pollInterval(double pollHz);

  // One poll (the timer's tick): captures the cursor and reports it when `force` is set or its hash differs
  // from the last reported one. On the main queue.
  void pollOnce(bool force);
  // The current cursor as a shape; absent when there is none or its image cannot be encoded.
  std::optional<CursorShape> captureCurrentCursor();

  // Main queue only.
  const std::string& lastHash() const { return lastHash_; }
  const std::optional<CursorShape>& lastShape() const { return lastShape_; }

  // SHA-256 over the PNG bytes, then the hot spot's x and y as little-endian IEEE 754 doubles; the first 12
  // bytes of the digest as 24 lowercase hexadecimal digits.
  static std::string shapeHash(ByteView png, double hotSpotX, double hotSpotY);
  // The standard cursor a cursor name stands for ("arrow", "iBeam", "pointingHand", "openHand", "closedHand",
  // "crosshair", "resizeLeftRight", "resizeUpDown"); absent for other and empty names.
  static std::optional<std::string> detectSystemHint(std::string_view cursorName);

 private:
  struct Private {};

 public:
  CursorMonitor(Private, double pollHz, platform::CursorSource& source, SerialQueue& mainQueue);

 private:
  void onMain(std::function<void(CursorMonitor&)> work);
  void startOnMain();
  void stopOnMain();
  void emitOnMain(const ShapeHandler& to);
  void report(const CursorShape& shape);

  platform::CursorSource& source_;
  SerialQueue& mainQueue_;
  const double pollInterval_;

  // Main queue only.
  ScheduledTask timer_;
  std::string lastHash_;
  std::optional<CursorShape> lastShape_;
};

}  // namespace kelvarin
