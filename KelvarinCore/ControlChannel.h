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
  // From now on frames in both directions are sealed and opened with `session`.
  virtual void enableEncryption(std::shared_ptr<CryptoSession> session) = 0;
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
