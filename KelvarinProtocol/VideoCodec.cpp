/*
 * Turns a JSON string into a codec value by folding its case first, so one comparison per alias
 * covers every spelling: "HEVC" becomes "hevc" and yields h265.
 */
#include "KelvarinProtocol/VideoCodec.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kelvarin::json {
namespace {

std::string lowercased(const std::string& text) {
  std::string out;
  // The root locale keeps the result independent of the machine's language settings; Turkish
  // rules, for instance, lower-case "I" differently.
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace

VideoCodec Codec<VideoCodec>::read(const Json& j) {
  if (!j.is_string()) typeMismatch("a string", j);
  const std::string name = lowercased(j.get_ref<const std::string&>());
  if (name == "h264" || name == "avc" || name == "avc1") return VideoCodec::h264;
  if (name == "h265" || name == "hevc" || name == "hvc1") return VideoCodec::h265;
  if (name == "av1" || name == "av01") return VideoCodec::av1;
  dataCorrupted("unknown video codec " + name);
}

}  // namespace kelvarin::json
