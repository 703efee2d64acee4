#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinPlatform/ScreenSource.h"

namespace kelvarin::platform {

// Scripted screens and windows for tests of the logic above capture. Records every spec a stream was
// started or updated with. As the desktop's streams do, a stream applies updates and calls its handlers
// (samples, stop, update completions) on the queue it was started on: `emitFrame`, `emitSample` and
// `stopWithError` post to the newest running stream's queue, and `flush` waits for what was posted.
class FakeScreenSource final : public ScreenSource {
 public:
  struct StreamRecord {
    CaptureSpec spec;                     // as started, then as last updated
    std::vector<CaptureSpec> updates;     // every live update, in order
    bool stopped = false;
    int frameRequests = 0;                // requestFrame calls
  };

  // Script.
  void setAccess(bool granted);
  // Whether its 10-bit pictures count as HDR10 (default: they do).
  void setDeliversHDR10(bool delivers) { hdr10_ = delivers; }
  bool deliversHDR10() override { return hdr10_; }
  void setDisplays(std::vector<ScreenDisplay> displays);
  void setWindows(std::vector<ScreenWindow> windows);
  void failDisplays(std::optional<std::string> error);    // the display query throws this text
  void failWindows(std::optional<std::string> error);
  void failStart(std::optional<std::string> error);       // start throws this text
  void failUpdates(std::optional<std::string> error);     // updates complete with this error
  // Whether a stream answers requestFrame with a frame, as a desktop does (default), or only counts it.
  void answerFrameRequests(bool answer);

  // Drive the newest running stream. Return false when no stream runs.
  bool emitFrame(int width = 0, int height = 0);          // 0 = the stream's spec size
  bool emitSample(FrameStatus status, bool withBuffer);
  bool stopWithError(const std::string& reason);
  // Waits until everything posted so far to the queues of running streams has run.
  void flush();
  // Called on the caller's thread whenever a stream's `update` is called, before the update is queued.
  // Set it before starting.
  std::function<void(const CaptureSpec&)> onUpdate;
  // Called on the caller's thread whenever the windows are listed, before they are. Set it before a query
  // can run.
  std::function<void()> onWindowQuery;

  // Observe.
  std::vector<StreamRecord> streams() const;
  int displayQueries() const;
  int windowQueries() const;
  // Every spec a still picture was asked for, in order.
  std::vector<CaptureSpec> stills() const;

  // ScreenSource
  bool hasAccess() override;
  std::vector<ScreenDisplay> displays() override;
  std::vector<ScreenWindow> windows() override;
  // From the scripted windows, on screen or not; not counted as a window query and never failing.
  std::optional<ScreenWindow> window(std::uint32_t windowID) override;
  // A black picture at the requested capture size, or the start failure when one is scripted.
  PixelBuffer captureStill(const CaptureSpec& spec) override;
  std::shared_ptr<ScreenStream> start(const CaptureSpec& spec, SerialQueue& queue, SampleHandler onSample,
                                      StopHandler onStopped) override;

  struct Stream;

 private:
  std::shared_ptr<Stream> running() const;
  void emitFrame(const std::shared_ptr<Stream>& stream, int width, int height);
  void post(SerialQueue& queue, std::function<void()> work);

  mutable std::mutex mutex_;
  bool access_ = true;
  std::atomic<bool> hdr10_{true};
  std::vector<ScreenDisplay> displays_;
  std::vector<ScreenWindow> windows_;
  std::optional<std::string> displaysError_, windowsError_, startError_, updateError_;
  bool answerFrameRequests_ = true;
  std::vector<std::shared_ptr<Stream>> streams_;
  int displayQueries_ = 0;
  int windowQueries_ = 0;
  std::vector<CaptureSpec> stills_;
  std::condition_variable settled_;
  std::uint64_t posted_ = 0;       // work handed to stream queues
  std::uint64_t outstanding_ = 0;  // of it, not yet run (nor dropped)
};

}  // namespace kelvarin::platform
