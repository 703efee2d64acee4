/*
 * Fits the audio encoder and the microphone receiver to the service interfaces the agent drives.
 * Sound to send goes in through encode, and the results come back through the two callbacks on the
 * service. A controller's microphone goes the other way: configure and enqueue hand it to a
 * receiver that was given the output sink. Each adapter shares ownership of the codec factory its
 * worker refers to, so the caller may drop its own pointer once the service is made.
 */
#include "KelvarinHost/HostAudioServices.h"

#include "KelvarinHostKit/AudioEncoder.h"
#include "KelvarinHostKit/ReverseMicReceiver.h"

namespace kelvarin {

namespace {

class AudioEncoderAdapter final : public AudioEncoderService {
 public:
  // The encoder is opened on the member encoders_, because the parameter has already been moved
  // from by then.
  explicit AudioEncoderAdapter(std::shared_ptr<platform::AudioEncoderFactory> encoders)
      : encoders_(std::move(encoders)), encoder_(AudioCodec::aacLC, *encoders_) {
    // The agent sets this adapter's callbacks once, before any audio flows; they are read at each call.
    encoder_.onAudioConfig = [this](const AudioConfig& config) {
      if (onAudioConfig) onAudioConfig(config);
    };
    encoder_.onEncodedAudio = [this](const kelvarin::EncodedAudioFrame& frame) {
      // The encoder's frame and the service's frame are separate types, so the data and the time
      // are carried over by field.
      if (onEncodedAudio) onEncodedAudio({.data = frame.data, .presentationTimeMicros = frame.presentationTimeMicros});
    };
  }

  AudioCodec preferredCodec() const override { return encoder_.preferredCodec(); }
  void setPreferredCodec(AudioCodec codec) override { encoder_.setPreferredCodec(codec); }
  void encode(const platform::AudioSampleBuffer& sampleBuffer) override { encoder_.encode(sampleBuffer); }
  void reset() override { encoder_.reset(); }

 private:
  const std::shared_ptr<platform::AudioEncoderFactory> encoders_;
  AudioEncoder encoder_;  // after the factory it opens its codecs from
};

class ReverseMicAdapter final : public ReverseMicReceiverService {
 public:
  ReverseMicAdapter(std::shared_ptr<platform::AudioDecoderFactory> decoders, std::shared_ptr<platform::AudioSink> output)
      : decoders_(std::move(decoders)), receiver_(std::make_shared<ReverseMicReceiver>(*decoders_, std::move(output))) {}

  void configure(const AudioConfig& config) override { receiver_->configure(config); }
  // The payload is a view, so its bytes are copied into a buffer the receiver can own after the
  // caller's memory is gone.
  void enqueue(ByteView payload) override { receiver_->enqueue(Bytes(payload.begin(), payload.end())); }
  void stop() override { receiver_->stop(); }

 private:
  const std::shared_ptr<platform::AudioDecoderFactory> decoders_;
  // After the factory: its queue ends, and its virtual microphone goes, before the codecs do.
  const std::shared_ptr<ReverseMicReceiver> receiver_;
};

}  // namespace

std::shared_ptr<AudioEncoderService> makeAudioEncoderService(std::shared_ptr<platform::AudioEncoderFactory> encoders) {
  return std::make_shared<AudioEncoderAdapter>(std::move(encoders));
}

std::shared_ptr<ReverseMicReceiverService> makeReverseMicService(std::shared_ptr<platform::AudioDecoderFactory> decoders,
                                                                 std::shared_ptr<platform::AudioSink> output) {
  return std::make_shared<ReverseMicAdapter>(std::move(decoders), std::move(output));
}

void wireHostAudio(HostServices& services, const HostAudioPorts& ports) {
  services.audioEncoder = makeAudioEncoderService(ports.encoders);
  services.reverseMic = makeReverseMicService(ports.decoders, ports.microphoneOutput);
}

}  // namespace kelvarin
