/*
 * Stands in for the services and viewers around a host agent, so tests can run a whole stream in
 * one process and check what the agent asked for. HostStreamFixture puts the doubles into services
 * before a test creates its agent, and calls that matter to teardown order land as text in one
 * shared Journal. Tests script the phone screen, app catalog and text focus from their own thread
 * while the agent reads them, so those doubles guard their state with a mutex. RelayViewer does a
 * handshake over RecordingRelay and ends up holding session keys. MediaCollector uses such keys to
 * turn received packets, for example from UdpMediaFlow, back into video frames.
 */
#pragma once

// The agent streaming on the fake desktop: services that write what they were asked into one journal,
// a phone screen, app catalog and text focus the test scripts, a relay the test plays, and a controller
// that also receives its media over UDP as the client program does.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Host/HostAgentTestSupport.h"
#include "KelvarinProtocol/KelvarinError.h"
#include "KelvarinProtocol/VideoAssembler.h"
#include "KelvarinProtocol/VideoPacketHeader.h"

namespace kelvarin::test {

using Journal = Recorder<std::string>;

// Claims success for whatever size is asked, so the agent carries on as if the display had really
// switched.
class JournalDisplayModes final : public DisplayModeControllerService {
 public:
  explicit JournalDisplayModes(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  ResolutionStatusPayload matchClientResolution(std::uint32_t, std::int64_t width, std::int64_t height,
                                                std::optional<double>) override {
    // A request for 1280 by 720 is entered as "match 1280x720". The display id and refresh rate
    // are not entered, so tests cannot tell requests apart by them.
    journal_->add("match " + std::to_string(width) + "x" + std::to_string(height));
    return {.applied = true, .width = width, .height = height, .message = Text("ok")};
  }
  // Restoring a single display reports success but leaves no entry; only the restore of all
  // displays shows up in the journal.
  ResolutionStatusPayload restoreOriginalMode(std::uint32_t) override { return {.restored = true}; }
  void restoreAllOriginalModes() override { journal_->add("restore display modes"); }
  int recoverFromJournal() override { return 0; }

 private:
  std::shared_ptr<Journal> journal_;
};

class JournalClipboard final : public ClipboardSyncService {
 public:
  explicit JournalClipboard(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void start() override {}
  void stop() override { journal_->add("clipboard stop"); }
  void applyRemote(const ClipboardPayload&) override {}
  // Stays true even after setEnabled(false), so the clipboard switch cannot be tested through this
  // double.
  bool isEnabled() const override { return true; }
  void setEnabled(bool) override {}

 private:
  std::shared_ptr<Journal> journal_;
};

class JournalUSB final : public USBIPBridgeService {
 public:
  explicit JournalUSB(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void attach(const std::string&, std::uint16_t) override {}
  void detach(const std::string&) override {}
  void ingestTunnelPacket(const USBTunnelPacket&) override {}
  // The only call here that leaves a trace; attach, detach and tunnel packets are dropped
  // silently.
  void stopAll() override { journal_->add("usb stop"); }

 private:
  std::shared_ptr<Journal> journal_;
};

class JournalMic final : public ReverseMicReceiverService {
 public:
  explicit JournalMic(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void configure(const AudioConfig&) override {}
  void enqueue(ByteView) override {}
  void stop() override { journal_->add("microphone stop"); }

 private:
  std::shared_ptr<Journal> journal_;
};

class JournalCurtain final : public PrivacyScreenControllerService {
 public:
  explicit JournalCurtain(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void enable() override {
    // The flag changes before the entry is added, so a test that waits for "curtain up" and then
    // asks isEnabled() does not read the older value.
    up_ = true;
    journal_->add("curtain up");
  }
  void disable() override {
    up_ = false;
    journal_->add("curtain down");
  }
  bool isEnabled() const override { return up_; }
  std::set<std::uint32_t> curtainWindowIDs() const override { return {}; }

 private:
  std::shared_ptr<Journal> journal_;
  // Atomic because a test may ask isEnabled() while the agent switches the curtain on another
  // thread.
  std::atomic<bool> up_{false};
};

class JournalPower final : public PowerAssertionManagerService {
 public:
  explicit JournalPower(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void acquire(const std::string&) override {}
  // Entered on each call, whether or not acquire() came first; acquire() itself leaves no entry.
  void release() override { journal_->add("power release"); }

 private:
  std::shared_ptr<Journal> journal_;
};

class JournalScreenLock final : public ScreenLockService {
 public:
  explicit JournalScreenLock(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void lockNow() override { journal_->add("lock screen"); }

 private:
  std::shared_ptr<Journal> journal_;
};

// A phone screen that exists as soon as it is asked for (or fails as scripted).
class ScriptedPhoneScreen final : public DeviceScreenControllerService {
 public:
  explicit ScriptedPhoneScreen(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  bool isSupported() const override { return true; }
  std::optional<std::uint32_t> displayID() const override {
    std::lock_guard guard(mutex_);
    return displayID_;
  }
  std::optional<DeviceScreenRequest> request() const override {
    std::lock_guard guard(mutex_);
    return request_;
  }
  DeviceScreenStatus status() const override {
    std::lock_guard guard(mutex_);
    // Active is derived from the display id, so the two fields cannot contradict each other.
    return {.active = displayID_.has_value(), .displayID = displayID_};
  }
  // Answers on the caller's thread before it returns, with either the display id or the failure,
  // never both. A scripted failure leaves an already existing display and request as they were.
  void ensure(const DeviceScreenRequest& request,
              std::function<void(std::optional<std::uint32_t>, std::optional<Failure>)> completion) override {
    std::optional<Failure> failure;
    {
      // The outcome is settled under the lock, but the completion runs after it is released. A
      // completion that asks for displayID() or status() would otherwise lock the same
      // non-recursive mutex twice.
      std::lock_guard guard(mutex_);
      failure = failure_;
      if (!failure) {
        request_ = request;
        displayID_ = phoneDisplay;
      }
    }
    // Entered for failed requests too, and before the completion, so entries the completion causes
    // come after this one.
    journal_->add("phone ensure");
    if (failure) {
      completion(std::nullopt, failure);
    } else {
      completion(phoneDisplay, std::nullopt);
    }
  }
  // Answers at once with nullopt and remembers nothing, so placedPID() and placedWindow() stay
  // empty even after a placement.
  void place(std::int32_t, const std::string&, std::optional<std::uint32_t>, double,
             std::function<void(std::optional<std::string>)> completion) override {
    if (completion) completion(std::nullopt);
  }
  std::optional<std::int32_t> placedPID() const override { return std::nullopt; }
  std::optional<Placed> placedWindow() const override { return std::nullopt; }
  std::optional<DisplayBounds> closeButtonRect() const override { return std::nullopt; }
  void noteUserZoom(int, std::int32_t) override {}
  void clearPlacement(std::function<void()> completion) override {
    if (completion) completion();
  }
  // Enters "phone teardown" even if no screen existed, so a test can count the calls. A scripted
  // failure survives it and still applies to the next ensure().
  void teardown(std::function<void()> completion) override {
    {
      std::lock_guard guard(mutex_);
      displayID_.reset();
      request_.reset();
    }
    journal_->add("phone teardown");
    if (completion) completion();
  }
  int recoverJournal() override { return 0; }

  // The failure applies to each later ensure() until this is called again with std::nullopt.
  void fail(std::optional<Failure> failure) {
    std::lock_guard guard(mutex_);
    failure_ = failure;
  }
  // A phone screen left from an earlier viewer.
  void exist(DeviceScreenRequest request) {
    // No journal entry is made here, so "phone ensure" stands only for requests that came through
    // ensure().
    std::lock_guard guard(mutex_);
    displayID_ = phoneDisplay;
    request_ = request;
  }

  // Equal to ScreenVirtualDisplay::displayID, so a test that uses both doubles cannot tell them
  // apart by id. Unlike that class, this one adds no display to the fake screen.
  static constexpr std::uint32_t phoneDisplay = 77;

 private:
  std::shared_ptr<Journal> journal_;
  // Mutable because the const getters have to lock it as well.
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> displayID_;
  std::optional<DeviceScreenRequest> request_;
  std::optional<Failure> failure_;
};

// Hands out the list last given to set(), whatever bounds are passed, and an empty one before
// that. Installed apps, icons and actions give empty answers.
class ScriptedAppCatalog final : public RemoteAppCatalogService {
 public:
  AppListPayload snapshot(const DisplayBounds&) override {
    std::lock_guard guard(mutex_);
    return list_;
  }
  std::vector<RemoteAppInfo> installedApps(const std::set<std::string>&) override { return {}; }
  std::optional<Bytes> iconPNG(const std::string&, std::int64_t) override { return std::nullopt; }
  std::optional<std::string> perform(const AppActionRequest&) override { return std::nullopt; }
  void set(AppListPayload list) {
    std::lock_guard guard(mutex_);
    list_ = std::move(list);
  }

 private:
  std::mutex mutex_;
  AppListPayload list_;
};

class ScriptedTextFocus final : public TextFocusWatcherService {
 public:
  TextFocusPayload current(const DisplayBounds&) override {
    std::lock_guard guard(mutex_);
    // Counted under the same lock that guards the focus. If a test calls set() and then reads 5
    // from looks(), a later 6 proves that the new focus was handed out.
    ++looks_;
    return focus_;
  }
  void set(TextFocusPayload focus) {
    std::lock_guard guard(mutex_);
    focus_ = std::move(focus);
  }
  // How often the host has looked so far.
  int looks() const {
    std::lock_guard guard(mutex_);
    return looks_;
  }

 private:
  mutable std::mutex mutex_;
  TextFocusPayload focus_;
  int looks_ = 0;
};

// The relay as a viewer that joined through it is reached: everything sent is recorded.
class RecordingRelay final : public RelayTransport {
 public:
  // The bytes are copied out of the view so the record lasts beyond the call. The second argument
  // is dropped, so packets for different viewers sharing one relay would be mixed in one list.
  void sendControlRaw(ByteView payload, const std::string&) override { control.add(Bytes(payload.begin(), payload.end())); }
  void sendMediaRaw(ByteView packet, const std::string&) override { media.add(Bytes(packet.begin(), packet.end())); }
  std::string urlString() const override { return "relay://relay.test:9502"; }
  std::optional<std::string> assignedDeviceID() const override { return "123456789"; }
  Recorder<Bytes> control;
  Recorder<Bytes> media;
};

// A virtual display that appears on the fake screen, right of the main display, as soon as it is made.
class ScreenVirtualDisplay final : public VirtualDisplayManagerService {
 public:
  static constexpr std::uint32_t displayID = 77;

  // Keeps a reference, so the fake screen must outlive this object.
  explicit ScreenVirtualDisplay(platform::FakeScreenSource& screen) : screen_(screen) {}
  bool isSupported() const override { return true; }
  std::optional<std::uint32_t> activeDisplayID() const override {
    std::lock_guard guard(mutex_);
    return active_;
  }
  VirtualDisplayStatus createVirtualDisplay(std::int64_t width, std::int64_t height, std::int64_t refreshRate,
                                            bool hiDPI, const std::string& name) override {
    // Recorded before the refusal check, so refused attempts are visible too. Name "Pad", 1920,
    // 1080, 60 with hiDPI gives "Pad 1920x1080@60 hiDPI".
    created.add(name + " " + std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(refreshRate) +
                (hiDPI ? " hiDPI" : ""));
    // Thrown before the display list or active_ is touched, so a refusal leaves an earlier virtual
    // display in place.
    if (refuse) throw KelvarinError::virtualDisplayUnavailable("这台电脑的 X 服务器不支持虚拟显示器");
    // The call takes the complete list, so the main display has to be named again. The origin of
    // 1280 equals the main display's width, which puts the new one directly at its right edge. The
    // list is set before active_, so whoever reads the new id can already find the display.
    screen_.setDisplays({main(), {.id = displayID, .name = name, .originX = 1280, .width = static_cast<int>(width),
                                  .height = static_cast<int>(height)}});
    std::lock_guard guard(mutex_);
    active_ = displayID;
    return {.active = true, .displayID = displayID, .width = width, .height = height};
  }
  VirtualDisplayStatus destroyVirtualDisplay() override {
    // Entered even if no virtual display is active, so the size of this list is the number of
    // calls.
    destroyed.add(1);
    screen_.setDisplays({main()});
    std::lock_guard guard(mutex_);
    active_.reset();
    return {.active = false};
  }
  // Both creating and destroying rebuild the list from this one description. A change of its width
  // needs the same change in the 1280 origin used above.
  static platform::ScreenDisplay main() {
    return {.id = 1, .name = std::string("Fake"), .width = 1280, .height = 720, .isMain = true};
  }

  // Atomic so a test can flip it while the agent runs on other threads; it stays in force until
  // reset.
  std::atomic<bool> refuse{false};
  Recorder<std::string> created;
  Recorder<int> destroyed;

 private:
  platform::FakeScreenSource& screen_;
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> active_;
};

// Every capability a current controller announces.
inline DeviceCapabilities fullCapabilities() {
  // Starts from the session's own placeholder, so a capability not set below keeps the
  // placeholder's value.
  DeviceCapabilities c = ViewerSession::placeholderCapabilities();
  c.supportsTextFocus = true;
  c.supportsCursorSync = true;
  c.supportsRSFEC = true;
  return c;
}

// The size limit equals ScreenVirtualDisplay::main(), 1280 by 720, so that desktop fits the
// request without being scaled down.
inline StreamRequest desktopRequest(std::int64_t frameRate = 30) {
  return {.maxWidth = 1280, .maxHeight = 720, .maxFrameRate = frameRate, .maxBitrate = 0};
}

// The agent with journalling services; viewers announce every capability unless a test says otherwise.
class HostStreamFixture : public HostAgentFixture {
 protected:
  void SetUp() override {
    // The base goes first so that the assignments below win; services not named here keep what the
    // base gave them. A test that swaps another service must do so before it creates its agent.
    HostAgentFixture::SetUp();
    services.displayModeController = std::make_shared<JournalDisplayModes>(journal);
    services.clipboard = std::make_shared<JournalClipboard>(journal);
    services.usbBridge = std::make_shared<JournalUSB>(journal);
    services.reverseMic = std::make_shared<JournalMic>(journal);
    services.privacyScreen = curtain;
    services.powerAssertion = std::make_shared<JournalPower>(journal);
    services.screenLock = std::make_shared<JournalScreenLock>(journal);
    services.deviceScreen = phone;
    services.appCatalog = apps;
    services.textFocusWatcher = focus;
  }

  // Needs a running agent and returns after waiting for the authentication answer, so it cannot be
  // used where that answer is held back for a person. The access code is read at the call, so it
  // works after a rotation as well. Passing std::nullopt as capabilities makes a controller that
  // announces none.
  std::unique_ptr<ScriptedController> viewer(AccessMode access = AccessMode::fullControl, std::string name = "Viewer",
                                             std::optional<DeviceCapabilities> capabilities = fullCapabilities()) {
    auto controller = connect({.accessCode = agent->accessCode(),
                               .requestedAccess = access,
                               .deviceName = std::move(name),
                               .capabilities = std::move(capabilities)});
    const auto result = controller->waitFor(ControlKind::authResult);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. A
    // refused viewer marks the test as failed but is still returned.
    EXPECT_TRUE(result && result->get<ControlKind::authResult>().accepted);
    return controller;
  }

  // The newest capture stream the fake desktop has started.
  std::optional<platform::FakeScreenSource::StreamRecord> newestStream() const {
    const auto streams = screen.streams();
    if (streams.empty()) return std::nullopt;
    return streams.back();
  }
  // Encoders that were opened and are not closed.
  std::vector<platform::FakeVideoEncoderFactory::Record> openEncoders() const {
    std::vector<platform::FakeVideoEncoderFactory::Record> open;
    // The factory's records include closed encoders, and ones that never opened are left out too.
    // With three records, one of them closed and one unopened, a single encoder remains.
    for (const auto& record : encoders.records()) {
      if (record.opened && !record.closed) open.push_back(record);
    }
    return open;
  }
  // Waits until the stream runs with an encoder that takes frames.
  bool waitForRunningStream() {
    return eventually([&] { return agent->encoder() != nullptr && agent->isStreaming(); }, hostWait);
  }

  // Must stay above the doubles below: members are initialised in the order they are declared, and
  // curtain and phone copy this pointer.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<JournalCurtain> curtain = std::make_shared<JournalCurtain>(journal);
  std::shared_ptr<ScriptedPhoneScreen> phone = std::make_shared<ScriptedPhoneScreen>(journal);
  std::shared_ptr<ScriptedAppCatalog> apps = std::make_shared<ScriptedAppCatalog>();
  std::shared_ptr<ScriptedTextFocus> focus = std::make_shared<ScriptedTextFocus>();
};

// A viewer that joined through the relay, played by the test: it answers the challenge and keeps the
// keys, and reads what the host sent it.
class RelayViewer {
 public:
  // Goes through the whole handshake inside the constructor, calling the agent directly. The
  // answers are read without waiting, so an agent that puts off its answer makes at() throw.
  RelayViewer(HostAgent& agent, std::uint64_t nowMicros, DeviceCapabilities capabilities = fullCapabilities(),
              const std::string& name = "Relay Viewer", const std::string& token = "relaytoken42",
              AccessMode access = AccessMode::fullControl)
      : agent_(agent) {
    session = std::make_shared<ViewerSession>(RelayPeer{relay, token}, name, nowMicros);
    agent.adoptSession(session);
    agent.beginAuthHandshake(session);
    // The challenge is the second control message, so one other message comes before it at index
    // 0. If the host's opening messages change, this index, the 2 below and the 3 in messages()
    // have to move together.
    const AuthChallenge challenge =
        ControlMessage::fromJson(relay->control.values().at(1)).get<ControlKind::authChallenge>();
    // The proof covers the access code, the nonce and both public keys, so it can only be computed
    // once the challenge has been read.
    const Bytes proof = CryptoSession::computeAccessCodeProof(agent.accessCode(), challenge.nonce,
                                                               keys->publicKeyData(), challenge.hostPublicKey);
    agent.handle(ControlMessage::authResponse({.clientPublicKey = keys->publicKeyData(),
                                               .accessCodeProof = proof,
                                               .requestedAccess = access,
                                               .deviceName = Text(name),
                                               .platform = Text("Linux"),
                                               .capabilities = capabilities}),
                 session);
    const AuthResult result = ControlMessage::fromJson(relay->control.values().at(2)).get<ControlKind::authResult>();
    EXPECT_TRUE(result.accepted);
    // The session id is first known from the result, which is still plain JSON. Control messages
    // read after this point go through decryptControl().
    keys->establish(challenge.hostPublicKey, challenge.nonce, result.sessionID);
  }

  // Hands the message to the agent already opened, so the controller-to-host encryption is not
  // exercised here.
  void send(const ControlMessage& message) { agent_.handle(message, session); }
  // The control messages after the handshake, opened (each once: the keys refuse a replay).
  std::vector<ControlMessage> messages() {
    std::lock_guard guard(mutex_);
    const auto payloads = relay->control.values();
    // Skips the three plain handshake messages and those opened earlier. With five payloads and
    // none opened, 3 and 4 are opened now, and the next call starts at 5. The lock is held
    // throughout so two callers cannot open the same payload.
    for (std::size_t i = 3 + opened_.size(); i < payloads.size(); ++i) {
      opened_.push_back(ControlMessage::fromJson(keys->decryptControl(payloads[i])));
    }
    return opened_;
  }
  // Counts over the whole time since the handshake, not since the last call, and opens newly
  // arrived messages on the way.
  std::size_t count(ControlKind kind) {
    std::size_t n = 0;
    for (const auto& m : messages()) n += m.kind() == kind;
    return n;
  }

  std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
  std::shared_ptr<ViewerSession> session;
  // Can be shared with a MediaCollector, which then opens this viewer's media with the same
  // session keys.
  std::shared_ptr<CryptoSession> keys = std::make_shared<CryptoSession>(PeerRole::controller);

 private:
  // A reference, so the agent must outlive the viewer.
  HostAgent& agent_;
  std::mutex mutex_;
  std::vector<ControlMessage> opened_;
};

// A viewer's media as it arrives: opened with the viewer's keys and reassembled as the client does.
class MediaCollector {
 public:
  explicit MediaCollector(std::shared_ptr<CryptoSession> keys) : keys_(std::move(keys)) {}

  // Takes one packet (sealed or not); returns a completed video frame.
  std::optional<VideoAssembler::Frame> take(ByteView datagram) {
    // Opened first because the header can only be decoded from the plain packet. Packets without a
    // valid header are dropped and not recorded; the others are recorded even if they are not
    // video or complete no frame. An empty result is therefore normal, and callers keep feeding
    // packets.
    Bytes packet = keys_->decryptMedia(datagram);
    const auto header = VideoPacketHeader::decode(packet);
    if (!header) return std::nullopt;
    headers.push_back(*header);
    // Time is a counter here: packets arrive at 2, 3, 4 and so on. Pauses in the test therefore
    // cannot make the assembler give up on a frame.
    auto output = assembler_.ingestMedia(packet, ++now_);
    if (output && output->isVideo()) return output->frame;
    return std::nullopt;
  }

  std::vector<VideoPacketHeader> headers;

 private:
  std::shared_ptr<CryptoSession> keys_;
  VideoAssembler assembler_{8, 10'000'000};
  std::uint64_t now_ = 1;
};

// A UDP media flow to the host's media port, greeted with the viewer's hello as the client does.
class UdpMediaFlow {
 public:
  UdpMediaFlow(std::uint16_t mediaPort, std::uint32_t sessionID) : mediaPort_(mediaPort), sessionID_(sessionID) {
    // The buffer of 8388608 bytes is requested before the hello, since media may arrive as soon as
    // the host knows the address. It lets a burst wait in the kernel while the test is busy; the
    // system may grant less.
    const int buffer = 8 * 1024 * 1024;
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    hello();
  }
  // Session 42 sends "KELVARIN-HELLO|42". It is public so a test can greet again, for instance
  // because a datagram carries no promise of arrival.
  void hello() { socket_.sendTo(bytesOf("KELVARIN-HELLO|" + std::to_string(sessionID_)), mediaPort_); }
  std::optional<Bytes> receive(int limitMillis = 2000) { return socket_.receiveDatagram(limitMillis); }
  RawSocket& socket() { return socket_; }

 private:
  RawSocket socket_{SOCK_DGRAM};
  std::uint16_t mediaPort_;
  std::uint32_t sessionID_;
};

}  // namespace kelvarin::test
