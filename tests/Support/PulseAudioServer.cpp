#include "PulseAudioServer.h"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelvarin::testing {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr auto kPollStep = std::chrono::milliseconds(10);
constexpr int kToneSampleRate = 48000;
constexpr int kToneChannels = 2;
constexpr int kToneChunkFrames = 480;  // 10 ms per write
constexpr std::uint32_t kTonePlaybackBufferBytes = kToneSampleRate / 10 * kToneChannels * sizeof(float);  // 100 ms

bool acceptsConnections(const std::string& socketPath) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

PulseAudioServer::PulseAudioServer() {
  char pattern[] = "/tmp/kelvarin-pulse-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("sound server: cannot make a temporary folder");
  folder_ = pattern;
  namespace fs = std::filesystem;
  for (const char* sub : {"home", "runtime", "runtime/pulse", "state"}) fs::create_directory(folder_ + "/" + sub);
  fs::permissions(folder_ + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(folder_ + "/daemon.conf").flush();  // empty: the built-in defaults, nothing from /etc
  std::ofstream(folder_ + "/client.conf").flush();
  const std::string socketPath = folder_ + "/native";
  server_ = "unix:" + socketPath;
  const std::string logPath = folder_ + "/log";

  const std::vector<std::string> environment{
      "HOME=" + folder_ + "/home",
      "XDG_RUNTIME_DIR=" + folder_ + "/runtime",
      "XDG_CONFIG_HOME=" + folder_ + "/home/.config",
      "PULSE_RUNTIME_PATH=" + folder_ + "/runtime/pulse",
      "PULSE_STATE_PATH=" + folder_ + "/state",
      "PULSE_CONFIG=" + folder_ + "/daemon.conf",
      "PULSE_CLIENTCONFIG=" + folder_ + "/client.conf",
  };
  // Root may run a per-user server too (not --system, which is the shared system-wide mode); it only warns.
  daemon_ = spawnProcess("pulseaudio",
                         {"--daemonize=no", "-n", "--system=no", "--exit-idle-time=-1", "--use-pid-file=no",
                          "--no-cpu-limit=yes", "--realtime=no", "--high-priority=no", "--log-level=info",
                          "--log-target=file:" + logPath,
                          std::string("--load=module-null-sink sink_name=") + sinkName +
                              " sink_properties=device.description=Kelvarin-test-output",
                          "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socketPath},
                         "", false, environment);

  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!acceptsConnections(socketPath)) {
    if (!daemon_.running() || std::chrono::steady_clock::now() > deadline) {
      const std::string log = fileText(logPath);
      daemon_.stop();
      std::filesystem::remove_all(folder_);
      throw std::runtime_error("sound server: pulseaudio did not start (run scripts/setup); its log:\n" + log);
    }
    std::this_thread::sleep_for(kPollStep);
  }
  if (const char* previous = std::getenv("PULSE_SERVER")) previousServer_ = previous;
  setenv("PULSE_SERVER", server_.c_str(), 1);
}

PulseAudioServer::~PulseAudioServer() {
  if (previousServer_) {
    setenv("PULSE_SERVER", previousServer_->c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
  daemon_.stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::vector<std::string> PulseAudioServer::environment() const { return {"PULSE_SERVER=" + server_}; }

void PulseAudioServer::kill() { daemon_.stop(); }

// ---- TonePlayer ---------------------------------------------------------------------------------------

struct TonePlayer::State {
  pa_simple* playback = nullptr;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

TonePlayer::TonePlayer(const std::string& server, double frequency, float amplitude) : state_(new State) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kToneSampleRate, kToneChannels};
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = kTonePlaybackBufferBytes;
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  state_->playback = pa_simple_new(server.c_str(), "kelvarin-test-tone", PA_STREAM_PLAYBACK, nullptr, "tone", &spec,
                                   nullptr, &attributes, &error);
  if (!state_->playback) {
    delete state_;
    throw std::runtime_error(std::string("tone: pa_simple_new failed: ") + pa_strerror(error));
  }
  state_->thread = std::thread([state = state_, frequency, amplitude] {
    std::vector<float> chunk(kToneChunkFrames * kToneChannels);
    std::uint64_t frame = 0;
    while (!state->stopping.load()) {
      for (int i = 0; i < kToneChunkFrames; ++i, ++frame) {
        const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(frame) / kToneSampleRate;
        const float value = amplitude * static_cast<float>(std::sin(phase));
        for (int c = 0; c < kToneChannels; ++c) chunk[static_cast<std::size_t>(i * kToneChannels + c)] = value;
      }
      int writeError = 0;
      if (pa_simple_write(state->playback, chunk.data(), chunk.size() * sizeof(float), &writeError) < 0) break;
    }
  });
}

TonePlayer::~TonePlayer() {
  stop();
  pa_simple_free(state_->playback);
  delete state_;
}

void TonePlayer::stop() {
  state_->stopping.store(true);
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace kelvarin::testing
