#include "KelvarinProtocol/JsonCodec.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <simdjson.h>
#include <unicode/utf8.h>

namespace kelvarin {

void DecodingError::prependPath(std::string_view component) {
  if (path_.empty()) {
    path_ = component;
  } else if (!path_.empty() && path_.front() == '[') {
    path_ = std::string(component) + path_;
  } else {
    path_ = std::string(component) + "." + path_;
  }
}

namespace json {
namespace {

std::string kindOf(const Json& j) {
  if (j.is_boolean()) return "a boolean";
  if (j.is_number()) return "a number";
  return std::string("a ") + j.type_name();
}

}  // namespace

void typeMismatch(const char* expected, const Json& found) {
  throw DecodingError(DecodingError::Kind::typeMismatch,
                      std::string("expected ") + expected + " but found " + kindOf(found));
}

void dataCorrupted(const std::string& description) {
  throw DecodingError(DecodingError::Kind::dataCorrupted, description);
}

void outOfRange(const char* type, const Json& found) {
  throw DecodingError(DecodingError::Kind::dataCorrupted,
                      "number " + found.dump() + " does not fit in " + type);
}

void requireObject(const Json& j) {
  if (!j.is_object()) typeMismatch("an object", j);
}

JsonWriter Codec<float>::write(float v) {
  if (!std::isfinite(v)) throw EncodingError("a floating-point value that is not finite cannot be written");
  // Write the shortest decimal that reads back as this float (0.1f as 0.1, not 0.10000000149011612).
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  *result.ptr = '\0';
  return std::strtod(buffer, nullptr);
}

namespace {

// Documents up to this size (a file chunk message is about 88 kB) keep the parser's buffers, roughly
// 15 bytes per document byte, for the next call on the same thread; after a larger one (a print job,
// a screenshot) they are given back.
constexpr std::size_t retainedParserCapacity = 128 * 1024;

Json fromSimdjson(simdjson::dom::element element) {
  using Type = simdjson::dom::element_type;
  switch (element.type()) {
    case Type::OBJECT: {
      Json object = Json::object();
      // Assignment in document order: with a repeated key the last value wins.
      const simdjson::dom::object fields = element.get_object().value_unsafe();
      for (auto field : fields) object[std::string(field.key)] = fromSimdjson(field.value);
      return object;
    }
    case Type::ARRAY: {
      Json array = Json::array();
      const simdjson::dom::array values = element.get_array().value_unsafe();
      for (auto value : values) array.push_back(fromSimdjson(value));
      return array;
    }
    case Type::STRING:
      return std::string(element.get_string().value_unsafe());
    case Type::INT64: {
      // Non-negative integers are unsigned numbers, as the reference reader makes them: the integer
      // codecs rely on that for their range checks.
      const std::int64_t v = element.get_int64().value_unsafe();
      if (v >= 0) return static_cast<std::uint64_t>(v);
      return v;
    }
    case Type::UINT64:
      return element.get_uint64().value_unsafe();
    case Type::DOUBLE:
      return element.get_double().value_unsafe();
    case Type::BOOL:
      return element.get_bool().value_unsafe();
    case Type::NULL_VALUE:
      return nullptr;
  }
  return nullptr;
}

[[noreturn]] void tooDeep() {
  throw DecodingError(DecodingError::Kind::dataCorrupted,
                      "invalid JSON: nested deeper than " + std::to_string(maxNestingDepth) + " levels");
}

Json parseWithReference(std::string_view text) {
  // Refuses deep nesting as the fast reader does (whatever else made that one refuse the document):
  // the depth given is the number of objects and arrays around the one that starts.
  const nlohmann::json::parser_callback_t limitDepth = [](int depth, nlohmann::json::parse_event_t event, Json&) {
    const bool opens =
        event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= maxNestingDepth) tooDeep();
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limitDepth, true, false);
  } catch (const nlohmann::json::exception& e) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, std::string("invalid JSON: ") + e.what());
  }
}

simdjson::dom::parser depthLimitedParser() {
  simdjson::dom::parser parser;
  // Later growth keeps this depth (the parser reallocates with its current one). The parser counts a
  // value inside the innermost object or array as one level more.
  if (parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, maxNestingDepth + 1) != simdjson::SUCCESS) {
    throw std::bad_alloc();
  }
  return parser;
}

}  // namespace

Json parse(std::string_view text) {
  // The fast reader takes every well-formed document of ordinary depth, several times faster than
  // the reference reader on long strings (base64 file chunks). Deep nesting it refuses for good:
  // handing that to the reference reader would build the whole deep structure first. Whatever else
  // it refuses (malformed text, a byte-order mark, integers beyond 64 bits) goes to the reference
  // reader, which gives the verdict and the error text.
  if (text.empty()) return parseWithReference(text);
  thread_local simdjson::dom::parser parser = depthLimitedParser();
  simdjson::dom::element root;
  const auto error = parser.parse(text.data(), text.size()).get(root);
  std::optional<Json> result;
  if (!error) result = fromSimdjson(root);
  if (parser.capacity() > retainedParserCapacity) parser = depthLimitedParser();
  if (result) return std::move(*result);
  if (error == simdjson::DEPTH_ERROR) tooDeep();
  return parseWithReference(text);
}

Json parse(ByteView bytes) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

constexpr char hexDigits[] = "0123456789abcdef";
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Whether none of 8 bytes needs attention (a control character, '"', '\\' or a non-ASCII byte):
// lets long texts such as base64 data be skipped a word at a time.
bool plainWord(const std::uint8_t* p) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if (w & highs) return false;
  const auto hasZeroByte = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  const bool hasControl = ((w - ones * 0x20) & ~w & highs) != 0;  // exact while every byte is below 0x80
  return !hasControl && !hasZeroByte(w ^ (ones * '"')) && !hasZeroByte(w ^ (ones * '\\'));
}

void appendEscaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t runStart = 0;
  std::int32_t i = 0;
  const auto flush = [&](std::int32_t end) { out.append(text.data() + runStart, static_cast<std::size_t>(end - runStart)); };
  while (i < length) {
    while (i + 8 <= length && plainWord(s + i)) i += 8;
    if (i >= length) break;
    const std::uint8_t c = s[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;  // the common case: copied in one run
      continue;
    }
    if (c >= 0x80) {
      const std::int32_t start = i;
      UChar32 scalar;
      U8_NEXT(s, i, length, scalar);
      if (scalar >= 0) continue;  // well-formed: stays in the run
      flush(start);
      out += replacementCharacter;
      runStart = i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hexDigits[c >> 4];
        out += hexDigits[c & 0xF];
    }
    runStart = ++i;
  }
  flush(length);
  out += '"';
}

void dumpInto(std::string& out, const JsonWriter& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ',';
        first = false;
        appendEscaped(out, key);
        out += ':';
        dumpInto(out, element);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        dumpInto(out, element);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      appendEscaped(out, value.get_ref<const std::string&>());
      return;
    default:
      // Numbers, booleans and null as the reference writer formats them.
      out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace

// Compact, in one pass over the tree; texts are copied in runs and invalid UTF-8 becomes U+FFFD.
std::string dump(const JsonWriter& value) {
  std::string out;
  dumpInto(out, value);
  return out;
}

}  // namespace json
}  // namespace kelvarin
