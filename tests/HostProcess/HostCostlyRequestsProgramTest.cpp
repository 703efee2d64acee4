// kelvarin-host against a controller that asks, as fast as the host takes it, for what costs the host real
// work: screenshots, window lists, app lists with the installed apps, app icons at ever other sizes, the
// curtain up and down. Whatever it asked for, the host grows little meanwhile, is idle again within seconds
// of its leaving, writes nothing about it after it left but the count of what was held back, and a SIGTERM
// ends it within seconds, as a normal stop does, whatever was still queued.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "KelvarinCore/PngEncoder.h"
#include "KelvarinProtocol/VideoPacketHeader.h"
#include "TestFiles.h"

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;
using Stream = HostProgram::Stream;
using Kind = ControlKind;
constexpr const char* kCostlyCode = "662607";
// How long each flood lasts, whatever the machine manages in that time.
constexpr auto kCostlyFlood = 3s;
// The host is idle again within this long of the flooder's leaving...
constexpr auto kIdleWithin = 5s;
// ...where idle is at most this share of one processor above what the host used before the flood, over a
// look of kIdleLook.
constexpr double kIdleShare = 0.15;
constexpr auto kIdleLook = 500ms;
// SIGTERM ends the host within this long.
constexpr auto kStopWithin = 3s;
// What a flood may grow the host by.
constexpr std::size_t kMostGrowth = 100u * 1024 * 1024;
// The lines a flood's answers may make the host write, whatever it asked for.
constexpr std::size_t kMostLines = 200;
// Installed apps, each with a large icon of its own, so every icon asked for is real work.
constexpr int kInstalledApps = 8;

// Desktop entries with a 512 × 512 noise icon each in the host's own data folder, where it looks for the
// installed applications; their IDs.
std::vector<std::string> installApps(const std::filesystem::path& dataFolder) {
  const auto applications = dataFolder / "applications";
  std::filesystem::create_directories(applications);
  std::mt19937 random(7);
  std::vector<std::string> ids;
  for (int i = 0; i < kInstalledApps; ++i) {
    std::vector<std::uint8_t> rgba(512 * 512 * 4);
    for (auto& byte : rgba) byte = static_cast<std::uint8_t>(random());
    const auto icon = dataFolder / ("icon" + std::to_string(i) + ".png");
    const auto png = encodePNG(rgba, 512, 512);
    if (!png) return {};
    std::ofstream(icon, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    const std::string id = "costly" + std::to_string(i);
    std::ofstream(applications / (id + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=Costly " << i << "\nExec=/bin/true\nIcon=" << icon.string() << "\n";
    ids.push_back(id);
  }
  return ids;
}

// The share of one processor the process used over `look`.
double processorShare(pid_t pid, std::chrono::milliseconds look) {
  const double before = kelvarin::testing::processorSeconds(pid);
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(look);  // the look itself: processor time over a stretch of wall time
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return (kelvarin::testing::processorSeconds(pid) - before) / wall;
}

// How long after `since` the host was first seen using less than `share` of a processor over a look (looking
// until `limit` has passed); none when never. `lastShare` is what the last look saw.
std::optional<std::chrono::milliseconds> quietAfter(pid_t pid, std::chrono::steady_clock::time_point since, double share,
                                                    std::chrono::seconds limit, double& lastShare) {
  while (std::chrono::steady_clock::now() - since < limit) {
    lastShare = processorShare(pid, kIdleLook);
    if (lastShare < share) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    }
  }
  return std::nullopt;
}

// Sends `next(i)` for `duration`: in batches, each closed by a ping. `paced`: as fast as the host deals with
// them, each batch once the host has answered the ping of the one before (waiting no longer than the flood
// lasts); otherwise as fast as the host reads them, each batch once the connection has handed the one before
// to the host. What came back is not kept, only counted: the answers `answers` picks. How many requests
// went, and how many such answers came meanwhile.
struct Flooded {
  std::size_t sent = 0;
  std::size_t answered = 0;
};
// `until`, when given, ends the flood early once it is set; `batches`, when given, counts the batches the
// host has taken.
Flooded floodCostly(ScriptedController& flooder, std::chrono::steady_clock::duration duration,
                    const std::function<ControlMessage(std::size_t)>& next, bool paced = true,
                    const std::function<bool(const ControlMessage&)>& answers = {},
                    const std::atomic<bool>* until = nullptr, std::atomic<std::size_t>* batches = nullptr) {
  constexpr std::size_t kBatch = 50;
  const auto deadline = std::chrono::steady_clock::now() + duration;
  Flooded flooded;
  std::size_t& sent = flooded.sent;
  for (std::uint32_t round = 0; std::chrono::steady_clock::now() < deadline && !(until && *until); ++round) {
    for (std::size_t i = 0; i < kBatch; ++i) flooder.send(next(sent++));
    flooder.send(ControlMessage::ping({.sequence = round, .sentAtMicros = 1}));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (paced) {
      eventually([&] { return flooder.count(Kind::pong) > 0 || (until && *until); }, std::max(left, 1ms), 1ms);
    } else {
      flooder.connection->queue()->sync([] {});
      eventually([&] { return flooder.connection->queuedWriteBytes() == 0 || (until && *until); }, std::max(left, 1ms),
                 1ms);
    }
    if (answers) {
      for (const auto& message : flooder.messages.values()) flooded.answered += answers(message) ? 1 : 0;
    }
    flooder.messages.clear();
    if (batches) ++*batches;
  }
  return flooded;
}

struct CostlyKind {
  const char* name;
  // The i-th request, given the installed apps' IDs.
  std::function<ControlMessage(std::size_t i, const std::vector<std::string>& apps)> request;
  // The lines its answers write (as HostProgram matches them); none when they write nothing.
  const char* lines;
  // Whether a message the flooder got is the answer that shows the host did the work.
  std::function<bool(const ControlMessage&)> answer;
};

const CostlyKind kKinds[] = {
    {"screenshots",
     [](std::size_t i, const auto&) { return ControlMessage::requestScreenshot({.id = static_cast<std::uint32_t>(i)}); },
     R"(screenshot \d+x\d+ .* for Flooder.*)",
     [](const ControlMessage& m) { return m.kind() == Kind::screenshot && m.get<Kind::screenshot>().jpeg.has_value(); }},
    {"window_lists", [](std::size_t, const auto&) { return ControlMessage::requestWindowList(); }, nullptr,
     [](const ControlMessage& m) { return m.kind() == Kind::windowList; }},
    {"app_lists",
     [](std::size_t, const auto&) { return ControlMessage::requestAppList({.subscribe = false, .includeInstalled = true}); },
     nullptr,
     [](const ControlMessage& m) { return m.kind() == Kind::appList && m.get<Kind::appList>().installed.has_value(); }},
    {"app_icons",
     [](std::size_t i, const std::vector<std::string>& apps) {
       AppIconRequest request{.size = static_cast<std::int64_t>(32 + i % 225)};
       for (int n = 0; n < 64; ++n) request.appIDs.emplace_back(apps[static_cast<std::size_t>(n) % apps.size()]);
       return ControlMessage::requestAppIcons(request);
     },
     nullptr, [](const ControlMessage& m) { return m.kind() == Kind::appIcon && !m.get<Kind::appIcon>().png.empty(); }},
    {"curtain", [](std::size_t i, const auto&) { return ControlMessage::privacyScreen({.enabled = i % 2 == 0}); },
     R"(privacy screen (enabled across \d+ display\(s\)|disabled|not enabled: .*))",
     [](const ControlMessage& m) { return m.kind() == Kind::privacyScreen; }},
};

// The distinct video frames a viewer got through its connection among what it has received.
std::size_t framesThroughTheConnection(const ScriptedController& viewer) {
  std::set<std::uint32_t> frames;
  for (const auto& message : viewer.messages.values()) {
    if (message.kind() != Kind::mediaTunnel) continue;
    const auto header = VideoPacketHeader::decode(message.get<Kind::mediaTunnel>());
    if (header && !header->isAudio()) frames.insert(header->frameID);
  }
  return frames.size();
}

// Pings for a controller once a second while it lives, as the client does: the host drops a silent one.
class PingingWhileAlive {
 public:
  explicit PingingWhileAlive(ScriptedController& controller)
      : thread_([this, &controller] {
          std::unique_lock lock(mutex_);
          for (std::uint32_t n = 1; !ended_.wait_for(lock, 1s, [this] { return stopping_; }); ++n) {
            controller.send(ControlMessage::ping({.sequence = n, .sentAtMicros = 1}));
          }
        }) {}
  ~PingingWhileAlive() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    ended_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool stopping_ = false;
  std::thread thread_;
};

// The test's name in the report.
void PrintTo(const CostlyKind& kind, std::ostream* out) { *out << kind.name; }

class HostCostlyRequestsProgramTest : public ::testing::TestWithParam<CostlyKind> {};

// A full-control controller floods the host with one kind of request beside an owner that stays and watches
// the desktop, then leaves: the host grew little, is idle within seconds, wrote nothing for the flooder after
// it left but the count of what it held back, and a SIGTERM ends it within seconds with the display put back.
TEST_P(HostCostlyRequestsProgramTest, AFloodsSenderLeavesTheHostIdleSoonAndASigtermEndsIt) {
  const CostlyKind& kind = GetParam();
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  auto pattern = desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM, {"--geometry", "1280x720+0+0", "--pattern", "bars"});
  pattern.waitForLine("ready ", kHostLineLimit);
  HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kCostlyCode), desktop.display());
  const auto apps = installApps(host.home() / "data");
  ASSERT_EQ(apps.size(), static_cast<std::size_t>(kInstalledApps));
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);

  // The owner watches the desktop while the other controller floods and leaves; it keeps itself alive.
  ScriptedController owner(ports.control, {.accessCode = kCostlyCode, .deviceName = "Owner", .localAddress = "127.0.0.2"});
  ASSERT_TRUE(owner.waitFor(Kind::authResult));
  const PingingWhileAlive ownerAlive(owner);
  owner.send(ControlMessage::startStream({.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30}));
  ASSERT_TRUE(owner.waitFor(Kind::videoConfig));
  const double before = processorShare(host.pid(), 1s);
  const std::size_t baseline = kelvarin::testing::residentBytes(host.pid());
  ASSERT_GT(baseline, 0u);

  Flooded flooded;
  {
    ScriptedController flooder(ports.control, {.accessCode = kCostlyCode, .deviceName = "Flooder"});
    const auto result = flooder.waitFor(Kind::authResult);
    ASSERT_TRUE(result && result->get<Kind::authResult>().accepted);
    flooded = floodCostly(flooder, kCostlyFlood, [&](std::size_t i) { return kind.request(i, apps); }, true, kind.answer);
  }
  const auto left = std::chrono::steady_clock::now();
  double share = 0;
  const auto idle = quietAfter(host.pid(), left, before + kIdleShare, 20s, share);
  const std::size_t grew = kelvarin::testing::peakResidentBytes(host.pid()) - baseline;

  // What the flooder's leaving was logged after: nothing about what it asked for may follow but a count.
  const auto removed = host.waitForLine(Stream::out, R"(viewer 'Flooder' removed \(.*\); remaining=1)", kHostLineLimit);
  ASSERT_TRUE(removed) << host.text(Stream::out);
  const std::string out = host.text(Stream::out);
  const std::size_t leaving = out.find("viewer 'Flooder' removed");
  std::size_t lines = 0, linesAfter = 0;
  if (kind.lines) {
    lines = host.countLines(Stream::out, kind.lines);
    const std::string held = std::string("(") + kind.lines + R"() \(\d+ more like this held back\))";
    linesAfter = host.countLines(Stream::out, kind.lines, leaving) - host.countLines(Stream::out, held, leaving);
  }

  host.signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  const auto status = host.waitForExit(30s);
  const auto stopped = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);

  std::printf("%s: %zu requests in %lld ms, %zu answered; grew %zu MB; %.0f %% of a core before, idle %s ms after leaving "
              "(last %.0f %%); %zu lines, %zu after leaving; SIGTERM took %lld ms\n",
              kind.name, flooded.sent, static_cast<long long>(std::chrono::milliseconds(kCostlyFlood).count()),
              flooded.answered, grew >> 20,
              before * 100, idle ? std::to_string(idle->count()).c_str() : "never", share * 100, lines, linesAfter,
              static_cast<long long>(stopped.count()));
  RecordProperty("requests", static_cast<int>(flooded.sent));
  RecordProperty("answered", static_cast<int>(flooded.answered));
  RecordProperty("grewMB", static_cast<int>(grew >> 20));
  RecordProperty("idleAfterMillis", idle ? static_cast<int>(idle->count()) : -1);
  RecordProperty("stopMillis", static_cast<int>(stopped.count()));
  EXPECT_GT(flooded.sent, 200u) << "the flood ran";
  EXPECT_GT(flooded.answered, 0u) << "the host did the work asked for";
  EXPECT_LE(grew, kMostGrowth);
  ASSERT_TRUE(idle) << "still " << share * 100 << " % of a core 20 s after the flooder left";
  EXPECT_LE(*idle, kIdleWithin);
  EXPECT_LE(lines, kMostLines);
  EXPECT_EQ(linesAfter, 0u) << out.substr(leaving, 4'000);
  EXPECT_EQ(status, 0) << host.text(Stream::err);
  EXPECT_LE(stopped, kStopWithin);
  EXPECT_TRUE(host.waitForLine(Stream::out, R"(shutting down \(signal 15\); restoring display state)", 0ms));
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostCostlyRequestsProgramTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// The owner watches a moving desktop through its connection (a view-only viewer took the direct path first,
// so every frame of the owner's shares the control connections' queue with what any viewer asks). Another
// viewer, view-only or with control, floods the host with one kind of costly request as fast as its
// connection takes them, and leaves: meanwhile the owner gets at least 80 % of the frames it got while that
// viewer only pinged as fast.
TEST(HostCostlyRequestsBesideTheOwnerProgramTest, TheOwnersPictureKeepsItsPaceWhateverAnotherViewerAsksFor) {
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  auto pattern = desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM,
                               {"--geometry", "1280x720+0+0", "--pattern", "bars", "--fps", "30", "--churn", "320x160"});
  pattern.waitForLine("ready ", kHostLineLimit);
  HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kCostlyCode), desktop.display());
  const auto apps = installApps(host.home() / "data");
  ASSERT_FALSE(apps.empty());
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);
  ScriptedController first(ports.control,
                           {.accessCode = kCostlyCode, .requestedAccess = AccessMode::viewOnly, .deviceName = "First"});
  ASSERT_TRUE(first.waitFor(Kind::authResult));
  const PingingWhileAlive firstAlive(first);
  ScriptedController owner(ports.control, {.accessCode = kCostlyCode, .deviceName = "Owner"});
  ASSERT_TRUE(owner.waitFor(Kind::mediaFallback)) << "the owner watches through its connection";
  const PingingWhileAlive ownerAlive(owner);
  owner.send(ControlMessage::startStream({.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30}));
  ASSERT_TRUE(eventually([&] { return framesThroughTheConnection(owner) > 0; }, hostWait));

  // The owner's frames while a viewer with `access` sends `next(i)` for kWatch.
  constexpr auto kWatch = 5s;
  const auto ownerFramesWhile = [&](AccessMode access, const std::function<ControlMessage(std::size_t)>& next) {
    ScriptedController other(ports.control, {.accessCode = kCostlyCode, .requestedAccess = access, .deviceName = "Other"});
    EXPECT_TRUE(other.waitFor(Kind::authResult));
    // What the other viewer gets back it reads behind everything else on this machine, as it would on a
    // machine of its own: the owner's frames show what the host's work costs them, not the test's reading.
    other.connection->queue()->sync([] {
      const auto thread = static_cast<id_t>(::gettid());
      ::setpriority(PRIO_PROCESS, thread, std::min(::getpriority(PRIO_PROCESS, thread) + 10, 19));
    });
    owner.messages.clear();
    const std::size_t sent = floodCostly(other, kWatch, next, /*paced*/ false).sent;
    const std::size_t frames = framesThroughTheConnection(owner);
    owner.messages.clear();
    return std::make_pair(frames, sent);
  };
  const auto [alone, pings] = ownerFramesWhile(AccessMode::viewOnly, [](std::size_t i) {
    return ControlMessage::ping({.sequence = static_cast<std::uint32_t>(i), .sentAtMicros = 1});
  });
  std::printf("owner alone: %zu frames in %lld s (%zu pings beside)\n", alone, static_cast<long long>(kWatch.count()), pings);
  ASSERT_GE(alone, 60u) << "the owner's stream was not running";
  RecordProperty("framesAlone", static_cast<int>(alone));

  const struct {
    const char* name;
    AccessMode access;
    std::size_t kind;  // in kKinds
  } cases[] = {{"app lists", AccessMode::viewOnly, 2},
               {"window lists", AccessMode::viewOnly, 1},
               {"app icons", AccessMode::viewOnly, 3},
               {"screenshots", AccessMode::fullControl, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [frames, sent] = ownerFramesWhile(c.access, [&](std::size_t i) { return kKinds[c.kind].request(i, apps); });
    std::printf("%s: owner %zu frames beside %zu requests\n", c.name, frames, sent);
    RecordProperty(std::string("framesBeside_") + kKinds[c.kind].name, static_cast<int>(frames));
    EXPECT_GE(frames * 10, alone * 8) << "frames alone " << alone << ", beside " << sent << " requests " << frames;
  }
}

// A SIGTERM in the middle of a flood of every kind at once, with everything it queued still waiting: the
// host ends within seconds, through its normal stop.
TEST(HostCostlyRequestsStopProgramTest, ASigtermInTheMiddleOfAFloodEndsTheHostWithinSeconds) {
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kCostlyCode), desktop.display());
  const auto apps = installApps(host.home() / "data");
  ASSERT_FALSE(apps.empty());
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);
  ScriptedController flooder(ports.control, {.accessCode = kCostlyCode, .deviceName = "Flooder"});
  const auto result = flooder.waitFor(Kind::authResult);
  ASSERT_TRUE(result && result->get<Kind::authResult>().accepted);
  // A stream runs, so a screenshot is a picture of its display.
  flooder.send(ControlMessage::startStream({.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30}));
  ASSERT_TRUE(flooder.waitFor(Kind::videoConfig));
  const std::size_t sent = floodCostly(flooder, kCostlyFlood, [&](std::size_t i) {
                            const auto& kind = kKinds[i % std::size(kKinds)];
                            return kind.request(i / std::size(kKinds), apps);
                          }).sent;

  host.signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  const auto status = host.waitForExit(30s);
  const auto stopped = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  std::printf("every kind: %zu requests; SIGTERM took %lld ms\n", sent, static_cast<long long>(stopped.count()));
  RecordProperty("stopMillis", static_cast<int>(stopped.count()));
  EXPECT_EQ(status, 0) << host.text(Stream::err);
  EXPECT_LE(stopped, kStopWithin);
  EXPECT_TRUE(host.waitForLine(Stream::out, R"(shutting down \(signal 15\); restoring display state)", 0ms));
}

// The controller's own answers while others flood: it asks for a screenshot, the window list and the app
// list in turn, each once the one before was answered, and the flooders go on until it has its answers.
struct AnswerTimes {
  std::vector<std::chrono::milliseconds> each;  // in the order asked; 10 s and more where none came
  std::chrono::milliseconds worst{0};
  std::size_t missing = 0;
};
AnswerTimes askInTurn(ScriptedController& controller, int rounds) {
  // Nothing the host does for a controller takes this long, even on a loaded machine, once it is the
  // controller's turn: the figure a missing answer is counted as.
  constexpr auto kNoAnswer = 10s;
  AnswerTimes times;
  std::uint32_t id = 1000;
  // An answer the request's own: one more than had come (a late answer to an earlier one counts for that).
  const auto answered = [&](Kind kind, const ControlMessage& request, auto match) {
    const auto matching = [&] {
      std::size_t seen = 0;
      for (const auto& message : controller.messages.values()) seen += message.kind() == kind && match(message);
      return seen;
    };
    const std::size_t before = matching();
    const auto asked = std::chrono::steady_clock::now();
    controller.send(request);
    const bool came = eventually([&] { return matching() > before; }, kNoAnswer, 2ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    times.each.push_back(came ? took : std::chrono::milliseconds(kNoAnswer));
    times.worst = std::max(times.worst, times.each.back());
    times.missing += came ? 0 : 1;
  };
  const auto any = [](const ControlMessage&) { return true; };
  for (int round = 0; round < rounds; ++round) {
    controller.messages.clear();
    const std::uint32_t shot = ++id;
    answered(Kind::screenshot, ControlMessage::requestScreenshot({.id = shot}), [shot](const ControlMessage& m) {
      return m.get<Kind::screenshot>().id == shot && m.get<Kind::screenshot>().jpeg.has_value();
    });
    answered(Kind::windowList, ControlMessage::requestWindowList(), any);
    answered(Kind::appList, ControlMessage::requestAppList({.subscribe = false, .includeInstalled = true}),
             [](const ControlMessage& m) { return m.get<Kind::appList>().installed.has_value(); });
  }
  return times;
}

std::string listed(const AnswerTimes& times) {
  std::string text;
  for (const auto& each : times.each) text += (text.empty() ? "" : " ") + std::to_string(each.count());
  return text + " ms";
}

// Every kind of costly request in turn, icons at a size that changes each time.
ControlMessage everyKind(std::size_t i, const std::vector<std::string>& apps) {
  const auto& kind = kKinds[i % 4];
  return kind.request(i / 4, apps);
}

class HostCostlyRequestsBesideAControllerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pattern.waitForLine("ready ", kHostLineLimit);
    apps = installApps(host.home() / "data");
    ASSERT_EQ(apps.size(), static_cast<std::size_t>(kInstalledApps));
    ports = waitForPorts(host);
    ASSERT_NE(ports.control, 0);
    owner = std::make_unique<ScriptedController>(
        ports.control, ScriptedController::Answer{.accessCode = kCostlyCode, .deviceName = "Owner", .localAddress = "127.0.0.2"});
    ASSERT_TRUE(owner->waitFor(Kind::authResult));
    ownerAlive = std::make_unique<PingingWhileAlive>(*owner);
    // A stream runs, so a screenshot is a picture of its display.
    owner->send(ControlMessage::startStream({.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30}));
    ASSERT_TRUE(owner->waitFor(Kind::videoConfig));
    alone = askInTurn(*owner, 1);
    std::printf("owner alone: %s\n", listed(alone).c_str());
    ASSERT_EQ(alone.missing, 0u) << "the host answers the owner at all";
  }
  void TearDown() override {
    ownerAlive.reset();
    owner.reset();
  }

  // Each of `flooders` floods every kind at the rate the host reads, until the owner has asked `rounds` times
  // in turn (or 60 s passed); the owner's answer times, and what the flooders sent and got meanwhile.
  AnswerTimes ownerBeside(const std::vector<ScriptedController*>& flooders, int rounds, Flooded& flooded) {
    std::atomic<bool> done{false};
    std::atomic<std::size_t> batches{0};
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (ScriptedController* flooder : flooders) {
      threads.emplace_back([&, flooder] {
        const auto answers = [](const ControlMessage& m) {
          return m.kind() == Kind::screenshot || m.kind() == Kind::windowList || m.kind() == Kind::appList ||
                 m.kind() == Kind::appIcon;
        };
        const Flooded one = floodCostly(
            *flooder, 60s, [&](std::size_t i) { return everyKind(i, apps); }, /*paced*/ false, answers, &done, &batches);
        std::lock_guard guard(mutex);
        flooded.sent += one.sent;
        flooded.answered += one.answered;
      });
    }
    // The flood is under way: the host has taken what the flooders sent first.
    eventually([&] { return batches >= flooders.size(); }, hostWait);
    const auto times = askInTurn(*owner, rounds);
    done = true;
    for (auto& thread : threads) thread.join();
    return times;
  }

  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  kelvarin::testing::ChildProcess pattern =
      desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM, {"--geometry", "1280x720+0+0", "--pattern", "bars"});
  HostProgram host{KELVARIN_HOST_PROGRAM, headlessHostArguments(kCostlyCode), desktop.display()};
  std::vector<std::string> apps;
  HostPorts ports;
  std::unique_ptr<ScriptedController> owner;
  std::unique_ptr<PingingWhileAlive> ownerAlive;
  // The owner's answers with nobody else asking: what each kind costs on this machine as it is loaded now.
  AnswerTimes alone;
};

// How much longer than alone the slowest answer took: the time the owner waited for others' work (the
// cost of its own request, which a busy machine stretches, is not waiting).
std::chrono::milliseconds worstWaitBeyond(const AnswerTimes& beside, const AnswerTimes& alone) {
  std::chrono::milliseconds worst{0};
  for (std::size_t i = 0; i < beside.each.size(); ++i) {
    worst = std::max(worst, beside.each[i] - alone.each[i % alone.each.size()]);
  }
  return worst;
}

// One view-only viewer asks for every costly kind as fast as the host reads (icons at sizes that change each
// time): the owner's screenshot, window list and app list each come, during the flood, within 1.5 s of what
// the same request takes alone.
TEST_F(HostCostlyRequestsBesideAControllerProgramTest, AViewOnlyFloodKeepsTheOwnerWaitingNoMoreThanASecondAndAHalf) {
  ScriptedController flooder(ports.control, {.accessCode = kCostlyCode, .requestedAccess = AccessMode::viewOnly,
                                             .deviceName = "Flooder", .localAddress = "127.0.0.3"});
  ASSERT_TRUE(flooder.waitFor(Kind::authResult));
  Flooded flooded;
  const auto times = ownerBeside({&flooder}, 3, flooded);
  std::printf("beside a view-only flood (%zu requests, %zu answers): owner %s, worst %lld ms\n", flooded.sent,
              flooded.answered, listed(times).c_str(), static_cast<long long>(times.worst.count()));
  RecordProperty("worstMillis", static_cast<int>(times.worst.count()));
  EXPECT_GT(flooded.answered, 0u) << "the flooder was answered too";
  EXPECT_EQ(times.missing, 0u);
  EXPECT_LE(worstWaitBeyond(times, alone), 1500ms) << listed(times) << " beside, " << listed(alone) << " alone";
}

// Ten connections with full control from one address each ask for every costly kind as fast as the host
// reads: the owner, from another address, has each answer while they go on, within about 2 s (here
// within twice that: the requests' thread yields to everything else on a machine the flood keeps busy).
TEST_F(HostCostlyRequestsBesideAControllerProgramTest, TenConnectionsFromOneAddressKeepTheOwnerWaitingOnlySeconds) {
  std::vector<std::unique_ptr<ScriptedController>> flooders;
  std::vector<ScriptedController*> flooding;
  for (int i = 0; i < 10; ++i) {
    flooders.push_back(std::make_unique<ScriptedController>(
        ports.control, ScriptedController::Answer{.accessCode = kCostlyCode, .deviceName = "Flooder " + std::to_string(i),
                                                  .localAddress = "127.0.0.3"}));
    const auto result = flooders.back()->waitFor(Kind::authResult);
    ASSERT_TRUE(result && result->get<Kind::authResult>().accepted);
    flooding.push_back(flooders.back().get());
  }
  Flooded flooded;
  const auto times = ownerBeside(flooding, 3, flooded);
  std::printf("beside 10 full-control connections from one address (%zu requests, %zu answers): owner %s, worst %lld ms\n",
              flooded.sent, flooded.answered, listed(times).c_str(), static_cast<long long>(times.worst.count()));
  RecordProperty("worstMillis", static_cast<int>(times.worst.count()));
  EXPECT_GT(flooded.answered, 0u) << "the flooders were answered too";
  EXPECT_EQ(times.missing, 0u);
  EXPECT_LE(times.worst, 4000ms) << listed(times);
}

}  // namespace
}  // namespace kelvarin::test
