#pragma once

// The JSON form of every protocol record, written once:
// - keys are exactly the member names (generated from them by KELVARIN_JSON_FIELDS);
// - required fields are always written and must be present and not null on reading;
// - optional fields are left out when absent and read as absent when missing or null;
// - keys a reader does not know are ignored;
// - enumerations travel as their case names, matched exactly;
// - integers must be JSON integers (or integral numbers) that fit the field; a boolean is not a number;
// - non-finite floats cannot be written; a float that overflows `float` cannot be read;
// - byte strings are strict standard base64.
// Records list their fields with KELVARIN_JSON_FIELDS; a record whose reader must be lenient adds a
// static `readJson(const Json&)`, used in place of the generic reader.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "KelvarinProtocol/Base64.h"
#include "KelvarinProtocol/Bytes.h"
#include "KelvarinProtocol/ForEachMacro.h"
#include "KelvarinProtocol/Text.h"

namespace kelvarin {

// Parsed JSON (std::map-backed objects: parsing stays linear in the number of keys).
using Json = nlohmann::json;
// JSON being written (keys keep their declaration order, which keeps logs readable).
using JsonWriter = nlohmann::ordered_json;

// A record or message that cannot be read from its JSON.
class DecodingError : public std::runtime_error {
 public:
  enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

  DecodingError(Kind kind, const std::string& description, std::string path = {})
      : std::runtime_error(description), kind_(kind), path_(std::move(path)) {}

  Kind kind() const { return kind_; }
  // Where in the document the failure sits, for example "payload.capabilities.codecs[1]".
  const std::string& path() const { return path_; }
  void prependPath(std::string_view component);

 private:
  Kind kind_;
  std::string path_;
};

// A value that cannot be written (a NaN or infinite float).
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace json {

// ---- enumerations travelling as their case names --------------------------------------------------

template <class E>
struct EnumNames;  // specialised by KELVARIN_STRING_ENUM: static constexpr std::array names

template <class E>
concept StringEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

}  // namespace json

template <json::StringEnum E>
constexpr std::string_view toString(E value) {
  return json::EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// Exact match, letter case included; any other text gives no value.
template <json::StringEnum E>
constexpr std::optional<E> fromString(std::string_view text) {
  const auto& names = json::EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Every case, in declaration order.
template <json::StringEnum E>
constexpr auto allCases() {
  std::array<E, json::EnumNames<E>::names.size()> cases{};
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = static_cast<E>(i);
  return cases;
}

#define KELVARIN_ENUM_NAME(ctx, name) std::string_view(#name)
// Declares `enum class Name { cases... }` whose JSON and raw texts are the case names.
// Use at namespace kelvarin scope.
#define KELVARIN_STRING_ENUM(Name, ...)                                                      \
  enum class Name { __VA_ARGS__ };                                                           \
  template <>                                                                                \
  struct json::EnumNames<Name> {                                                             \
    static constexpr std::array names{KELVARIN_FOR_EACH(KELVARIN_ENUM_NAME, _, __VA_ARGS__)}; \
  }

namespace json {

// ---- record field lists ---------------------------------------------------------------------------

template <class R, class M>
struct Field {
  const char* key;
  M R::*member;
};

#define KELVARIN_JSON_FIELD(R, name) ::kelvarin::json::Field<R, decltype(R::name)>{#name, &R::name}
// Inside a record: lists its members, in declaration order, as its JSON fields.
#define KELVARIN_JSON_FIELDS(R, ...) \
  static constexpr auto jsonFields() { return std::make_tuple(KELVARIN_FOR_EACH(KELVARIN_JSON_FIELD, R, __VA_ARGS__)); }

template <class R>
concept Record = requires { R::jsonFields(); };

template <class R>
concept HasCustomReader = requires(const Json& j) {
  { R::readJson(j) } -> std::same_as<R>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---- failures -------------------------------------------------------------------------------------

[[noreturn]] void typeMismatch(const char* expected, const Json& found);
[[noreturn]] void dataCorrupted(const std::string& description);
[[noreturn]] void outOfRange(const char* type, const Json& found);
void requireObject(const Json& j);

// ---- per-type codecs: static JsonWriter write(const T&); static T read(const Json&) ---------------

template <class T, class Enable = void>
struct Codec;

template <class T>
T readValue(const Json& j, std::string_view pathComponent);

template <>
struct Codec<bool> {
  static JsonWriter write(bool v) { return v; }
  static bool read(const Json& j) {
    if (!j.is_boolean()) typeMismatch("a boolean", j);
    return j.get<bool>();
  }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Codec<T> {
  static JsonWriter write(T v) { return v; }
  static T read(const Json& j) {
    using L = std::numeric_limits<T>;
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(L::max())) outOfRange(typeName(), j);
      return static_cast<T>(v);
    }
    if (j.is_number_integer()) {
      const auto v = j.get<std::int64_t>();
      const bool fits = v < 0 ? v >= static_cast<std::int64_t>(L::min())
                              : static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(L::max());
      if (!fits) outOfRange(typeName(), j);
      return static_cast<T>(v);
    }
    if (j.is_number_float()) {
      // Integral values written as floats (2.0, 1e3) are accepted; fractions are not.
      const double d = j.get<double>();
      if (!std::isfinite(d) || d != std::trunc(d)) outOfRange(typeName(), j);
      // 2^(digits) is exact in a double: compare against it, never against (double)max.
      const double upper = std::ldexp(1.0, L::digits);
      const double lower = std::is_signed_v<T> ? -upper : 0.0;
      if (d < lower || d >= upper) outOfRange(typeName(), j);
      return static_cast<T>(d);
    }
    typeMismatch("an integer", j);
  }
  static const char* typeName() {
    if constexpr (std::is_signed_v<T>) return sizeof(T) == 8 ? "Int64" : sizeof(T) == 4 ? "Int32" : "Int16";
    else return sizeof(T) == 8 ? "UInt64" : sizeof(T) == 4 ? "UInt32" : sizeof(T) == 2 ? "UInt16" : "UInt8";
  }
};

template <>
struct Codec<double> {
  static JsonWriter write(double v) {
    if (!std::isfinite(v)) throw EncodingError("a floating-point value that is not finite cannot be written");
    return v;
  }
  static double read(const Json& j) {
    if (!j.is_number()) typeMismatch("a number", j);
    return j.get<double>();
  }
};

template <>
struct Codec<float> {
  static JsonWriter write(float v);  // the shortest text that reads back as the same float
  static float read(const Json& j) {
    if (!j.is_number()) typeMismatch("a number", j);
    const double d = j.get<double>();
    // Refused only when it would round to infinity: the shortest text of the largest float
    // (3.4028235e+38, as we write it) is a little above it as a double and rounds down to it.
    constexpr double overflowFrom = 0x1.ffffffp+127;  // halfway between the largest float and 2^128
    if (!(std::fabs(d) < overflowFrom)) outOfRange("Float", j);
    const float largest = std::numeric_limits<float>::max();
    if (std::fabs(d) > largest) return d > 0 ? largest : -largest;
    return static_cast<float>(d);
  }
};

template <>
struct Codec<Text> {
  static JsonWriter write(const Text& v) { return v.str(); }
  static Text read(const Json& j) {
    if (!j.is_string()) typeMismatch("a string", j);
    return Text(j.get_ref<const std::string&>());
  }
};

template <>
struct Codec<Bytes> {
  static JsonWriter write(const Bytes& v) { return Base64::encode(v); }
  static Bytes read(const Json& j) {
    if (!j.is_string()) typeMismatch("a base64 string", j);
    auto bytes = Base64::decode(j.get_ref<const std::string&>());
    if (!bytes) dataCorrupted("invalid base64 data");
    return std::move(*bytes);
  }
};

template <StringEnum E>
struct Codec<E> {
  static JsonWriter write(E v) { return std::string(toString(v)); }
  static E read(const Json& j) {
    if (!j.is_string()) typeMismatch("a string", j);
    const auto& text = j.get_ref<const std::string&>();
    if (auto v = fromString<E>(text)) return *v;
    dataCorrupted("cannot initialize enumeration from invalid value " + text);
  }
};

template <class T>
  requires(!std::same_as<T, std::uint8_t>)
struct Codec<std::vector<T>> {
  static JsonWriter write(const std::vector<T>& v) {
    JsonWriter out = JsonWriter::array();
    for (const auto& element : v) out.push_back(Codec<T>::write(element));
    return out;
  }
  static std::vector<T> read(const Json& j) {
    if (!j.is_array()) typeMismatch("an array", j);
    std::vector<T> out;
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) out.push_back(readValue<T>(j[i], "[" + std::to_string(i) + "]"));
    return out;
  }
};


// ---- field helpers (also used by hand-written lenient readers) ------------------------------------

// Reads `j` as a T, naming `pathComponent` in the error's path on failure.
template <class T>
T readValue(const Json& j, std::string_view pathComponent) {
  try {
    return Codec<T>::read(j);
  } catch (DecodingError& e) {
    e.prependPath(pathComponent);
    throw;
  }
}

// A required key: present and not null.
template <class T>
T readRequired(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) throw DecodingError(DecodingError::Kind::keyNotFound, std::string("key not found: ") + key, key);
  if (it->is_null()) {
    throw DecodingError(DecodingError::Kind::valueNotFound, std::string("null value for required key ") + key, key);
  }
  return readValue<T>(*it, key);
}

// An optional key: missing or null reads as absent.
template <class T>
std::optional<T> readOptional(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return readValue<T>(*it, key);
}

template <Record R>
struct Codec<R> {
  static JsonWriter write(const R& record) {
    JsonWriter out = JsonWriter::object();
    std::apply([&](const auto&... field) { (writeField(out, record, field), ...); }, R::jsonFields());
    return out;
  }

  static R read(const Json& j) {
    if constexpr (HasCustomReader<R>) {
      return R::readJson(j);
    } else {
      requireObject(j);
      R record{};
      std::apply([&](const auto&... field) { (readField(j, record, field), ...); }, R::jsonFields());
      return record;
    }
  }

 private:
  template <class M>
  static void writeField(JsonWriter& out, const R& record, const Field<R, M>& field) {
    const M& value = record.*field.member;
    if constexpr (IsOptional<M>::value) {
      if (value) out[field.key] = Codec<typename M::value_type>::write(*value);
    } else {
      out[field.key] = Codec<M>::write(value);
    }
  }

  template <class M>
  static void readField(const Json& j, R& record, const Field<R, M>& field) {
    if constexpr (IsOptional<M>::value) {
      record.*field.member = readOptional<typename M::value_type>(j, field.key);
    } else {
      record.*field.member = readRequired<M>(j, field.key);
    }
  }
};

// ---- whole documents ------------------------------------------------------------------------------

// No record of ours nests more than a handful of objects and arrays; a document nested deeper than
// this is refused at once, before it costs time or memory.
inline constexpr std::size_t maxNestingDepth = 64;

// Standard JSON only, nested at most maxNestingDepth deep. Failures become DecodingError(dataCorrupted).
Json parse(std::string_view text);
Json parse(ByteView bytes);

// Compact text; invalid UTF-8 inside a text becomes U+FFFD rather than failing the whole message.
std::string dump(const JsonWriter& value);

template <class T>
JsonWriter toJson(const T& value) {
  return Codec<T>::write(value);
}

template <class T>
T fromJson(const Json& j) {
  return Codec<T>::read(j);
}

template <class T>
std::string encode(const T& value) {
  return dump(Codec<T>::write(value));
}

template <class T>
T decode(std::string_view text) {
  return Codec<T>::read(parse(text));
}

}  // namespace json
}  // namespace kelvarin
