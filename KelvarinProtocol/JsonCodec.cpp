#include "KelvarinProtocol/JsonCodec.h"

#include <charconv>
#include <cstdlib>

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

Json parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const nlohmann::json::exception& e) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, std::string("invalid JSON: ") + e.what());
  }
}

Json parse(ByteView bytes) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string dump(const JsonWriter& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace json
}  // namespace kelvarin
