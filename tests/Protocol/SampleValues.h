#pragma once

// Sample values for every protocol record, built from the records' own field lists, so a new field
// or a new kind is covered without touching the tests.

#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "KelvarinProtocol/ControlMessage.h"
#include "KelvarinProtocol/GamepadButtons.h"
#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin::samples {

// full: every optional present; minimal: every optional absent.
enum class Fill { full, minimal };

template <class T, class Enable = void>
struct Sampler;

template <class T>
T sample(Fill fill) {
  return Sampler<T>::make(fill);
}

template <>
struct Sampler<bool> {
  static bool make(Fill) { return true; }
};

// The extreme of each integer type, so the widest values travel in every round trip.
template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Sampler<T> {
  static T make(Fill) { return std::is_signed_v<T> ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max(); }
};

template <>
struct Sampler<double> {
  static double make(Fill) { return -1234.0625; }
};

template <>
struct Sampler<float> {
  static float make(Fill) { return 0.1f; }
};

template <>
struct Sampler<Text> {
  // A decomposed accent and a CJK character: exercises UTF-8 and canonical equality.
  static Text make(Fill) { return Text("Cafe\xCC\x81 \xE4\xB8\xAD"); }
};

template <>
struct Sampler<Bytes> {
  static Bytes make(Fill) { return Bytes{0x00, 0x01, 0xFE, 0xFF, 0x7F}; }
};

template <>
struct Sampler<NoPayload> {
  static NoPayload make(Fill) { return {}; }
};

template <>
struct Sampler<GamepadButtons> {
  static GamepadButtons make(Fill) { return {GamepadButtons::a, GamepadButtons::dpadUp}; }
};

// The last case: never the value a default-constructed field holds.
template <json::StringEnum E>
struct Sampler<E> {
  static E make(Fill) { return allCases<E>().back(); }
};

template <class T>
struct Sampler<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  static std::vector<T> make(Fill fill) { return {sample<T>(fill), sample<T>(fill)}; }
};

template <class T>
struct Sampler<std::optional<T>> {
  static std::optional<T> make(Fill fill) {
    if (fill == Fill::minimal) return std::nullopt;
    return sample<T>(fill);
  }
};

template <json::Record R>
struct Sampler<R> {
  static R make(Fill fill) {
    R record{};
    std::apply([&](const auto&... field) { ((record.*field.member = sampleFor(field, fill)), ...); },
               R::jsonFields());
    return record;
  }
  template <class M>
  static M sampleFor(const json::Field<R, M>&, Fill fill) {
    return sample<M>(fill);
  }
};

// A sample message of kind K.
template <ControlKind K>
ControlMessage sampleMessage(Fill fill) {
  return ControlMessage::make<K>(sample<ControlMessage::PayloadOf<K>>(fill));
}

using MessageMaker = ControlMessage (*)(Fill);

template <std::size_t... I>
constexpr std::array<MessageMaker, sizeof...(I)> makeMessageMakers(std::index_sequence<I...>) {
  return {&sampleMessage<static_cast<ControlKind>(I)>...};
}

// One maker per kind, indexed by kind.
inline constexpr auto messageMakers = makeMessageMakers(std::make_index_sequence<controlKindCount>{});

inline ControlMessage sampleMessage(ControlKind kind, Fill fill) {
  return messageMakers[static_cast<std::size_t>(kind)](fill);
}

}  // namespace kelvarin::samples
