/*
 * Writes control messages as JSON and reads them back. Writing visits the variant to find the
 * codec of the payload it holds; reading takes the kind from "type" and uses it as an index into a
 * table of decoders, one per kind, built at compile time.
 */
#include "KelvarinProtocol/ControlMessage.h"

#include <array>
#include <type_traits>

namespace kelvarin {
namespace {

using Payload = ControlMessage::Payload;
using Decoder = ControlMessage (*)(const Json&);

template <std::size_t I>
ControlMessage decodeAt(const Json& object) {
  constexpr auto kind = static_cast<ControlKind>(I);
  using T = std::variant_alternative_t<I, Payload>;
  if constexpr (std::is_same_v<T, NoPayload>) {
    return ControlMessage::make<kind>(NoPayload{});  // "payload" is not looked at
  } else {
    return ControlMessage::make<kind>(json::readRequired<T>(object, "payload"));
  }
}

template <std::size_t... I>
constexpr std::array<Decoder, sizeof...(I)> makeDecoders(std::index_sequence<I...>) {
  return {&decodeAt<I>...};
}

constexpr auto decoders = makeDecoders(std::make_index_sequence<controlKindCount>{});

}  // namespace

ControlMessage::ControlMessage(Payload&& payload) : payload_(std::move(payload)) {}
ControlMessage::ControlMessage(const ControlMessage& other) = default;
ControlMessage::ControlMessage(ControlMessage&& other) noexcept = default;
ControlMessage& ControlMessage::operator=(const ControlMessage& other) = default;
ControlMessage& ControlMessage::operator=(ControlMessage&& other) noexcept = default;
ControlMessage::~ControlMessage() = default;
bool ControlMessage::operator==(const ControlMessage& other) const = default;

JsonWriter ControlMessage::toJsonValue() const {
  JsonWriter out = JsonWriter::object();
  // The name comes from the variant index, so ping and pong are written differently although both
  // hold a TimingProbe.
  out["type"] = std::string(typeName());
  std::visit(
      [&out](const auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (!std::is_same_v<T, NoPayload>) out["payload"] = json::Codec<T>::write(payload);
      },
      payload_);
  return out;
}

std::string ControlMessage::toJson() const { return json::dump(toJsonValue()); }

ControlMessage ControlMessage::fromJsonValue(const Json& object) {
  const auto kind = json::readKindTag<ControlKind>(object, "control message");
  // The kind must be settled first, because it alone decides which type "payload" is read as.
  return decoders[static_cast<std::size_t>(kind)](object);
}

ControlMessage ControlMessage::fromJson(ByteView bytes) { return fromJsonValue(json::parse(bytes)); }

ControlMessage ControlMessage::fromJson(std::string_view text) { return fromJsonValue(json::parse(text)); }

}  // namespace kelvarin
