#pragma once

// The host's sound: the system-audio encoder for the viewers and the playback of a controller's
// microphone, behind the interfaces the agent drives.

#include <memory>

#include "KelvarinHost/HostServices.h"
#include "KelvarinPlatform/AudioCodec.h"
#include "KelvarinPlatform/AudioSink.h"

namespace kelvarin {

// The codecs and the sound device the host's audio works with; the services keep them alive.
struct HostAudioPorts {
  std::shared_ptr<platform::AudioEncoderFactory> encoders;
  std::shared_ptr<platform::AudioDecoderFactory> decoders;
  // Where a controller's microphone is played (and its virtual microphone made).
  std::shared_ptr<platform::AudioSink> microphoneOutput;
};

std::shared_ptr<AudioEncoderService> makeAudioEncoderService(std::shared_ptr<platform::AudioEncoderFactory> encoders);
std::shared_ptr<ReverseMicReceiverService> makeReverseMicService(std::shared_ptr<platform::AudioDecoderFactory> decoders,
                                                                 std::shared_ptr<platform::AudioSink> output);

// Puts both audio services into `services`, in place of the null ones.
void wireHostAudio(HostServices& services, const HostAudioPorts& ports);

}  // namespace kelvarin
