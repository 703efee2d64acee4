/*
 * Puts the core's audio player and microphone capturer behind the service interfaces the session
 * drives. Playback calls go straight down to the player. On the microphone side, start and stop go
 * down, while audio configurations and encoded packets come back up through callbacks. Each
 * adapter shares ownership of the factories and devices that its core object is given by
 * dereference, so these last as long as the adapter does.
 */
#include "KelvarinClient/ClientAudioServices.h"

#include "KelvarinCore/RemoteAudioPlayer.h"
#include "KelvarinCore/RemoteMicCapturer.h"

namespace kelvarin {

namespace {

class RemoteAudioPlayerAdapter final : public RemoteAudioPlayerService {
 public:
  // Neither `decoders` nor the factory behind it may be null: it is dereferenced here. The player
  // is built from the member, since the parameter has already been moved from.
  RemoteAudioPlayerAdapter(std::shared_ptr<platform::AudioDecoderFactory> decoders,
                           std::shared_ptr<platform::AudioSink> output)
      : decoders_(std::move(decoders)), player_(std::make_shared<RemoteAudioPlayer>(*decoders_, std::move(output))) {}

  void configure(const AudioConfig& config) override { player_->configure(config); }
  // Copies the viewed bytes, so what the player receives does not depend on the caller's buffer.
  void enqueue(ByteView payload) override { player_->enqueue(Bytes(payload.begin(), payload.end())); }
  bool isMuted() const override { return player_->isMuted(); }
  void setMuted(bool muted) override { player_->setMuted(muted); }
  void stop() override { player_->stop(); }

 private:
  const std::shared_ptr<platform::AudioDecoderFactory> decoders_;
  const std::shared_ptr<RemoteAudioPlayer> player_;  // after the codecs it decodes with
};

class RemoteMicCapturerAdapter final : public RemoteMicCapturerService,
                                       public std::enable_shared_from_this<RemoteMicCapturerAdapter> {
 public:
  static constexpr bool preferOpus = true;

  RemoteMicCapturerAdapter(std::shared_ptr<platform::AudioEncoderFactory> encoders,
                           std::shared_ptr<platform::AudioSource> microphone)
      : encoders_(std::move(encoders)),
        microphone_(std::move(microphone)),
        capturer_(std::make_shared<RemoteMicCapturer>(preferOpus, *encoders_, *microphone_)) {}

  // The capturer reports on its own queue; a report racing with this adapter's end finds it gone.
  void forwardReports() {
    // A weak reference, because the adapter owns the capturer that holds this callback: a strong
    // one would form a cycle and neither would be freed. The adapter's own callback is looked up
    // at each report, so it may be assigned after forwardReports() has run; while it is empty, the
    // report is dropped.
    capturer_->onAudioConfig = [weak = weak_from_this()](const AudioConfig& config) {
      auto self = weak.lock();
      if (self && self->onAudioConfig) self->onAudioConfig(config);
    };
    capturer_->onEncodedPacket = [weak = weak_from_this()](const Bytes& packet, std::uint64_t timeMicros) {
      auto self = weak.lock();
      if (self && self->onEncodedPacket) self->onEncodedPacket(packet, timeMicros);
    };
  }

  void start() override { capturer_->start(); }
  void stop() override { capturer_->stop(); }

 private:
  const std::shared_ptr<platform::AudioEncoderFactory> encoders_;
  const std::shared_ptr<platform::AudioSource> microphone_;
  const std::shared_ptr<RemoteMicCapturer> capturer_;  // after what it records and encodes with
};

}  // namespace

std::shared_ptr<RemoteAudioPlayerService> makeRemoteAudioPlayerService(
    std::shared_ptr<platform::AudioDecoderFactory> decoders, std::shared_ptr<platform::AudioSink> output) {
  return std::make_shared<RemoteAudioPlayerAdapter>(std::move(decoders), std::move(output));
}

std::shared_ptr<RemoteMicCapturerService> makeRemoteMicCapturerService(
    std::shared_ptr<platform::AudioEncoderFactory> encoders, std::shared_ptr<platform::AudioSource> microphone) {
  auto adapter = std::make_shared<RemoteMicCapturerAdapter>(std::move(encoders), std::move(microphone));
  // Cannot move into the constructor: weak_from_this() is empty until a shared_ptr owns the
  // adapter, and each report would then find it gone.
  adapter->forwardReports();
  return adapter;
}

void wireClientAudio(ClientServices& services, const ClientAudioPorts& ports) {
  services.audioPlayer = makeRemoteAudioPlayerService(ports.decoders, ports.output);
  services.micCapturer = makeRemoteMicCapturerService(ports.encoders, ports.microphone);
}

}  // namespace kelvarin
