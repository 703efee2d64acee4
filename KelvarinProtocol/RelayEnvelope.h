#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/KindTable.h"

namespace kelvarin {

// One address candidate of a peer for a direct UDP path.
struct PeerEndpoint {
  Text host{};  // IPv4 address or host name
  std::uint16_t port{};
  bool isReflexive{};  // as seen from outside the peer's NAT (false: a local address)

  bool operator==(const PeerEndpoint&) const = default;
  KELVARIN_JSON_FIELDS(PeerEndpoint, host, port, isReflexive)
};

// The fields of each relay message kind. `deviceID` is the nine-digit device code "123-456-789";
// `sessionToken` names one controller-host pairing at the relay; a `payload` is one control frame
// body (ControlData) or one media packet (MediaData).
namespace relay {

struct RegisterHost {
  std::optional<Text> deviceID{};
  Text deviceName{};
  std::optional<Text> authToken{};
  std::optional<Text> ownerToken{};

  bool operator==(const RegisterHost&) const = default;
  KELVARIN_JSON_FIELDS(RegisterHost, deviceID, deviceName, authToken, ownerToken)
};

struct Registered {
  Text deviceID{};
  std::uint16_t udpRelayPort{};
  std::optional<Text> ownerToken{};

  bool operator==(const Registered&) const = default;
  KELVARIN_JSON_FIELDS(Registered, deviceID, udpRelayPort, ownerToken)
};

struct ConnectToDevice {
  Text deviceID{};
  Text controllerName{};
  std::optional<Text> authToken{};

  bool operator==(const ConnectToDevice&) const = default;
  KELVARIN_JSON_FIELDS(ConnectToDevice, deviceID, controllerName, authToken)
};

struct PeerJoined {
  Text sessionToken{};
  Text peerName{};

  bool operator==(const PeerJoined&) const = default;
  KELVARIN_JSON_FIELDS(PeerJoined, sessionToken, peerName)
};

struct PeerCandidate {
  Text sessionToken{};
  PeerEndpoint endpoint{};

  bool operator==(const PeerCandidate&) const = default;
  KELVARIN_JSON_FIELDS(PeerCandidate, sessionToken, endpoint)
};

struct ControlData {
  Text sessionToken{};
  Bytes payload{};

  bool operator==(const ControlData&) const = default;
  KELVARIN_JSON_FIELDS(ControlData, sessionToken, payload)
};

struct MediaData {
  Text sessionToken{};
  Bytes payload{};

  bool operator==(const MediaData&) const = default;
  KELVARIN_JSON_FIELDS(MediaData, sessionToken, payload)
};

struct KeepAlive {
  bool operator==(const KeepAlive&) const = default;
  KELVARIN_JSON_FIELDS(KeepAlive)
};

struct PeerDisconnected {
  Text sessionToken{};
  Text reason{};

  bool operator==(const PeerDisconnected&) const = default;
  KELVARIN_JSON_FIELDS(PeerDisconnected, sessionToken, reason)
};

struct RelayError {
  Text message{};

  bool operator==(const RelayError&) const = default;
  KELVARIN_JSON_FIELDS(RelayError, message)
};

}  // namespace relay

// Every kind of relay message, in wire order: X(name, fields type). The name is the "type" text.
#define KELVARIN_RELAY_KINDS(X)              \
  X(registerHost, relay::RegisterHost)       \
  X(registered, relay::Registered)           \
  X(connectToDevice, relay::ConnectToDevice) \
  X(peerJoined, relay::PeerJoined)           \
  X(peerCandidate, relay::PeerCandidate)     \
  X(controlData, relay::ControlData)         \
  X(mediaData, relay::MediaData)             \
  X(keepAlive, relay::KeepAlive)             \
  X(peerDisconnected, relay::PeerDisconnected) \
  X(error, relay::RelayError)

enum class RelayKind { KELVARIN_RELAY_KINDS(KELVARIN_KIND_CASE) };

template <>
struct json::EnumNames<RelayKind> {
  static constexpr std::array names{KELVARIN_RELAY_KINDS(KELVARIN_KIND_NAME)};
};

inline constexpr std::size_t relayKindCount = json::EnumNames<RelayKind>::names.size();

#define KELVARIN_RELAY_BODY_TYPE(name, T) , T

// One relay-protocol message: a flat JSON object, "type" beside the kind's own fields.
class RelayEnvelope {
 public:
  using Kind = RelayKind;
  using Body = detail::VariantAfterFirst<void KELVARIN_RELAY_KINDS(KELVARIN_RELAY_BODY_TYPE)>::type;
  static_assert(std::variant_size_v<Body> == relayKindCount);

  // From any kind's fields (each kind has its own type): RelayEnvelope(relay::KeepAlive{}).
  template <class T>
    requires std::is_constructible_v<Body, T&&>
  RelayEnvelope(T&& body) : body_(std::forward<T>(body)) {}  // NOLINT(google-explicit-constructor)

  // One named constructor per kind.
#define KELVARIN_RELAY_FACTORY(name, T) \
  static RelayEnvelope name(T body) { return RelayEnvelope(std::move(body)); }
  KELVARIN_RELAY_KINDS(KELVARIN_RELAY_FACTORY)
#undef KELVARIN_RELAY_FACTORY

  RelayKind kind() const { return static_cast<RelayKind>(body_.index()); }
  std::string_view typeName() const { return toString(kind()); }
  const Body& body() const { return body_; }

  template <class T>
  const T& get() const {
    return std::get<T>(body_);
  }
  template <class T>
  const T* getIf() const {
    return std::get_if<T>(&body_);
  }

  bool operator==(const RelayEnvelope&) const = default;

  // "type" first, then the kind's fields at the same level. Throws EncodingError.
  JsonWriter toJsonValue() const;
  std::string toJson() const;

  // Looks up "type" (exact name), then reads that kind's fields from the same object; every other
  // key is ignored. Throws DecodingError.
  static RelayEnvelope fromJsonValue(const Json& object);
  static RelayEnvelope fromJson(ByteView bytes);
  static RelayEnvelope fromJson(std::string_view text);

 private:
  Body body_;
};

}  // namespace kelvarin

template <>
struct std::hash<kelvarin::PeerEndpoint> {
  std::size_t operator()(const kelvarin::PeerEndpoint& e) const noexcept {
    std::size_t h = std::hash<kelvarin::Text>{}(e.host);
    h ^= std::hash<std::uint32_t>{}((static_cast<std::uint32_t>(e.port) << 1) | (e.isReflexive ? 1u : 0u)) +
         0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};
