/*
 * Turns relay messages into flat JSON objects and back. Writing visits the alternative held in the
 * variant and merges its fields beside the type name. Reading looks the type name up as a
 * RelayKind and uses its number to pick a decoder from a table. Both directions depend on the enum
 * and the variant listing the kinds in the same order.
 */
#include "KelvarinProtocol/RelayEnvelope.h"

#include <array>
#include <type_traits>

namespace kelvarin {
namespace {

using Decoder = RelayEnvelope (*)(const Json&);

template <std::size_t I>
RelayEnvelope decodeAt(const Json& object) {
  // The kind's fields sit beside "type"; "type" itself is simply a key the fields reader ignores.
  return RelayEnvelope(json::fromJson<std::variant_alternative_t<I, RelayEnvelope::Body>>(object));
}

template <std::size_t... I>
constexpr std::array<Decoder, sizeof...(I)> makeDecoders(std::index_sequence<I...>) {
  return {&decodeAt<I>...};
}

// Entry i builds alternative i of Body, so a kind's numeric value is its index here.
constexpr auto decoders = makeDecoders(std::make_index_sequence<relayKindCount>{});

}  // namespace

JsonWriter RelayEnvelope::toJsonValue() const {
  JsonWriter out = JsonWriter::object();
  out["type"] = std::string(typeName());
  std::visit(
      [&out](const auto& body) {
        JsonWriter fields = json::toJson(body);
        for (auto& [key, value] : fields.items()) out[key] = std::move(value);
      },
      body_);
  return out;
}

std::string RelayEnvelope::toJson() const { return json::dump(toJsonValue()); }

RelayEnvelope RelayEnvelope::fromJsonValue(const Json& object) {
  const auto kind = json::readKindTag<RelayKind>(object, "relay message");
  return decoders[static_cast<std::size_t>(kind)](object);
}

RelayEnvelope RelayEnvelope::fromJson(ByteView bytes) { return fromJsonValue(json::parse(bytes)); }

RelayEnvelope RelayEnvelope::fromJson(std::string_view text) { return fromJsonValue(json::parse(text)); }

}  // namespace kelvarin
