// kelvarin-client as a process on a private Xvfb desktop against a scripted host that floods it with notices
// (`error` messages): before it has said whether it admits the client, and after login, big ones and many small
// ones; after login also with stream descriptions, display lists and decoder and sound set-ups. The client's log,
// system log and memory grow by little whatever the host sends, and its window goes on drawing the host's picture
// through the flood.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "BuildPaths.h"
#include "Client/ClientTestSupport.h"
#include "DesktopEnvironment.h"
#include "DesktopWaits.h"
#include "Integration/Client/CannedVideo.h"
#include "KelvarinCore/ControlConnection.h"
#include "ProgramProcess.h"
#include "PulseAudioServer.h"
#include "SyslogCaptureEnvironment.h"
#include "TestFiles.h"
#include "UnfinishedFiles.h"

namespace kelvarin::test::hostile_notices {
namespace {

using namespace std::chrono_literals;
using Stream = testing::ProgramProcess::Stream;

constexpr int kStreamWidth = 320;
constexpr int kStreamHeight = 180;
constexpr int kFramesEach = 8;
constexpr auto kLimit = 60s;
// How long a flood goes on at most (its slices together) once it has sent the fewest messages that show what
// it is about: a busy machine floods for as long as an idle one, with fewer messages.
constexpr auto kFloodFor = 6s;
constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
// What a flood may add to the client's memory, over what it held before it.
constexpr std::size_t kMostGrowth = 100 * kMiB;
// What a flood may add to the log: the lines a session writes anyway, and the few lines of each kind per
// 10 s that the host can cause, counted for every interval the flood takes (more on a slow machine).
constexpr std::size_t kLogAllowance = 48 * kKiB;
constexpr std::size_t kLogPerInterval = 10 * 512;

struct ProcessFigures {
  std::size_t resident = 0;
  std::size_t peakResident = 0;
  double cpuSeconds = 0;
};

ProcessFigures figuresOf(pid_t pid) {
  ProcessFigures figures;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    std::size_t kilobytes = 0;
    if (key == "VmRSS:" && status >> kilobytes) figures.resident = kilobytes * kKiB;
    if (key == "VmHWM:" && status >> kilobytes) figures.peakResident = kilobytes * kKiB;
    status.ignore(4096, '\n');
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // After the command's closing parenthesis: state is field 3, utime and stime fields 14 and 15.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index >= 14) ticks += std::stoull(field);
  }
  figures.cpuSeconds = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return figures;
}

std::uintmax_t logBytes(const testing::ProgramProcess& client) {
  std::error_code ignored;
  std::uintmax_t total = 0;
  for (const Stream stream : {Stream::out, Stream::err}) {
    const auto size = std::filesystem::file_size(client.logPath(stream), ignored);
    if (!ignored) total += size;
  }
  return total;
}

// The newest frame the client drew, by the frame trace's lines with a draw time; 0 before any.
std::uint32_t lastDrawnFrame(const std::filesystem::path& trace) {
  static const std::regex drawn(R"(client frame=(\d+) .* drawStart=[1-9]\d* .*)");
  std::ifstream file(trace);
  std::string line;
  std::uint32_t newest = 0;
  std::smatch match;
  while (std::getline(file, line)) {
    if (std::regex_match(line, match, drawn)) newest = std::max<std::uint32_t>(newest, std::stoul(match[1]));
  }
  return newest;
}

std::string tail(const std::string& text, std::size_t bytes = 4000) {
  return text.size() <= bytes ? text : "…" + text.substr(text.size() - bytes);
}

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string line;
  std::getline(file, line);
  return line;
}

// What a flood is made of: its index-th message, carrying a text of the host's where the kind has one.
using Carrier = ControlMessage (*)(int index, std::string text);

ControlMessage notice(int, std::string text) { return ControlMessage::error(Text(std::move(text))); }

// The stream's description again and again, each naming the display anew.
ControlMessage streamDescription(int, std::string text) {
  StreamInfo info = ScriptedHost::streamInfo();
  info.width = kStreamWidth;
  info.height = kStreamHeight;
  info.displayName = Text(std::move(text));
  return ControlMessage::streamInfo(info);
}

ControlMessage displayList(int, std::string text) {
  return ControlMessage::displayList(DisplayList{
      .displays = {DisplayDescriptor{.displayID = 7, .name = Text(std::move(text)), .width = 1280, .height = 720,
                                     .scaleFactor = 1, .isMain = true}},
      .activeDisplayID = 7});
}

// The stream the scripted host sends: the colour bars, a key frame first.
const std::vector<VideoEncoder::EncodedFrame>& streamFrames() {
  static const auto frames = encodePictures({colourBars(kStreamWidth, kStreamHeight)}, kFramesEach);
  return frames;
}

VideoConfig streamConfig() { return cannedVideoConfig(streamFrames(), kStreamWidth, kStreamHeight); }

// The decoder set-up the stream was announced with, again and again.
ControlMessage sameDecoderSetUp(int, std::string) { return ControlMessage::videoConfig(streamConfig()); }

// A set-up for 4:4:4 pictures and the stream's own in turn, ending with the stream's own (an even count).
ControlMessage changingDecoderSetUp(int index, std::string) {
  VideoConfig config = streamConfig();
  if (index % 2 == 0) config.colorMode = VideoColorMode::yuv444;
  return ControlMessage::videoConfig(config);
}

// Stereo and mono sound in turn: each one starts playback anew.
ControlMessage changingSoundSetUp(int index, std::string) {
  return ControlMessage::audioConfig(
      AudioConfig{.codec = AudioCodec::opus, .sampleRate = 48'000, .channels = 1 + index % 2, .bitrate = 128'000});
}

// A set-up no sound can be played from (a rate of 1 Hz), again and again: each one fails anew.
ControlMessage unplayableSoundSetUp(int, std::string) {
  return ControlMessage::audioConfig(
      AudioConfig{.codec = AudioCodec::opus, .sampleRate = 1, .channels = 2, .bitrate = 128'000});
}

// Offers of files, each under a transfer ID and a name of its own (the text, numbered across floods).
std::atomic<int> offersMade{0};
FileTransferOffer fileOfferOf(std::string text, std::uint64_t size, std::string digest) {
  const int n = offersMade++;
  return {.transferID = Text("OFFER-" + std::to_string(n)),
          .fileName = Text(std::to_string(n) + " " + text),
          .fileSize = size,
          .sha256Hex = Text(std::move(digest)),
          .chunkSize = 65'536};
}

// An empty file: taken, verified and saved at once.
ControlMessage emptyFileOffer(int, std::string text) {
  return ControlMessage::fileOffer(
      fileOfferOf(std::move(text), 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

// A file whose data never comes: the first few are taken and stay open, the others are refused.
ControlMessage unsentFileOffer(int, std::string text) {
  return ControlMessage::fileOffer(fileOfferOf(std::move(text), 1'000'000, std::string(64, 'a')));
}

// Waits until the client's file queue has dealt with every offer of a flood that took `flooding`.
::testing::AssertionResult offersSettled(ScriptedHost& host, std::chrono::steady_clock::duration flooding) {
  return test::offersSettledAfterFlood([&](const ControlMessage& message) { host.send(message); },
                                       [&] { return host.received.take(); }, flooding);
}

// How many messages of a flood go out at most and at least, and for how long once the least have gone.
// Messages go in groups of `step` (a set-up and the stream's own in turn end with the stream's own).
struct FloodSize {
  int most;
  int least;
  std::chrono::steady_clock::duration time = kFloodFor;
  int step = 1;
};

// Messages queued on the scripted host's connection before what the client sent is read again.
constexpr int kReadTurnEvery = 32;
// Messages of a flood the client answers one by one that may go out before their answers are read.
constexpr int kMaxUnanswered = 8'192;

// Sends messages as fast as the scripted host's connection takes them, `size.most` of them or as many as go
// out in `size.time` but `size.least` at the fewest, never letting more than `window` bytes wait to be
// written (before login the connection fails past 32 KiB): a flood goes at the rate the client reads, and
// what is on its way when it ends is a small part of it. The texts differ. How many were sent.
int sendFlood(ScriptedHost& host, Carrier carrier, const FloodSize& size, std::size_t textBytes, std::size_t window,
              std::atomic<int>* sent = nullptr, const std::function<std::size_t()>& answers = {}) {
  const auto connection = host.connection();
  EXPECT_TRUE(connection);
  if (!connection) return 0;
  const std::string filler(textBytes, 'n');
  // A frame is the text and a little JSON and sealing around it; a batch leaves room to spare.
  const std::size_t frameBytes = textBytes + 256;
  const std::size_t batch = std::max<std::size_t>(1, window / 2 / frameBytes);
  const std::size_t batchBytes = batch * frameBytes;
  EXPECT_LT(batchBytes, window - kKiB);
  const auto ends = std::chrono::steady_clock::now() + size.time;
  int i = 0;
  for (; i < size.most; ++i) {
    if (i % size.step == 0 && i >= size.least && std::chrono::steady_clock::now() >= ends) break;
    if (static_cast<std::size_t>(i) % batch == 0) {
      // Room for a whole batch, whatever was sent before this call.
      connection->queue()->sync([] {});
      const bool reading =
          eventually([&] { return connection->queuedWriteBytes() + batchBytes <= window - kKiB; }, kLimit);
      EXPECT_TRUE(reading) << "the client stopped reading after " << i << " messages";
      if (!reading) break;
    }
    if (i % kReadTurnEvery == 0) {
      // The connection writes and reads on one thread, the client's answers waiting behind every message
      // queued before them: without a turn now and then they would pile up in the client until it rightly cut
      // off a host that reads nothing.
      connection->queue()->sync([] {});
      // A flood the client answers message by message goes no faster than the host reads the answers: on a
      // busy machine the host's one thread falls behind the client's, and what the client has not yet handed
      // over would otherwise grow to what it takes for a host that has stopped reading.
      if (answers) {
        const bool answering = eventually([&] { return i <= static_cast<int>(answers()) + kMaxUnanswered; }, kLimit);
        EXPECT_TRUE(answering) << "the client stopped answering after " << i << " messages";
        if (!answering) break;
      }
    }
    std::string text = "notice " + std::to_string(i) + ": ";
    text += filler.substr(0, textBytes > text.size() ? textBytes - text.size() : 0);
    connection->send(carrier(i, std::move(text)));
    if (sent) ++*sent;
  }
  connection->queue()->sync([] {});
  return i;
}

// What waits to be written at most while a flood of messages of `textBytes` goes out after login: a few
// messages, and never less than 8 MiB (a quarter of what the connection may hold), which keeps the
// connection full between the checks.
std::size_t floodWindow(std::size_t textBytes) {
  return std::clamp<std::size_t>(4 * (textBytes + 256), 8 * kMiB, ControlConnection::maxQueuedWriteBytes);
}

// The scripted host with a real stream (colour bars), and kelvarin-client connected to it on the desktop,
// tracing the frames it draws and what its status panel says; with `sound`, playing through a private sound
// server.
class FloodedClient {
 public:
  explicit FloodedClient(bool holdVerdict, bool sound = false)
      : desktop_({.width = 1024, .height = 640, .windowManager = true}),
        sound_(sound ? std::make_unique<testing::PulseAudioServer>() : nullptr),
        frames_(streamFrames()),
        host_(script(frames_, holdVerdict)),
        client_(KELVARIN_CLIENT_PROGRAM,
                {"127.0.0.1", "--control-port", std::to_string(host_.controlPort()), "--media-port",
                 std::to_string(host_.mediaPort()), "--access-code", "482913", "--no-audio", "--fps", "30"},
                {.display = desktop_.display(), .environment = environment()}) {}

  ScriptedHost& host() { return host_; }
  testing::ProgramProcess& client() { return client_; }

  // What the status panel has said so far, a line per change.
  std::string statusTrace() const { return testing::readWholeFile(folder_.path() / "status.txt"); }
  // How much the client has written to the system log.
  std::uintmax_t syslogBytes() const {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(folder_.path() / "syslog.txt", ignored);
    return ignored ? 0 : size;
  }
  std::string syslogText() const { return testing::readWholeFile(folder_.path() / "syslog.txt"); }

  // Waits until the stream is set up on both sides.
  ::testing::AssertionResult waitForStream() {
    if (frames_.size() != static_cast<std::size_t>(kFramesEach)) return ::testing::AssertionFailure() << "no video";
    if (!client_.waitForLine(Stream::out, "decoder ready: .*", kLimit)) {
      return ::testing::AssertionFailure() << "no decoder: " << tail(client_.transcript());
    }
    if (!testing::waitUntil([&] { return host_.udpFlowReady(); }, kLimit)) {
      return ::testing::AssertionFailure() << "no media flow: " << tail(client_.transcript());
    }
    return ::testing::AssertionSuccess();
  }

  // Sends `count` key frames the decoder refuses (one IDR slice of garbage each), its set-up left as it is.
  void sendBrokenFrames(int count) {
    Bytes broken{0, 0, 0, 64, 0x65};
    for (int i = 1; i < 64; ++i) broken.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    for (int i = 0; i < count; ++i) host_.sendFrameOverUDP(nextFrame_++, true, broken);
  }

  // Sends the picture's frames (a key frame first) and waits until the client has drawn one of them. With
  // `streaming`, sends them again every second until then, as a host streaming on sends key frames when asked.
  ::testing::AssertionResult showPicture(bool streaming = false) {
    const std::uint32_t first = nextFrame_;
    auto sentAt = std::chrono::steady_clock::now();
    const auto send = [&] {
      for (const auto& frame : frames_) host_.sendFrameOverUDP(nextFrame_++, frame.isKeyframe, frame.data);
      sentAt = std::chrono::steady_clock::now();
    };
    send();
    const auto trace = folder_.path() / "frames.txt";
    const auto drawn = [&] {
      if (lastDrawnFrame(trace) >= first) return true;
      if (streaming && std::chrono::steady_clock::now() - sentAt >= 1s) send();
      return false;
    };
    if (testing::waitUntil(drawn, kLimit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "frames " << first << "… not drawn (newest drawn "
                                         << lastDrawnFrame(trace) << ")\n" << tail(client_.transcript());
  }

 private:
  static HostScript script(const std::vector<VideoEncoder::EncodedFrame>& frames, bool holdVerdict) {
    StreamInfo info = ScriptedHost::streamInfo();
    info.width = kStreamWidth;
    info.height = kStreamHeight;
    return {.holdVerdict = holdVerdict,
            .streamInfo = info,
            .videoConfig = cannedVideoConfig(frames, kStreamWidth, kStreamHeight)};
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> settings = {"LIBGL_ALWAYS_SOFTWARE=1", "SDL_VIDEODRIVER=x11",
                                         "KELVARIN_FRAME_TRACE=" + (folder_.path() / "frames.txt").string(),
                                         "KELVARIN_STATUS_TRACE=" + (folder_.path() / "status.txt").string()};
    if (sound_) settings.push_back("PULSE_SERVER=" + sound_->server());
    for (std::string& setting : testing::syslogCaptureTo(folder_.path() / "syslog.txt")) {
      settings.push_back(std::move(setting));
    }
    return settings;
  }

  testing::TemporaryFolder folder_;
  testing::DesktopEnvironment desktop_;
  std::unique_ptr<testing::PulseAudioServer> sound_;
  std::vector<VideoEncoder::EncodedFrame> frames_;
  ScriptedHost host_;
  testing::ProgramProcess client_;
  std::uint32_t nextFrame_ = 1;
};

struct FloodCase {
  const char* name;
  FloodSize size;
  std::size_t textBytes;
  Carrier carrier = notice;
  // The client plays sound (through a private sound server).
  bool sound = false;
  // The host sends its picture while each slice of the flood goes out, and the client draws it meanwhile. When
  // not, the picture is sent after each slice, again and again until drawn: each change of the decoder's set-up
  // waits for a key frame of its own, as a real change does.
  bool pictureDuring = true;
  // Waits, once the client has read the flood (which took the time given), until the work it queued for it is
  // done.
  ::testing::AssertionResult (*settle)(ScriptedHost&, std::chrono::steady_clock::duration) = nullptr;
  // The client answers every message of the flood.
  bool answered = false;
};

void record(const FloodCase& flood, int messages, const ProcessFigures& before, const ProcessFigures& after,
            std::uintmax_t logGrowth, std::uintmax_t syslogGrowth, double seconds) {
  const auto mib = [](std::size_t bytes) { return std::to_string(bytes / kMiB); };
  std::ostringstream figures;
  figures << flood.name << ": " << messages << " messages of " << flood.textBytes << " bytes in " << seconds
          << " s; log +" << logGrowth << " bytes; system log +" << syslogGrowth << " bytes; resident "
          << mib(before.resident) << " MiB before, peak " << mib(after.peakResident) << " MiB; cpu "
          << after.cpuSeconds - before.cpuSeconds << " s; load " << loadAverage();
  std::cout << figures.str() << std::endl;
  ::testing::Test::RecordProperty(flood.name, figures.str());
}

TEST(ClientHostileNoticesTest, NoticesBeforeLoginReachNeitherTheLogNorTheMemory) {
  for (const FloodCase& flood : {FloodCase{"small notices before login", {400'000, 40'000}, 40},
                                 FloodCase{"big notices before login", {2'000, 2'000}, 30'000}}) {
    SCOPED_TRACE(flood.name);
    FloodedClient session(true);
    testing::ProgramProcess& client = session.client();
    ScriptedHost& host = session.host();
    // Answered the challenge, and the panel says the host is asked.
    ASSERT_TRUE(testing::waitUntil([&] { return host.verdictHeld(); }, kLimit)) << tail(client.transcript());
    ASSERT_TRUE(testing::waitUntil(
        [&] { return session.statusTrace().find("等待被控端") != std::string::npos; }, kLimit))
        << session.statusTrace();
    const ProcessFigures before = figuresOf(client.pid());
    const std::uintmax_t logBefore = logBytes(client);
    const std::uintmax_t syslogBefore = session.syslogBytes();
    const auto start = std::chrono::steady_clock::now();

    const int messages =
        sendFlood(host, flood.carrier, flood.size, flood.textBytes, ControlConnection::maxUnencryptedQueuedWriteBytes);
    // The host admits the client: its control queue has dealt with every notice before it says so.
    host.releaseVerdict();
    ASSERT_TRUE(client.waitForLine(Stream::out, "E2EE active .*", kLimit)) << tail(client.transcript());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const ProcessFigures after = figuresOf(client.pid());
    const std::uintmax_t logGrowth = logBytes(client) - logBefore;
    record(flood, messages, before, after, logGrowth, session.syslogBytes() - syslogBefore, seconds);

    // The session goes on: live, drawing the host's picture.
    ASSERT_TRUE(session.waitForStream());
    EXPECT_TRUE(session.showPicture());
    EXPECT_LT(after.peakResident - std::min(after.peakResident, before.resident), kMostGrowth)
        << "resident " << before.resident / kMiB << " MiB before, peak " << after.peakResident / kMiB << " MiB";
    // The first few notices, and a line that says the others are ignored.
    EXPECT_LT(logGrowth, kLogAllowance) << tail(client.text(Stream::err));
    EXPECT_EQ(client.stop(), 0) << tail(client.transcript());
  }
}

// What a flood after login adds to the client's memory, log and system log, from the moment this is made.
class FloodFigures {
 public:
  explicit FloodFigures(FloodedClient& session)
      : session_(session),
        before_(figuresOf(session.client().pid())),
        logBefore_(logBytes(session.client())),
        syslogBefore_(session.syslogBytes()),
        start_(std::chrono::steady_clock::now()) {}

  // Records the figures, and checks that the memory, log and system log grew by little.
  void check(const FloodCase& flood, int messages) const {
    testing::ProgramProcess& client = session_.client();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const ProcessFigures after = figuresOf(client.pid());
    const std::uintmax_t logGrowth = logBytes(client) - logBefore_;
    const std::uintmax_t syslogGrowth = session_.syslogBytes() - syslogBefore_;
    record(flood, messages, before_, after, logGrowth, syslogGrowth, seconds);

    EXPECT_LT(after.peakResident - std::min(after.peakResident, before_.resident), kMostGrowth)
        << "resident " << before_.resident / kMiB << " MiB before, peak " << after.peakResident / kMiB << " MiB";
    const auto intervals = static_cast<std::size_t>(seconds / 10) + 2;
    EXPECT_LT(logGrowth, kLogAllowance + intervals * kLogPerInterval) << tail(client.text(Stream::err));
    EXPECT_LT(syslogGrowth, kLogAllowance + intervals * kLogPerInterval) << tail(session_.syslogText());
  }

 private:
  FloodedClient& session_;
  ProcessFigures before_;
  std::uintmax_t logBefore_;
  std::uintmax_t syslogBefore_;
  std::chrono::steady_clock::time_point start_;
};

// One flood after login, a slice at a time; then the client's memory, log and system log have grown by little and
// it still draws the host's picture.
void floodAfterLogin(const FloodCase& flood) {
  constexpr int kSlices = 10;
  FloodedClient session(false, flood.sound);
  testing::ProgramProcess& client = session.client();
  ScriptedHost& host = session.host();
  ASSERT_TRUE(session.waitForStream());
  ASSERT_TRUE(session.showPicture());
  const FloodFigures figures(session);

  const FloodSize slice{.most = flood.size.most / kSlices,
                        .least = flood.size.least / kSlices,
                        .time = flood.size.time / kSlices,
                        .step = flood.size.step};
  const auto began = std::chrono::steady_clock::now();
  std::atomic<int> sent{0};
  for (int n = 0; n < kSlices; ++n) {
    const auto answers = [&] { return host.received.size(); };
    const auto sendSlice = [&] {
      sendFlood(host, flood.carrier, slice, flood.textBytes, floodWindow(flood.textBytes), &sent,
                flood.answered ? std::function<std::size_t()>(answers) : nullptr);
    };
    if (flood.pictureDuring) {
      std::thread messages(sendSlice);
      const auto shown = session.showPicture();
      messages.join();
      ASSERT_TRUE(shown) << "after " << sent.load() << " messages";
    } else {
      sendSlice();
      ASSERT_TRUE(session.showPicture(true)) << "after " << sent.load() << " messages";
    }
    // What the client answered is not looked at.
    host.received.clear();
  }
  // One more notice that is sure to be written: the client has read the whole flood before it. What was on
  // its way when the flood ended is a small part of it, read within a multiple of the time the flood took.
  const auto flooding = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  host.send(ControlMessage::deviceScreenStatus({.active = false, .message = Text("flood over")}));
  ASSERT_TRUE(client.waitForLine(Stream::out, "device screen: .*flood over.*", kLimit + 2 * flooding))
      << tail(client.transcript());
  if (flood.settle) {
    EXPECT_TRUE(flood.settle(host, flooding));
  }
  EXPECT_TRUE(session.showPicture());
  figures.check(flood, sent.load());
  EXPECT_EQ(client.stop(), 0) << tail(client.transcript());
}

TEST(ClientHostileNoticesTest, FloodsAfterLoginLeaveTheLogTheMemoryAndThePictureAlone) {
  // Notices, and the other messages whose every copy reached the window: stream descriptions (which size the
  // window anew) and display lists.
  for (const FloodCase& flood : {FloodCase{"big notices after login", {100, 40}, 4 * 1024 * 1024},
                                 FloodCase{"small notices after login", {400'000, 40'000}, 60},
                                 FloodCase{"stream descriptions after login", {400'000, 40'000}, 60, streamDescription},
                                 FloodCase{"big display lists after login", {100, 40}, 4 * 1024 * 1024, displayList}}) {
    SCOPED_TRACE(flood.name);
    floodAfterLogin(flood);
  }
}

TEST(ClientHostileNoticesTest, SetUpFloodsCostTheClientOneSetUpAtATime) {
  // Each copy of these once set the decoder or the sound up anew, one after another: work, memory and system log
  // lines piled up behind the picture and the sound.
  for (const FloodCase& flood :
       {FloodCase{"the same decoder set-up", {100'000, 10'000}, 0, sameDecoderSetUp},
        FloodCase{"changing decoder set-ups", {2'000'000, 100'000, kFloodFor, 2}, 0, changingDecoderSetUp, false, false},
        FloodCase{"changing sound set-ups", {1'000'000, 100'000}, 0, changingSoundSetUp, true},
        FloodCase{"unplayable sound set-ups", {400'000, 40'000}, 0, unplayableSoundSetUp, true}}) {
    SCOPED_TRACE(flood.name);
    floodAfterLogin(flood);
  }
}

TEST(ClientHostileNoticesTest, FileOfferFloodsCostTheClientABoundedQueueAndList) {
  // Every offer once waited on the file queue, was listed for good once taken, and a received file wrote its
  // line to the system log.
  for (const FloodCase& flood :
       {FloodCase{"offers of empty files", {200'000, 20'000}, 40, emptyFileOffer, false, true, offersSettled, true},
        FloodCase{"offers of files never sent", {200'000, 20'000}, 40, unsentFileOffer, false, true, offersSettled,
                  true}}) {
    SCOPED_TRACE(flood.name);
    floodAfterLogin(flood);
  }
}

TEST(ClientHostileNoticesTest, FramesThatFailToDecodeFillTheSystemLogByLittle) {
  // Rounds of key frames with garbage in them, each followed by the real picture: once it is drawn, the
  // decoder has been handed every frame of the round before it. Sixty rounds, or as many as go in the time
  // a flood takes but fifteen at the fewest (1,500 failures: a line for each would take more than the log
  // may).
  constexpr FloodSize kRounds{.most = 60, .least = 15};
  constexpr int kBrokenEach = 100;
  FloodedClient session(false);
  ASSERT_TRUE(session.waitForStream());
  ASSERT_TRUE(session.showPicture());
  const FloodFigures figures(session);
  const auto ends = std::chrono::steady_clock::now() + kRounds.time;
  int round = 0;
  for (; round < kRounds.most && (round < kRounds.least || std::chrono::steady_clock::now() < ends); ++round) {
    session.sendBrokenFrames(kBrokenEach);
    ASSERT_TRUE(session.showPicture(true)) << "round " << round;
  }
  figures.check({"frames that fail to decode", kRounds, 0}, round * kBrokenEach);
  EXPECT_EQ(session.client().stop(), 0) << tail(session.client().transcript());
}

}  // namespace
}  // namespace kelvarin::test::hostile_notices
