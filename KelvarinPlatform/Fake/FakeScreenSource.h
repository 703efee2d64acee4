#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinPlatform/ScreenSource.h"

namespace kelvarin::platform {

// Scripted screens and windows for tests of the logic above capture. Records every spec a stream was
// started or updated with; `emitFrame`, `emitIdle` and `stopWithError` act on the newest running stream
// and call its handlers on the calling thread.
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

  // Observe.
  std::vector<StreamRecord> streams() const;
  int displayQueries() const;
  int windowQueries() const;

  // ScreenSource
  bool hasAccess() override;
  std::vector<ScreenDisplay> displays() override;
  std::vector<ScreenWindow> windows() override;
  std::shared_ptr<ScreenStream> start(const CaptureSpec& spec, SerialQueue& queue, SampleHandler onSample,
                                      StopHandler onStopped) override;

  struct Stream;

 private:
  std::shared_ptr<Stream> running() const;
  void emitFrame(Stream& stream, int width, int height);

  mutable std::mutex mutex_;
  bool access_ = true;
  std::vector<ScreenDisplay> displays_;
  std::vector<ScreenWindow> windows_;
  std::optional<std::string> displaysError_, windowsError_, startError_, updateError_;
  bool answerFrameRequests_ = true;
  std::vector<std::shared_ptr<Stream>> streams_;
  int displayQueries_ = 0;
  int windowQueries_ = 0;
};

}  // namespace kelvarin::platform
