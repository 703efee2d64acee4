#include "KelvarinProtocol/DeviceCapabilities.h"

namespace kelvarin {
namespace {

// Reads one codec name the way the lenient list reader does: the name is quoted and read again as
// a JSON string (so escapes inside it are interpreted), then handed to the lenient codec reader.
std::optional<VideoCodec> codecFromName(const std::string& name) {
  try {
    const Json reparsed = json::parse("\"" + name + "\"");
    return json::fromJson<VideoCodec>(reparsed);
  } catch (const DecodingError&) {
    return std::nullopt;
  }
}

std::vector<std::string> codecNames(const Json& j) {
  const auto it = j.find("codecs");
  if (it == j.end() || it->is_null() || !it->is_array()) return {"h264"};
  std::vector<std::string> names;
  for (const auto& element : *it) {
    if (!element.is_string()) return {"h264"};
    names.push_back(element.get<std::string>());
  }
  return names;
}

}  // namespace

DeviceCapabilities DeviceCapabilities::readJson(const Json& j) {
  json::requireObject(j);
  DeviceCapabilities caps;
  for (const auto& name : codecNames(j)) {
    if (auto codec = codecFromName(name)) caps.codecs.push_back(*codec);
  }
  if (caps.codecs.empty()) caps.codecs = {VideoCodec::h264};

  constexpr auto fields = jsonFields();
  std::apply(
      [&](const auto&... field) {
        auto readOne = [&](const auto& f) {
          using M = std::remove_cvref_t<decltype(caps.*f.member)>;
          if constexpr (std::is_same_v<M, bool>) {
            caps.*f.member = json::readOptional<bool>(j, f.key).value_or(false);
          } else if constexpr (json::IsOptional<M>::value) {
            caps.*f.member = json::readOptional<typename M::value_type>(j, f.key);
          }
        };
        (readOne(field), ...);
      },
      fields);
  return caps;
}

}  // namespace kelvarin
