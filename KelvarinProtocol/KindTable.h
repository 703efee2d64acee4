#pragma once

// Helpers for tagged values whose kinds come from one X-macro table of (name, payload type) rows:
// the control message and the relay envelope. The table generates the kind enumeration, its names
// (the "type" texts), the payload variant and the decoder table, so no kind is written out twice.

#include <string>
#include <string_view>
#include <variant>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// Row expanders for the tables.
#define KELVARIN_KIND_CASE(name, ...) name,
#define KELVARIN_KIND_NAME(name, ...) std::string_view(#name),

namespace detail {

// std::variant of every type but the first: lets a table expand to ", T" per row behind a leading
// placeholder, with no trailing comma to worry about.
template <class Placeholder, class... Ts>
struct VariantAfterFirst {
  using type = std::variant<Ts...>;
};

}  // namespace detail

namespace json {

// Reads the "type" tag of a tagged object: present, a string, and one of E's names exactly.
template <StringEnum E>
E readKindTag(const Json& object, std::string_view family) {
  requireObject(object);
  const Text tag = readRequired<Text>(object, "type");
  const std::string& name = tag.str();
  if (auto kind = fromString<E>(name)) return *kind;
  // Echo a bounded part of the peer's text: it ends up in a log line.
  constexpr std::size_t maxEchoedBytes = 64;
  throw DecodingError(DecodingError::Kind::dataCorrupted,
                      "unknown " + std::string(family) + " type \"" + name.substr(0, maxEchoedBytes) + "\"", "type");
}

}  // namespace json
}  // namespace kelvarin
