/*
 * Forwards both opening and the support query to AvCodecVideoDecoder, keeping no state; a codec
 * counts as decodable when findDecoder returns something for it.
 */
#include "KelvarinPlatform/Linux/LinuxVideoDecoderFactory.h"

#include "KelvarinPlatform/Linux/AvCodecVideoDecoder.h"

namespace kelvarin::platform {

VideoDecoderFactory::Opened LinuxVideoDecoderFactory::open(const VideoDecoderSettings& settings, Callbacks callbacks) {
  return AvCodecVideoDecoder::open(settings, std::move(callbacks));
}

bool LinuxVideoDecoderFactory::decodes(VideoCodecKind codec) { return AvCodecVideoDecoder::findDecoder(codec) != nullptr; }

}  // namespace kelvarin::platform
