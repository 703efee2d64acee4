#pragma once

// The client's sound: the host's system audio played here, and this machine's microphone sent to the
// host, behind the interfaces the session drives.

#include <memory>

#include "KelvarinClient/ClientServices.h"
#include "KelvarinPlatform/AudioCodec.h"
#include "KelvarinPlatform/AudioSink.h"
#include "KelvarinPlatform/AudioSource.h"

namespace kelvarin {

// The codecs and sound devices of one session; the services keep them alive.
struct ClientAudioPorts {
  std::shared_ptr<platform::AudioEncoderFactory> encoders;
  std::shared_ptr<platform::AudioDecoderFactory> decoders;
  std::shared_ptr<platform::AudioSink> output;
  std::shared_ptr<platform::AudioSource> microphone;
};

std::shared_ptr<RemoteAudioPlayerService> makeRemoteAudioPlayerService(
    std::shared_ptr<platform::AudioDecoderFactory> decoders, std::shared_ptr<platform::AudioSink> output);
// Prefers Opus, as the session's microphone does.
std::shared_ptr<RemoteMicCapturerService> makeRemoteMicCapturerService(
    std::shared_ptr<platform::AudioEncoderFactory> encoders, std::shared_ptr<platform::AudioSource> microphone);

// Puts the player and the microphone into `services`, in place of the null ones.
void wireClientAudio(ClientServices& services, const ClientAudioPorts& ports);

}  // namespace kelvarin
