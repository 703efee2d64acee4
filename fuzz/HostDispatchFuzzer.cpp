// Feeds decoded control messages to one viewer of the host agent, first before it is admitted and then
// again after, on a fake desktop with recording services. Input: one byte whose lowest bit asks for a
// view-only viewer, then control messages as JSON, one per line.
//
// Checks: nothing crashes; before admission only the handshake acts (a ping gets its pong; no service,
// no input, nothing else sent); a view-only viewer never reaches the input injector. What an input asks of
// the requests' thread is done before the next input begins.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinHost/HostAgent.h"
#include "KelvarinHost/NullHostServices.h"
#include "KelvarinPlatform/Fake/FakeInputSink.h"
#include "KelvarinPlatform/Fake/FakeScreenSource.h"
#include "KelvarinPlatform/Fake/FakeVideoEncoderFactory.h"
#include "KelvarinPlatform/Fake/ManualClock.h"

using namespace kelvarin;

namespace {

// Where a viewer's messages go: kept as the kinds sent, read from the plain JSON before admission.
class RecordingRelay final : public RelayTransport {
 public:
  void sendControlRaw(ByteView payload, const std::string&) override {
    std::lock_guard guard(mutex);
    payloads.emplace_back(payload.begin(), payload.end());
  }
  void sendMediaRaw(ByteView, const std::string&) override {}
  std::string urlString() const override { return "relay://fuzz:9502"; }
  std::optional<std::string> assignedDeviceID() const override { return std::nullopt; }

  std::vector<Bytes> take() {
    std::lock_guard guard(mutex);
    return std::exchange(payloads, {});
  }
  std::mutex mutex;
  std::vector<Bytes> payloads;
};

// Counts every call a viewer's message could cause in the services it reaches.
struct Calls {
  std::atomic<int> count{0};
};

class CountingClipboard final : public ClipboardSyncService {
 public:
  explicit CountingClipboard(Calls& calls) : calls_(calls) {}
  void start() override {}
  void stop() override {}
  void applyRemote(const ClipboardPayload&) override { ++calls_.count; }
  bool isEnabled() const override { return true; }
  void setEnabled(bool) override {}

 private:
  Calls& calls_;
};

class CountingFiles final : public FileTransferManagerService {
 public:
  explicit CountingFiles(Calls& calls) : calls_(calls) {}
  void handleOffer(const FileTransferOffer&) override { ++calls_.count; }
  void handleAccept(const FileTransferAccept&) override { ++calls_.count; }
  void handleChunk(const FileTransferChunk&) override { ++calls_.count; }
  void handleComplete(const FileTransferComplete&) override { ++calls_.count; }
  void handleCancel(const FileTransferCancel&) override { ++calls_.count; }
  void cancel(const std::string&, bool) override {}
  std::string downloadDirectory() const override { return {}; }

 private:
  Calls& calls_;
};

class CountingSystemCommands final : public SystemCommandService {
 public:
  explicit CountingSystemCommands(Calls& calls) : calls_(calls) {}
  void execute(const SystemCommand&) override { ++calls_.count; }

 private:
  Calls& calls_;
};

class CountingUSB final : public USBIPBridgeService {
 public:
  explicit CountingUSB(Calls& calls) : calls_(calls) {}
  void attach(const std::string&, std::uint16_t) override { ++calls_.count; }
  void detach(const std::string&) override { ++calls_.count; }
  void ingestTunnelPacket(const USBTunnelPacket&) override { ++calls_.count; }
  void stopAll() override {}

 private:
  Calls& calls_;
};

class CountingMic final : public ReverseMicReceiverService {
 public:
  explicit CountingMic(Calls& calls) : calls_(calls) {}
  void configure(const AudioConfig&) override { ++calls_.count; }
  void enqueue(ByteView) override { ++calls_.count; }
  void stop() override {}

 private:
  Calls& calls_;
};

// A phone screen that is made at once on the fake desktop's display, so a viewer's phone-screen request
// goes the whole way: its shape is logged, kept and read back when the stream starts on it.
class InstantPhoneScreen final : public DeviceScreenControllerService {
 public:
  bool isSupported() const override { return true; }
  std::optional<std::uint32_t> displayID() const override {
    std::lock_guard guard(mutex_);
    return request_ ? std::optional<std::uint32_t>(1) : std::nullopt;
  }
  std::optional<DeviceScreenRequest> request() const override {
    std::lock_guard guard(mutex_);
    return request_;
  }
  DeviceScreenStatus status() const override { return {.active = displayID().has_value(), .displayID = displayID()}; }
  void ensure(const DeviceScreenRequest& request,
              std::function<void(std::optional<std::uint32_t>, std::optional<Failure>)> completion) override {
    {
      std::lock_guard guard(mutex_);
      request_ = request;
    }
    completion(1, std::nullopt);
  }
  void place(std::int32_t, const std::string&, std::optional<std::uint32_t>, double,
             std::function<void(std::optional<std::string>)> completion) override {
    if (completion) completion(std::string("nothing to place"));
  }
  std::optional<std::int32_t> placedPID() const override { return std::nullopt; }
  std::optional<Placed> placedWindow() const override { return std::nullopt; }
  std::optional<DisplayBounds> closeButtonRect() const override { return std::nullopt; }
  void noteUserZoom(int, std::int32_t) override {}
  void clearPlacement(std::function<void()> completion) override {
    if (completion) completion();
  }
  void teardown(std::function<void()> completion) override {
    {
      std::lock_guard guard(mutex_);
      request_.reset();
    }
    if (completion) completion();
  }
  int recoverJournal() override { return 0; }

 private:
  mutable std::mutex mutex_;
  std::optional<DeviceScreenRequest> request_;
};

struct World {
  World() {
    screen.setDisplays({{.id = 1, .name = std::string("Fuzz"), .width = 1280, .height = 720, .isMain = true}});
    input.displays[1] = {0, 0, 1280, 720};
    HostAgent::Environment environment;
    environment.mainQueue = &mainQueue;
    environment.clock = &clock;
    environment.screenSource = &screen;
    environment.inputSink = &input;
    environment.encoderFactory = &encoders;
    environment.services = makeNullHostServices();
    environment.services.clipboard = std::make_shared<CountingClipboard>(calls);
    environment.services.fileTransfer = std::make_shared<CountingFiles>(calls);
    environment.services.systemCommands = std::make_shared<CountingSystemCommands>(calls);
    environment.services.usbBridge = std::make_shared<CountingUSB>(calls);
    environment.services.reverseMic = std::make_shared<CountingMic>(calls);
    environment.services.deviceScreen = std::make_shared<InstantPhoneScreen>();
    environment.settingsPath = "/dev/null/kelvarin-fuzz/host-settings.json";  // never written
    environment.network = {.defaultSafeBindAddress = [] { return std::string("127.0.0.1"); },
                           .primaryMACAddress = [] { return std::optional<std::string>(); },
                           .hostName = [] { return std::string("fuzz-host"); }};
    HostOptions options;
    options.accessCode = "123456";
    options.requireAccessCode = false;  // admission below needs no proof; fuzzed answers are kept out before it
    options.headless = true;
    options.enableAudio = false;
    agent = HostAgent::create(options, std::move(environment));
  }

  DispatchQueue mainQueue{"fuzz.host.main"};
  ManualClock clock;
  platform::FakeScreenSource screen;
  platform::FakeInputSink input;
  platform::FakeVideoEncoderFactory encoders;
  Calls calls;
  std::shared_ptr<HostAgent> agent;
};

World& world() {
  static World* instance = new World();  // never destroyed: the fuzzer ends the process
  return *instance;
}

std::vector<ControlMessage> decodeLines(std::string_view text) {
  std::vector<ControlMessage> messages;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    try {
      messages.push_back(ControlMessage::fromJson(line));
    } catch (const std::exception&) {
    }
  }
  return messages;
}

// The kind of a plain message the host sent.
std::optional<ControlKind> kindOf(const Bytes& payload) {
  try {
    return ControlMessage::fromJson(ByteView(payload)).kind();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The agent's log lines would drown the fuzzer's own.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const bool viewOnly = (data[0] & 1) != 0;
  const auto messages = decodeLines(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

  // A relay of its own: replies still on their way to earlier viewers do not land here.
  auto relay = std::make_shared<RecordingRelay>();
  auto viewer = std::make_shared<ViewerSession>(RelayPeer{relay, "token"}, "Fuzzer", w.clock.nowMicros());
  w.agent->adoptSession(viewer);
  w.agent->beginAuthHandshake(viewer);
  relay->take();
  w.input.take();
  const int callsBefore = w.calls.count.load();

  for (const auto& message : messages) {
    if (message.kind() == ControlKind::authResponse) continue;  // the one answer is the fuzzer's own, below
    w.agent->handle(message, viewer);
  }
  if (viewer->isAuthenticated()) std::abort();
  if (!w.input.take().empty()) std::abort();
  if (w.calls.count.load() != callsBefore) std::abort();
  for (const auto& sent : relay->take()) {
    if (kindOf(sent) != ControlKind::pong) std::abort();
  }
  // A peer that sent more than its handshake before its login was ended; another one logs in for the rest.
  if (!w.agent->session(viewer->id)) {
    viewer = std::make_shared<ViewerSession>(RelayPeer{relay, "token"}, "Fuzzer", w.clock.nowMicros());
    w.agent->adoptSession(viewer);
    w.agent->beginAuthHandshake(viewer);
    relay->take();
  }

  CryptoSession controller(PeerRole::controller);
  w.agent->handle(ControlMessage::authResponse({.clientPublicKey = controller.publicKeyData(),
                                                .accessCodeProof = Bytes(32, 0),
                                                .requestedAccess = viewOnly ? AccessMode::viewOnly : AccessMode::fullControl,
                                                .deviceName = Text("Fuzzer"),
                                                .platform = Text("Linux"),
                                                .capabilities = ViewerSession::placeholderCapabilities()}),
                  viewer);
  if (!viewer->isAuthenticated()) std::abort();
  w.input.take();  // what admission itself let go of

  for (const auto& message : messages) w.agent->handle(message, viewer);
  // The costly requests run on a thread of their own: done while this viewer is still here.
  w.agent->waitForViewerRequests();
  if (viewOnly && !w.input.take().empty()) std::abort();

  w.agent->removeSession(viewer->id, "fuzz input done");
  w.input.take();
  return 0;
}
