#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "KelvarinProtocol/ControlMessage.h"

namespace kelvarin {

class CryptoSession;

// The state a control channel reports through `onStateChange`.
struct ControlConnectionState {
  enum class Case { failed, connecting, ready, cancelled };

  Case kind = Case::connecting;
  std::string failureText;  // meant for the user; only for `failed`

  static ControlConnectionState failed(std::string text) { return {Case::failed, std::move(text)}; }
  static ControlConnectionState connecting() { return {Case::connecting, {}}; }
  static ControlConnectionState ready() { return {Case::ready, {}}; }
  static ControlConnectionState cancelled() { return {Case::cancelled, {}}; }

  bool isFailed() const { return kind == Case::failed; }
  // Same case and, for `failed`, the same text.
  bool operator==(const ControlConnectionState&) const = default;
};

std::string toString(const ControlConnectionState& state);
inline std::ostream& operator<<(std::ostream& out, const ControlConnectionState& state) {
  return out << toString(state);
}

// What the host agent and the client session program against: one session's control messages,
// reliably and in order, sealed once a crypto session is installed. Implemented by the direct TCP
// connection and by the relay client. Owners set both callbacks before `start()`.
class ControlChannel {
 public:
  using State = ControlConnectionState;
  using MessageHandler = std::function<void(const ControlMessage&)>;
  using StateHandler = std::function<void(const State&)>;

  virtual ~ControlChannel() = default;

  // Names the peer in log lines and user-facing texts.
  virtual const std::string& remoteDescription() const = 0;
  // From now on frames in both directions are sealed and opened with `session`. Also resumes reading
  // when it is paused (see pauseReadingAfter).
  virtual void enableEncryption(std::shared_ptr<CryptoSession> session) = 0;

  // The handshake seam. The peer seals every frame that follows its authentication result, and the
  // owner can only install the session once it has handled that result, perhaps on another thread.
  // So that no sealed frame is read as clear meanwhile, the owner arms a pause:
  //
  //   channel->pauseReadingAfter(ControlKind::authResult);   // before start(), or any time before
  //                                                           // that message arrives; any thread
  //   channel->onMessage = [...](const ControlMessage& m) {
  //     // hand `m` to the session's thread; there, on an accepting result:
  //     //   session->establish(...); channel->enableEncryption(session);   // reading resumes sealed
  //     // on a refusing one: channel->close() (or resumeReading() to keep reading in clear)
  //   };
  //
  // Once a message of `kind` has been handed to onMessage, the channel reads nothing further (frames
  // already received stay buffered, and the peer's close is noticed later) until enableEncryption()
  // or resumeReading() is called. The frames after it are then opened with whatever session is
  // installed at that moment. The pause is armed once: it fires for the first such message only.
  // close() works while paused.
  virtual void pauseReadingAfter(ControlKind kind) = 0;
  // Ends a pause that pauseReadingAfter caused; does nothing when reading is not paused. Any thread.
  virtual void resumeReading() = 0;
  // Begins connecting (outgoing) or serving (incoming).
  virtual void start() = 0;
  // Queues one message for sending; returns at once.
  virtual void send(const ControlMessage& message) = 0;
  // Tears the channel down.
  virtual void close() = 0;

  MessageHandler onMessage;
  StateHandler onStateChange;
};

}  // namespace kelvarin
