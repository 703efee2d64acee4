#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "KelvarinProtocol/AppActionRequest.h"
#include "KelvarinProtocol/AppIconPayload.h"
#include "KelvarinProtocol/AppIconRequest.h"
#include "KelvarinProtocol/AppListPayload.h"
#include "KelvarinProtocol/AppListRequest.h"
#include "KelvarinProtocol/AudioConfig.h"
#include "KelvarinProtocol/AuthChallenge.h"
#include "KelvarinProtocol/AuthResponse.h"
#include "KelvarinProtocol/AuthResult.h"
#include "KelvarinProtocol/ClipboardPayload.h"
#include "KelvarinProtocol/CursorShape.h"
#include "KelvarinProtocol/DeviceScreenStatus.h"
#include "KelvarinProtocol/DisplayList.h"
#include "KelvarinProtocol/FileTransferAccept.h"
#include "KelvarinProtocol/FileTransferCancel.h"
#include "KelvarinProtocol/FileTransferChunk.h"
#include "KelvarinProtocol/FileTransferComplete.h"
#include "KelvarinProtocol/FileTransferOffer.h"
#include "KelvarinProtocol/GamepadState.h"
#include "KelvarinProtocol/Hello.h"
#include "KelvarinProtocol/HostTelemetry.h"
#include "KelvarinProtocol/InputEvent.h"
#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/KeyframeRequest.h"
#include "KelvarinProtocol/KindTable.h"
#include "KelvarinProtocol/MediaFallbackNotice.h"
#include "KelvarinProtocol/NackRequest.h"
#include "KelvarinProtocol/PrintJobRequest.h"
#include "KelvarinProtocol/PrintJobResult.h"
#include "KelvarinProtocol/PrivacyScreenState.h"
#include "KelvarinProtocol/QoSReport.h"
#include "KelvarinProtocol/ResolutionChangeRequest.h"
#include "KelvarinProtocol/ResolutionStatusPayload.h"
#include "KelvarinProtocol/ScreenshotPayload.h"
#include "KelvarinProtocol/ScreenshotRequest.h"
#include "KelvarinProtocol/SelectShareWindowRequest.h"
#include "KelvarinProtocol/SessionClosedNotice.h"
#include "KelvarinProtocol/StreamInfo.h"
#include "KelvarinProtocol/StreamRequest.h"
#include "KelvarinProtocol/SwitchDisplayRequest.h"
#include "KelvarinProtocol/SystemCommand.h"
#include "KelvarinProtocol/TextFocusPayload.h"
#include "KelvarinProtocol/TimingProbe.h"
#include "KelvarinProtocol/USBDeviceDescriptor.h"
#include "KelvarinProtocol/USBTunnelPacket.h"
#include "KelvarinProtocol/VideoConfig.h"
#include "KelvarinProtocol/VirtualDisplayRequest.h"
#include "KelvarinProtocol/VirtualDisplayStatus.h"
#include "KelvarinProtocol/WindowListPayload.h"

namespace kelvarin {

// The payload of the two kinds that carry none.
struct NoPayload {
  bool operator==(const NoPayload&) const = default;
};

// Every kind of control message, in wire order: X(name, payload type) for the kinds with a payload,
// N(name) for the two without. The name is the "type" text.
#define KELVARIN_CONTROL_KINDS(X, N)                                                                       \
  X(hello, Hello)                                                                                          \
  X(authChallenge, AuthChallenge)                                                                          \
  X(authResponse, AuthResponse)                                                                            \
  X(authResult, AuthResult)                                                                                \
  X(displayList, DisplayList)                                                                              \
  X(switchDisplay, SwitchDisplayRequest)                                                                   \
  X(virtualDisplayRequest, VirtualDisplayRequest)                                                          \
  X(virtualDisplayStatus, VirtualDisplayStatus)                                                            \
  X(privacyScreen, PrivacyScreenState)                                                                     \
  X(streamInfo, StreamInfo)                                                                                \
  X(videoConfig, VideoConfig)                                                                              \
  X(audioConfig, AudioConfig)                                                                              \
  X(micAudioConfig, AudioConfig)                                                                           \
  X(startStream, StreamRequest)                                                                            \
  N(stopStream)                                                                                            \
  X(input, InputEvent)                                                                                     \
  X(gamepad, GamepadState)                                                                                 \
  X(cursorShape, CursorShape)                                                                              \
  X(ping, TimingProbe)                                                                                     \
  X(pong, TimingProbe)                                                                                     \
  X(qos, QoSReport)                                                                                        \
  X(hostTelemetry, HostTelemetry)                                                                          \
  X(requestKeyframe, KeyframeRequest)                                                                      \
  X(nack, NackRequest)                                                                                     \
  X(clipboard, ClipboardPayload)                                                                           \
  X(systemCommand, SystemCommand)                                                                          \
  X(fileOffer, FileTransferOffer)                                                                          \
  X(fileAccept, FileTransferAccept)                                                                        \
  X(fileChunk, FileTransferChunk)                                                                          \
  X(fileComplete, FileTransferComplete)                                                                    \
  X(fileCancel, FileTransferCancel)                                                                        \
  X(usbDeviceList, std::vector<USBDeviceDescriptor>)                                                       \
  X(usbAttach, Text) /* the USB/IP bus ID */                                                               \
  X(usbDetach, Text) /* the USB/IP bus ID */                                                               \
  X(usbTunnel, USBTunnelPacket)                                                                            \
  X(printJob, PrintJobRequest)                                                                             \
  X(printJobResult, PrintJobResult)                                                                        \
  X(resolutionChange, ResolutionChangeRequest)                                                             \
  X(resolutionStatus, ResolutionStatusPayload)                                                             \
  N(requestWindowList)                                                                                     \
  X(windowList, WindowListPayload)                                                                         \
  X(selectShareWindow, SelectShareWindowRequest)                                                           \
  X(requestAppList, AppListRequest)                                                                        \
  X(appList, AppListPayload)                                                                               \
  X(requestAppIcons, AppIconRequest)                                                                       \
  X(appIcon, AppIconPayload)                                                                               \
  X(appAction, AppActionRequest)                                                                           \
  X(textFocus, TextFocusPayload)                                                                           \
  X(deviceScreenStatus, DeviceScreenStatus)                                                                \
  X(sessionClosed, SessionClosedNotice)                                                                    \
  X(requestScreenshot, ScreenshotRequest)                                                                  \
  X(screenshot, ScreenshotPayload)                                                                         \
  X(mediaFallback, MediaFallbackNotice)                                                                    \
  X(mediaTunnel, Bytes) /* one whole media packet as it would travel in a datagram */                      \
  X(error, Text)        /* a failure text */

enum class ControlKind { KELVARIN_CONTROL_KINDS(KELVARIN_KIND_CASE, KELVARIN_KIND_CASE) };

template <>
struct json::EnumNames<ControlKind> {
  static constexpr std::array names{KELVARIN_CONTROL_KINDS(KELVARIN_KIND_NAME, KELVARIN_KIND_NAME)};
};

inline constexpr std::size_t controlKindCount = json::EnumNames<ControlKind>::names.size();

#define KELVARIN_CONTROL_PAYLOAD_TYPE(name, T) , T
#define KELVARIN_CONTROL_NO_PAYLOAD_TYPE(name) , NoPayload

// One message of the control channel: a kind and the payload of that kind. The kind is the variant's
// index, so kinds sharing a payload type (ping and pong, audioConfig and micAudioConfig, usbAttach,
// usbDetach and error) stay different messages and a payload can never sit under the wrong kind.
class ControlMessage {
 public:
  using Kind = ControlKind;
  using Payload = detail::VariantAfterFirst<void KELVARIN_CONTROL_KINDS(KELVARIN_CONTROL_PAYLOAD_TYPE,
                                                                         KELVARIN_CONTROL_NO_PAYLOAD_TYPE)>::type;
  template <ControlKind K>
  using PayloadOf = std::variant_alternative_t<static_cast<std::size_t>(K), Payload>;

  static_assert(std::variant_size_v<Payload> == controlKindCount);

  template <ControlKind K>
  static ControlMessage make(PayloadOf<K> payload) {
    return ControlMessage(Payload(std::in_place_index<static_cast<std::size_t>(K)>, std::move(payload)));
  }

  // One named constructor per kind: ControlMessage::hello(Hello{...}), ControlMessage::stopStream(), ...
#define KELVARIN_CONTROL_FACTORY(name, T) \
  static ControlMessage name(T payload) { return make<ControlKind::name>(std::move(payload)); }
#define KELVARIN_CONTROL_EMPTY_FACTORY(name) \
  static ControlMessage name() { return make<ControlKind::name>(NoPayload{}); }
  KELVARIN_CONTROL_KINDS(KELVARIN_CONTROL_FACTORY, KELVARIN_CONTROL_EMPTY_FACTORY)
#undef KELVARIN_CONTROL_FACTORY
#undef KELVARIN_CONTROL_EMPTY_FACTORY

  ControlKind kind() const { return static_cast<ControlKind>(payload_.index()); }
  // The "type" text of the kind.
  std::string_view typeName() const { return toString(kind()); }
  const Payload& payload() const { return payload_; }

  // The payload; throws std::bad_variant_access when the message is of another kind.
  template <ControlKind K>
  const PayloadOf<K>& get() const {
    return std::get<static_cast<std::size_t>(K)>(payload_);
  }
  // The payload, or null when the message is of another kind.
  template <ControlKind K>
  const PayloadOf<K>* getIf() const {
    return std::get_if<static_cast<std::size_t>(K)>(&payload_);
  }

  // Copying, moving, comparing and destroying a message run over every kind it may hold: defined once,
  // where the message is defined, rather than in every file that handles messages.
  ControlMessage(const ControlMessage& other);
  ControlMessage(ControlMessage&& other) noexcept;
  ControlMessage& operator=(const ControlMessage& other);
  ControlMessage& operator=(ControlMessage&& other) noexcept;
  ~ControlMessage();

  // Same kind and equal payloads.
  bool operator==(const ControlMessage& other) const;

  // {"type": name, "payload": ...}; no "payload" key for the kinds without one.
  // Throws EncodingError for a payload that cannot be written (a non-finite float).
  JsonWriter toJsonValue() const;
  std::string toJson() const;

  // The kind comes from "type" alone (exact name); "payload" must be present and not null except
  // for the two kinds without payload, which do not look at it. Throws DecodingError.
  static ControlMessage fromJsonValue(const Json& object);
  static ControlMessage fromJson(ByteView bytes);
  static ControlMessage fromJson(std::string_view text);

 private:
  explicit ControlMessage(Payload&& payload);

  Payload payload_;
};

namespace json {

template <>
struct Codec<ControlMessage> {
  static JsonWriter write(const ControlMessage& m) { return m.toJsonValue(); }
  static ControlMessage read(const Json& j) { return ControlMessage::fromJsonValue(j); }
};

}  // namespace json
}  // namespace kelvarin
