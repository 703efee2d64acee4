// kelvarin-host streaming a moving desktop to a full-control owner over UDP while view-only viewers beside
// it flood the host with what any viewer may send: media-path notices, stream requests, repair requests for
// every packet of its latest frames, key-frame requests from several viewers at once, and logins one after
// another. Whatever they send, the owner keeps its frames, gets no storm of key frames or stream
// descriptions, and the key frame it asks for itself comes within the throttle's interval.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "HostProcess/MediaClient.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinProtocol/VideoPacketHeader.h"
#include "Support/Eventually.h"

namespace kelvarin::test {
namespace {

using Kind = ControlKind;
using namespace std::chrono_literals;
constexpr const char* kViewerFloodCode = "161803";
// How long the owner is watched alone, and again while the other viewer floods.
constexpr auto kWindow = 6s;
// The longer watch of the floods that come from many viewers or many logins.
constexpr auto kLongWindow = 9s;
// The host's one key-frame throttle, whoever asks.
constexpr auto kKeyframeInterval = 600ms;
// A change of the number of viewers reaches a viewer at most this often.
constexpr auto kViewerCountInterval = 1s;
// How many viewers the churn tests let log in and leave at least, one after another, however long a busy
// machine takes over them.
constexpr int kChurnLogins = 40;

// Frames that a key frame asked for may come after the interval's end: the capture's next tick, the encoder.
constexpr double kFramesOfLatency = 5;
// The owner's frames are counted in turns, alone and beside what the other viewers do, so that whatever else
// the machine does meanwhile falls on both alike: one window after the other could catch a burst of it (a
// program starting beside the test) in one of them only.
constexpr int kTurns = 3;
// After each turn beside the others, frames that neither side counts: what the others set off last (a key
// frame the throttle held, the news of a viewer's leaving) comes within this long.
constexpr auto kSettle = kViewerCountInterval + 200ms;

// Seconds as a floating-point number, for rates.
double seconds(std::chrono::steady_clock::duration span) { return std::chrono::duration<double>(span).count(); }

void add(MediaClient::Tally& sum, const MediaClient::Tally& more) {
  sum.frames += more.frames;
  sum.keyframes += more.keyframes;
  sum.bytes += more.bytes;
}

StreamRequest ownerRequest() { return {.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30}; }

// Runs `body` on a thread of its own while `running` holds; stopped and joined when it goes, also when an
// assertion ends the test early.
class Background {
 public:
  explicit Background(std::function<void(const std::atomic<bool>& running)> body)
      : thread_([this, body = std::move(body)] { body(running_); }) {}
  ~Background() {
    running_ = false;
    thread_.join();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// How many video frames a viewer got through its connection before its first key frame; none until that key
// frame comes.
std::optional<std::size_t> framesBeforeFirstKeyFrame(const ScriptedController& viewer) {
  std::set<std::uint32_t> before;
  for (const auto& message : viewer.messages.values()) {
    if (message.kind() != Kind::mediaTunnel) continue;
    const auto header = VideoPacketHeader::decode(message.get<Kind::mediaTunnel>());
    if (!header || header->isAudio()) continue;
    if (header->isKeyframe()) return before.size();
    before.insert(header->frameID);
  }
  return std::nullopt;
}

class PacedHostViewerFloodProgramTest : public ::testing::Test {
 protected:
  // How often the desktop's picture changes.
  virtual int patternFps() const { return 30; }
  // What the owner and the watchers ask for when they start watching.
  virtual StreamRequest watchRequest() const { return ownerRequest(); }

  void SetUp() override {
    // Every frame changes a block of noise under the counter strip: each is several packets.
    pattern = desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM, {"--geometry", "1280x720+0+0", "--pattern", "bars", "--fps",
                                                           std::to_string(patternFps()), "--churn", "320x160"});
    pattern.waitForLine("ready ", 10s);
    host = std::make_unique<HostProgram>(KELVARIN_HOST_PROGRAM, headlessHostArguments(kViewerFloodCode), desktop.display());
    ports = waitForPorts(*host);
    ASSERT_NE(ports.control, 0);

    owner = std::make_unique<ScriptedController>(ports.control, ScriptedController::Answer{.accessCode = kViewerFloodCode,
                                                                                           .deviceName = "Owner"});
    ASSERT_TRUE(owner->waitFor(Kind::authResult));
    media = std::make_unique<MediaClient>(*owner, ports.media, /*keepPictures*/ false);
    owner->send(ControlMessage::startStream(watchRequest()));
    ASSERT_TRUE(media->nextFrame()) << host->text(HostProgram::Stream::out) << host->text(HostProgram::Stream::err);

    // The view-only viewer watches through its connection, as a second direct viewer does.
    watcher = joinedViewOnlyViewer("Watcher");
    ASSERT_TRUE(watcher);
    // Whatever the join brought the owner has come by the time the viewer's own key frame has.
    ASSERT_TRUE(owner->waitFor(Kind::streamInfo, 1));
    // The watch outlasts the host's silence limit: the viewers ping once a second, as the client does.
    keepAlive = std::thread([this] {
      std::unique_lock lock(keepAliveMutex);
      for (std::uint32_t n = 1; !keepAliveEnded.wait_for(lock, 1s, [this] { return stopping; }); ++n) {
        owner->send(ControlMessage::ping({.sequence = n}));
        watcher->send(ControlMessage::ping({.sequence = n}));
        for (const auto& viewer : moreWatchers) viewer->send(ControlMessage::ping({.sequence = n}));
      }
    });
  }

  void TearDown() override {
    if (!keepAlive.joinable()) return;
    {
      std::lock_guard guard(keepAliveMutex);
      stopping = true;
    }
    keepAliveEnded.notify_all();
    keepAlive.join();
  }

  // Another view-only viewer watching beside the first, kept (and kept alive) until the test ends.
  ScriptedController* addWatcher(const std::string& name) {
    auto viewer = joinedViewOnlyViewer(name);
    if (!viewer) return nullptr;
    std::lock_guard guard(keepAliveMutex);
    return moreWatchers.emplace_back(std::move(viewer)).get();
  }

  // A view-only viewer that watches through its connection, as a second direct viewer does, once its first
  // media has come; none when it did not get that far.
  std::unique_ptr<ScriptedController> joinedViewOnlyViewer(const std::string& name) {
    auto viewer = std::make_unique<ScriptedController>(
        ports.control,
        ScriptedController::Answer{.accessCode = kViewerFloodCode, .requestedAccess = AccessMode::viewOnly, .deviceName = name});
    if (!viewer->waitFor(Kind::mediaFallback)) return nullptr;
    viewer->send(ControlMessage::startStream(watchRequest()));
    if (!viewer->waitFor(Kind::streamInfo)) return nullptr;
    if (!eventually([&] { return viewer->count(Kind::mediaTunnel) > 0; }, hostWait)) return nullptr;
    return viewer;
  }

  // The owner's frames in kTurns turns of a stretch of `aloneFor` alone and one beside the others, which
  // `besideOnce` counts (and sets going and stops); with `aloneLast`, one more stretch alone after the last.
  struct Turns {
    MediaClient::Tally alone, beside;
    std::vector<MediaClient::Tally> aloneEach;
    std::chrono::steady_clock::duration aloneTook{}, besideTook{};
  };
  Turns ownerInTurns(std::chrono::steady_clock::duration aloneFor, const std::function<MediaClient::Tally()>& besideOnce,
                     bool aloneLast = false) {
    Turns turns;
    const auto alone = [&] {
      const MediaClient::Tally tally = media->framesWithin(aloneFor);
      turns.aloneEach.push_back(tally);
      add(turns.alone, tally);
      turns.aloneTook += aloneFor;
    };
    for (int turn = 0; turn < kTurns; ++turn) {
      alone();
      const auto began = std::chrono::steady_clock::now();
      add(turns.beside, besideOnce());
      turns.besideTook += std::chrono::steady_clock::now() - began;
      media->framesWithin(kSettle);
    }
    if (aloneLast) alone();
    return turns;
  }

  // The owner's frames over `window` alone and over `window` while `floodOnce` runs again and again on a
  // thread of its own, `every` apart, in turns.
  std::pair<MediaClient::Tally, MediaClient::Tally> ownerAloneThenFlooded(const std::function<void()>& floodOnce,
                                                                          std::chrono::microseconds every,
                                                                          std::chrono::seconds window = kWindow) {
    std::atomic<bool> flooding{false};
    Background flooder([&](const std::atomic<bool>& running) {
      while (running) {
        if (flooding) floodOnce();
        std::this_thread::sleep_for(every);  // the flood's own pace
      }
    });
    const auto stretch = std::chrono::steady_clock::duration(window) / kTurns;
    const Turns turns = ownerInTurns(stretch, [&] {
      flooding = true;
      const MediaClient::Tally flooded = media->framesWithin(stretch);
      flooding = false;
      return flooded;
    });
    return {turns.alone, turns.beside};
  }

  // A view-only viewer that logs in, asks for the stream and for the direct path, and leaves after its first
  // media (or 300 ms); whether it got in.
  bool loginAndLeave() {
    ScriptedController churner(ports.control, {.accessCode = kViewerFloodCode,
                                               .requestedAccess = AccessMode::viewOnly,
                                               .deviceName = "Churner"});
    if (!eventually([&] { return churner.count(Kind::authResult) > 0; }, hostWait)) return false;
    churner.send(ControlMessage::startStream(ownerRequest()));
    churner.send(ControlMessage::mediaFallback({.path = TransportPath::directUDP, .reason = Text("churn")}));
    eventually([&] { return churner.count(Kind::mediaTunnel) > 0; }, 300ms);
    return true;
  }

  // The owner's frames while such viewers come and go one after another, at least kChurnLogins of them and
  // for at least `least` in all, in turns with stretches alone of `least` / kTurns each (with `aloneLast`, one
  // more after the last turn); how many got in and how long they took.
  struct Churn {
    MediaClient::Tally owner;
    int logins = 0, attempts = 0;
    std::chrono::steady_clock::duration took{};
    Turns turns;
  };
  Churn ownerFramesWhileChurning(std::chrono::steady_clock::duration least, bool aloneLast = false) {
    std::atomic<bool> churning{false}, inLogin{false};
    std::atomic<int> logins{0}, attempts{0};
    Background churner([&](const std::atomic<bool>& running) {
      while (running) {
        // Under way before it looks: a turn that ends finds a login it let start.
        inLogin = true;
        if (!churning) {
          inLogin = false;
          std::this_thread::sleep_for(5ms);
          continue;
        }
        ++attempts;
        logins += loginAndLeave() ? 1 : 0;
        inLogin = false;
      }
    });
    const auto stretch = least / kTurns;
    int turn = 0;
    Churn churn;
    churn.turns = ownerInTurns(
        stretch,
        [&] {
          const int enough = kChurnLogins * ++turn / kTurns;
          const auto began = std::chrono::steady_clock::now();
          churning = true;
          MediaClient::Tally churned = media->framesUntil(
              [&] { return std::chrono::steady_clock::now() - began >= stretch && attempts >= enough; });
          churning = false;
          add(churned, media->framesUntil([&] { return !inLogin; }));  // the login under way, to its leaving
          return churned;
        },
        aloneLast);
    churn.owner = churn.turns.beside;
    churn.took = churn.turns.besideTook;
    churn.logins = logins;
    churn.attempts = attempts;
    return churn;
  }

  // However many viewers ask, and however often: one key frame per throttle interval beyond the owner's own
  // (one more for each turn after the first, which finds the throttle free, and `margin` for the intervals
  // cut by the window's ends and the encoder's own key frames).
  void expectOneKeyFramePerInterval(const MediaClient::Tally& alone, const MediaClient::Tally& flooded,
                                    std::chrono::seconds window, int margin, const std::string& what) {
    const int throttled = static_cast<int>(window / kKeyframeInterval) + kTurns - 1 + margin;
    EXPECT_LE(flooded.keyframes, alone.keyframes + throttled)
        << what << "; key frames alone " << alone.keyframes << " of " << alone.frames << ", while flooded "
        << flooded.keyframes << " of " << flooded.frames;
  }

  void expectOwnerKeptItsFrames(const MediaClient::Tally& alone, const MediaClient::Tally& flooded) {
    // The figures, for the test report (--gtest_output).
    RecordProperty("framesAlone", alone.frames);
    RecordProperty("keyframesAlone", alone.keyframes);
    RecordProperty("framesFlooded", flooded.frames);
    RecordProperty("keyframesFlooded", flooded.keyframes);
    EXPECT_GE(alone.frames, 60) << "the owner's stream was not running";
    EXPECT_GE(flooded.frames, alone.frames * 8 / 10)
        << "frames alone " << alone.frames << ", while flooded " << flooded.frames;
  }

  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  kelvarin::testing::ChildProcess pattern;
  std::unique_ptr<HostProgram> host;
  HostPorts ports;
  std::unique_ptr<ScriptedController> owner;
  std::unique_ptr<MediaClient> media;
  std::unique_ptr<ScriptedController> watcher;
  std::vector<std::unique_ptr<ScriptedController>> moreWatchers;  // guarded by keepAliveMutex
  std::thread keepAlive;
  std::mutex keepAliveMutex;
  std::condition_variable keepAliveEnded;
  bool stopping = false;
};

TEST_F(PacedHostViewerFloodProgramTest, MediaPathNoticesFromAViewOnlyViewerForceNoKeyFramesOnTheOwner) {
  std::size_t notices = 0;
  const auto [alone, flooded] = ownerAloneThenFlooded(
      [&] {
        watcher->send(ControlMessage::mediaFallback({.path = TransportPath::tcpFallback, .reason = Text("flood")}));
        ++notices;
      },
      10ms);
  expectOwnerKeptItsFrames(alone, flooded);
  EXPECT_LE(flooded.keyframes, alone.keyframes + 3)
      << notices << " notices; key frames alone " << alone.keyframes << " of " << alone.frames << ", while flooded "
      << flooded.keyframes << " of " << flooded.frames;
}

TEST_F(PacedHostViewerFloodProgramTest, RepeatedStreamRequestsFromAViewOnlyViewerAnswerItAloneAndAtTheThrottledRate) {
  const std::size_t descriptionsBefore = owner->count(Kind::streamInfo);
  std::size_t requests = 0;
  const auto [alone, flooded] = ownerAloneThenFlooded(
      [&] {
        watcher->send(ControlMessage::startStream(ownerRequest()));
        ++requests;
      },
      10ms);
  const std::size_t descriptions = owner->count(Kind::streamInfo) - descriptionsBefore;
  expectOwnerKeptItsFrames(alone, flooded);
  expectOneKeyFramePerInterval(alone, flooded, kWindow, 2, std::to_string(requests) + " requests");
  RecordProperty("streamDescriptionsToOwner", static_cast<int>(descriptions));
  EXPECT_LE(descriptions, 1u) << requests << " requests from another viewer";
  // The viewer that asked is answered each time.
  EXPECT_GE(watcher->count(Kind::videoConfig), 2u);
}

TEST_F(PacedHostViewerFloodProgramTest, RepairRequestsForEveryPacketOfTheLatestFramesLeaveTheOwnersFramesAlone) {
  // The viewer reads its own tunnelled packets for the newest frames and how many packets each has.
  std::map<std::uint32_t, std::uint16_t> packetsOf;  // frame ID → highest position seen + 1
  std::size_t nacks = 0, round = 0;
  const auto [alone, flooded] = ownerAloneThenFlooded(
      [&] {
        if (round++ % 20 == 0) {
          for (const auto& message : watcher->messages.values()) {
            if (message.kind() != Kind::mediaTunnel) continue;
            const auto header = VideoPacketHeader::decode(message.get<Kind::mediaTunnel>());
            if (!header || header->isAudio()) continue;
            auto& count = packetsOf[header->frameID];
            count = std::max<std::uint16_t>(count, static_cast<std::uint16_t>(header->chunkIndex + 1));
          }
          watcher->messages.clear();  // what it got back is not kept
          while (packetsOf.size() > 3) packetsOf.erase(packetsOf.begin());
        }
        for (const auto& [frameID, count] : packetsOf) {
          NackRequest request{.frameID = frameID};
          for (std::uint16_t i = 0; i < count; ++i) request.missingChunks.push_back(i);
          watcher->send(ControlMessage::nack(request));
          ++nacks;
        }
      },
      1ms);
  expectOwnerKeptItsFrames(alone, flooded);
  RecordProperty("repairRequests", static_cast<int>(nacks));
  EXPECT_GE(nacks, 3'000u) << "the flood ran";
  EXPECT_LE(flooded.keyframes, alone.keyframes + 3)
      << nacks << " repair requests; key frames alone " << alone.keyframes << ", while flooded " << flooded.keyframes;
}

// A view-only viewer that logs in, asks for the stream and for the fallback path, and leaves after its first
// media (or 300 ms), again and again: each login is a new connection, but the host's key frames and the
// owner's news of the viewer count are the same budget for all of them. A busy machine takes longer over
// the logins, and the limits allow for the time they took.
TEST_F(PacedHostViewerFloodProgramTest, AViewerLoggingInAgainAndAgainCostsTheOwnerOneKeyFramePerIntervalAndFewDescriptions) {
  const std::size_t descriptionsBefore = owner->count(Kind::streamInfo);
  const Churn churn = ownerFramesWhileChurning(kLongWindow);
  const std::size_t descriptions = owner->count(Kind::streamInfo) - descriptionsBefore;
  const MediaClient::Tally& alone = churn.turns.alone;
  const double took = seconds(churn.took), aloneFor = seconds(churn.turns.aloneTook);
  RecordProperty("logins", churn.logins);
  RecordProperty("churnMillis", static_cast<int>(took * 1000));
  RecordProperty("framesAlone", alone.frames);
  RecordProperty("framesChurned", churn.owner.frames);
  RecordProperty("keyframesChurned", churn.owner.keyframes);
  RecordProperty("streamDescriptionsToOwner", static_cast<int>(descriptions));
  ASSERT_EQ(churn.logins, churn.attempts) << "the logins ran";
  EXPECT_GE(alone.frames, 60) << "the owner's stream was not running";
  EXPECT_GE(churn.owner.frames / took, 0.8 * alone.frames / aloneFor)
      << "frames alone " << alone.frames << " in " << aloneFor << " s, while churned " << churn.owner.frames << " in "
      << took << " s";

  // One key frame per interval over the time the logins took, beyond the owner's own at its rate alone (and
  // one for each turn, which finds the throttle free, and a few for the intervals cut by the ends and the
  // encoder's own); one description per second, the last of each turn's coming after it.
  const double keyframes = alone.keyframes * took / aloneFor + took / seconds(kKeyframeInterval) + kTurns + 3;
  const double most = took / seconds(kViewerCountInterval) + kTurns + 3;
  ASSERT_LT(keyframes, churn.logins) << "so slow that a key frame per login would pass";
  EXPECT_LE(churn.owner.keyframes, keyframes) << churn.logins << " logins in " << took << " s";
  EXPECT_LE(static_cast<double>(descriptions), most) << churn.logins << " logins and as many departures in " << took << " s";
}

// The owner and the watcher draw the pointer themselves, as the client does by default, on a desktop whose
// picture changes ten times a second, so the host leaves the pointer out of the picture. The viewers that
// come and go do not draw it.
class PacedHostViewerChurnCostProgramTest : public PacedHostViewerFloodProgramTest {
 protected:
  int patternFps() const override { return 10; }
  StreamRequest watchRequest() const override {
    StreamRequest request = ownerRequest();
    request.clientRendersCursor = true;
    return request;
  }
};

// Viewers that come and go cost the owner no frames and no bytes of its own: a frame made only because one
// of them came or went would show in the owner's count. The owner asks for a key frame every 0.4 s all along,
// as a client under loss does, so the one key frame per interval that viewers may cause is taken either way
// and everything else the churn costs shows. The owner's rates alone are measured in stretches before, between
// and after the turns of churn: a machine busy elsewhere moves them, and the churn is held to the highest for
// what it adds and to the lowest for what it takes.
TEST_F(PacedHostViewerChurnCostProgramTest, ViewersComingAndGoingLeaveTheOwnersFramesAndBytesWhereTheyWere) {
  std::optional<Background> asker;
  asker.emplace([&](const std::atomic<bool>& asking) {
    while (asking) {
      owner->send(ControlMessage::requestKeyframe({.reason = Text("loss")}));
      for (auto waited = 0ms; asking && waited < 400ms; waited += 10ms) std::this_thread::sleep_for(10ms);
    }
  });
  const Churn churn = ownerFramesWhileChurning(kWindow, /*aloneLast*/ true);
  asker.reset();

  const double took = seconds(churn.took), aloneFor = seconds(churn.turns.aloneTook);
  const double stretch = aloneFor / static_cast<double>(churn.turns.aloneEach.size());
  const double framesChurned = churn.owner.frames / took;
  const double bytesChurned = static_cast<double>(churn.owner.bytes) / took;
  std::vector<double> framesAlone, bytesAlone;
  for (const auto& each : churn.turns.aloneEach) {
    framesAlone.push_back(each.frames / stretch);
    bytesAlone.push_back(static_cast<double>(each.bytes) / stretch);
  }
  const auto [fewestFrames, mostFrames] = std::minmax_element(framesAlone.begin(), framesAlone.end());
  const auto [fewestBytes, mostBytes] = std::minmax_element(bytesAlone.begin(), bytesAlone.end());
  RecordProperty("logins", churn.logins);
  RecordProperty("churnMillis", static_cast<int>(took * 1000));
  RecordProperty("framesPerSecondAlone", static_cast<int>(churn.turns.alone.frames / aloneFor * 10));  // tenths
  RecordProperty("framesPerSecondChurned", static_cast<int>(framesChurned * 10));
  RecordProperty("bytesPerSecondAlone", static_cast<int>(static_cast<double>(churn.turns.alone.bytes) / aloneFor));
  RecordProperty("bytesPerSecondChurned", static_cast<int>(bytesChurned));
  RecordProperty("keyframesChurned", churn.owner.keyframes);
  ASSERT_EQ(churn.logins, churn.attempts) << "the logins ran";
  ASSERT_GE(*fewestFrames, 5.0) << "the owner's stream was not running";
  std::string figures;
  for (const auto& each : churn.turns.aloneEach) {
    figures += "alone " + std::to_string(each.frames) + " frames, " + std::to_string(each.bytes) + " bytes; ";
  }
  figures += "each alone in " + std::to_string(stretch) + " s; churned " + std::to_string(churn.owner.frames) +
             " frames, " + std::to_string(churn.owner.bytes) + " bytes in " + std::to_string(took) + " s (" +
             std::to_string(churn.logins) + " logins)";
  EXPECT_LE(framesChurned, 1.15 * *mostFrames) << figures;
  EXPECT_LE(bytesChurned, 1.15 * *mostBytes) << figures;
  EXPECT_GE(framesChurned, 0.85 * *fewestFrames) << figures;
  EXPECT_GE(bytesChurned, 0.85 * *fewestBytes) << figures;
}

// Three view-only viewers under loss, each asking for a key frame every 0.4 s as the client does, a third of
// that apart, share the one throttle; a viewer that joins while it is taken still gets its first picture
// within about an interval.
TEST_F(PacedHostViewerFloodProgramTest, ThreeViewersAskingForKeyFramesShareOneThrottleAndAJoinerStillGetsItsPicture) {
  auto* second = addWatcher("Second watcher");
  auto* third = addWatcher("Third watcher");
  ASSERT_TRUE(second && third);
  const std::vector<ScriptedController*> askers{watcher.get(), second, third};
  constexpr auto kAskEvery = 400ms;
  std::optional<std::chrono::steady_clock::time_point> start, last;
  std::vector<int> requestsOf(askers.size(), 0);
  std::size_t requests = 0;
  const auto [alone, flooded] = ownerAloneThenFlooded(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        // Each turn starts the askers' rounds afresh, not with the requests its pause would have held.
        if (!last || now - *last > 100ms) {
          start = now;
          std::fill(requestsOf.begin(), requestsOf.end(), 0);
        }
        last = now;
        for (std::size_t i = 0; i < askers.size(); ++i) {
          const auto due = *start + i * kAskEvery / askers.size() + requestsOf[i] * kAskEvery;
          if (now < due) continue;
          askers[i]->send(ControlMessage::requestKeyframe({.reason = Text("decoder error")}));
          ++requestsOf[i];
          ++requests;
        }
        // What they get back is not kept.
        if (requests % 30 == 0) {
          for (auto* asker : askers) asker->messages.clear();
        }
      },
      5ms, kLongWindow);
  expectOwnerKeptItsFrames(alone, flooded);
  expectOneKeyFramePerInterval(alone, flooded, kLongWindow, 3,
                               std::to_string(requests) + " requests from three viewers");

  // A key frame has just gone out (the owner asked for it), so the throttle is taken when another viewer
  // joins: its picture comes at the interval's end at the latest, not with the encoder's next key frame of
  // its own accord seconds later.
  ScriptedController joiner(ports.control, {.accessCode = kViewerFloodCode,
                                            .requestedAccess = AccessMode::viewOnly,
                                            .deviceName = "Joiner"});
  ASSERT_TRUE(joiner.waitFor(Kind::mediaFallback));
  // The owner asks as a client under loss does, every 0.4 s, until a key frame captured after its first
  // request comes (frames stamped earlier waited in its socket meanwhile).
  const std::uint64_t firstAsked = monotonicMicros();
  std::optional<std::chrono::steady_clock::time_point> lastAsked;
  bool ownerKeyframe = false;
  for (int frame = 0; frame < 300 && !ownerKeyframe; ++frame) {
    if (!lastAsked || std::chrono::steady_clock::now() - *lastAsked >= 400ms) {
      owner->send(ControlMessage::requestKeyframe({.reason = Text("owner")}));
      lastAsked = std::chrono::steady_clock::now();
    }
    const auto next = media->nextFrameTimed();
    ASSERT_TRUE(next);
    ownerKeyframe = next->first && next->second >= firstAsked;
  }
  ASSERT_TRUE(ownerKeyframe);
  joiner.send(ControlMessage::startStream(ownerRequest()));
  std::optional<std::size_t> before;
  ASSERT_TRUE(eventually([&] { return (before = framesBeforeFirstKeyFrame(joiner)).has_value(); }, hostWait));
  // Counted in frames, not time: a busy machine sends fewer of them in an interval.
  const double framesPerInterval = alone.frames * seconds(kKeyframeInterval) / seconds(kLongWindow);
  RecordProperty("joinerFramesBeforeItsKeyFrame", static_cast<int>(*before));
  EXPECT_LE(static_cast<double>(*before), framesPerInterval + kFramesOfLatency)
      << "the joiner's first key frame; the owner gets " << framesPerInterval << " frames in an interval";
}

// The owner asks for a key frame once, a moment after another viewer asked for one (every 10 ms, or every
// second): the interval the other viewer's request opened is taken, and the owner's request is served at its
// end with the one key frame that serves everyone, not dropped until the other viewer asks again.
TEST_F(PacedHostViewerFloodProgramTest, AnotherViewersKeyFrameRequestsLeaveTheOwnersOwnRequestServedWithinTheInterval) {
  // The bound is counted in the owner's frames: a busy machine sends fewer of them in an interval.
  constexpr auto kAloneWindow = 3s;
  const MediaClient::Tally alone = media->framesWithin(kAloneWindow);
  ASSERT_GE(alone.frames, 30) << "the owner's stream was not running";
  const double framesPerInterval = alone.frames * seconds(kKeyframeInterval) / seconds(kAloneWindow);
  constexpr int kTrials = 6;
  struct Case {
    const char* name;
    std::chrono::milliseconds every;
  };
  for (const Case& c : {Case{"every 10 ms", 10ms}, Case{"every second", 1000ms}}) {
    std::atomic<int> watcherRequests{0};
    std::optional<Background> other;
    other.emplace([&](const std::atomic<bool>& asking) {
      while (asking) {
        watcher->send(ControlMessage::requestKeyframe({.reason = Text("decoder error")}));
        if (++watcherRequests % 20 == 0 || c.every >= 1s) watcher->messages.clear();  // what it gets is not kept
        for (auto waited = 0ms; asking && waited < c.every; waited += 10ms) std::this_thread::sleep_for(10ms);
      }
    });
    std::vector<double> waits;
    int mostFrames = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
      // A moment after the other viewer's next request.
      const int seen = watcherRequests;
      ASSERT_TRUE(eventually([&] { return watcherRequests > seen; }, hostWait));
      std::this_thread::sleep_for(100ms);
      const std::uint64_t asked = monotonicMicros();
      owner->send(ControlMessage::requestKeyframe({.reason = Text("owner")}));
      // Frames captured before the request waited in the owner's socket meanwhile and do not count.
      int framesBefore = 0;
      for (;;) {
        const auto frame = media->nextFrameSized();
        ASSERT_TRUE(frame) << c.name;
        if (frame->timestampMicros < asked) continue;
        if (frame->keyframe) break;
        ++framesBefore;
      }
      waits.push_back(static_cast<double>(monotonicMicros() - asked) / 1000);
      mostFrames = std::max(mostFrames, framesBefore);
    }
    other.reset();
    const double mean = std::accumulate(waits.begin(), waits.end(), 0.0) / static_cast<double>(waits.size());
    const double longest = *std::max_element(waits.begin(), waits.end());
    const std::string name = c.every >= 1s ? "EverySecond" : "Every10ms";
    RecordProperty("ownerKeyFrameWaitMeanMillis" + name, static_cast<int>(mean));
    RecordProperty("ownerKeyFrameWaitMaxMillis" + name, static_cast<int>(longest));
    RecordProperty("ownerFramesBeforeItsKeyFrameMax" + name, mostFrames);
    EXPECT_LE(static_cast<double>(mostFrames), framesPerInterval + kFramesOfLatency)
        << "another viewer asking " << c.name << ": the owner waited " << mean << " ms on average, " << longest
        << " ms at most; it gets " << framesPerInterval << " frames in an interval";
  }
}

}  // namespace
}  // namespace kelvarin::test
