#pragma once

// What costs the host real work, asked of the real host by scripted controllers (direct or through the
// relay): installed apps with large icons of their own, floods of such requests, and a controller's own
// requests asked one at a time, timed, with what came back, alone or beside floods.

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "HostProcess/PeerFlood.h"
#include "KelvarinCore/PngEncoder.h"

namespace kelvarin::test {

// Installed apps, each with a large icon of its own, so every icon asked for is real work.
inline constexpr int kInstalledApps = 8;

// Desktop entries with a 512 × 512 noise icon each in the host's own data folder, where it looks for the
// installed applications; their IDs.
inline std::vector<std::string> installApps(const std::filesystem::path& dataFolder) {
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

// Sends `next(i)` for `duration`: in batches, each closed by a ping. `paced` (and always through the relay):
// as fast as the host deals with them, each batch once the host has answered the ping of the one before
// (waiting no longer than the flood lasts); otherwise as fast as the host reads them, each batch once the
// connection has handed the one before to the host. What came back is not kept, only counted: the answers
// `answers` picks. How many requests went, and how many such answers came meanwhile.
struct Flooded {
  std::size_t sent = 0;
  std::size_t answered = 0;
};
// `until`, when given, ends the flood early once it is set; `batches`, when given, counts the batches the
// host has taken.
inline Flooded floodCostly(ScriptedController& flooder, std::chrono::steady_clock::duration duration,
                           const std::function<ControlMessage(std::size_t)>& next, bool paced = true,
                           const std::function<bool(const ControlMessage&)>& answers = {},
                           const std::atomic<bool>* until = nullptr, std::atomic<std::size_t>* batches = nullptr) {
  using namespace std::chrono_literals;
  constexpr std::size_t kBatch = 50;
  const auto deadline = std::chrono::steady_clock::now() + duration;
  Flooded flooded;
  std::size_t& sent = flooded.sent;
  for (std::uint32_t round = 0; std::chrono::steady_clock::now() < deadline && !(until && *until); ++round) {
    for (std::size_t i = 0; i < kBatch; ++i) flooder.send(next(sent++));
    flooder.send(ControlMessage::ping({.sequence = round, .sentAtMicros = 1}));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (paced || !flooder.connection) {
      eventually([&] { return flooder.count(ControlKind::pong) > 0 || (until && *until); }, std::max(left, 1ms), 1ms);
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

// Lowers the calling thread's priority to the least: a flooder on this machine stands for one on a machine
// of its own, so what the host does for the others is not slowed by the test's own sending.
inline void runBehindEverything() {
  const auto thread = static_cast<id_t>(::gettid());
  ::setpriority(PRIO_PROCESS, thread, 19);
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

// The test's name in the report.
inline void PrintTo(const CostlyKind& kind, std::ostream* out) { *out << kind.name; }

inline const CostlyKind kKinds[] = {
    {"screenshots",
     [](std::size_t i, const auto&) { return ControlMessage::requestScreenshot({.id = static_cast<std::uint32_t>(i)}); },
     R"(screenshot \d+x\d+ .* for Flooder.*)",
     [](const ControlMessage& m) {
       return m.kind() == ControlKind::screenshot && m.get<ControlKind::screenshot>().jpeg.has_value();
     }},
    {"window_lists", [](std::size_t, const auto&) { return ControlMessage::requestWindowList(); }, nullptr,
     [](const ControlMessage& m) { return m.kind() == ControlKind::windowList; }},
    {"app_lists",
     [](std::size_t, const auto&) { return ControlMessage::requestAppList({.subscribe = false, .includeInstalled = true}); },
     nullptr,
     [](const ControlMessage& m) {
       return m.kind() == ControlKind::appList && m.get<ControlKind::appList>().installed.has_value();
     }},
    {"app_icons",
     [](std::size_t i, const std::vector<std::string>& apps) {
       AppIconRequest request{.size = static_cast<std::int64_t>(32 + i % 225)};
       for (int n = 0; n < 64; ++n) request.appIDs.emplace_back(apps[static_cast<std::size_t>(n) % apps.size()]);
       return ControlMessage::requestAppIcons(request);
     },
     nullptr,
     [](const ControlMessage& m) {
       return m.kind() == ControlKind::appIcon && !m.get<ControlKind::appIcon>().png.empty();
     }},
    {"curtain", [](std::size_t i, const auto&) { return ControlMessage::privacyScreen({.enabled = i % 2 == 0}); },
     R"(privacy screen (enabled across \d+ display\(s\)|disabled|not enabled: .*))",
     [](const ControlMessage& m) { return m.kind() == ControlKind::privacyScreen; }},
};

// Every kind of costly request in turn, icons at a size that changes each time, app lists with and without
// the installed apps by turns.
inline ControlMessage everyKind(std::size_t i, const std::vector<std::string>& apps) {
  const auto& kind = kKinds[i % 4];
  if (i % 4 == 2 && i / 4 % 2 == 1) return ControlMessage::requestAppList({.subscribe = false, .includeInstalled = false});
  return kind.request(i / 4, apps);
}

// Pings for a controller once a second while it lives, as the client does: the host drops a silent one.
class PingingWhileAlive {
 public:
  explicit PingingWhileAlive(ScriptedController& controller)
      : thread_([this, &controller] {
          std::unique_lock lock(mutex_);
          for (std::uint32_t n = 1; !ended_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; }); ++n) {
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

// The controller's own answers while others flood: it asks for a screenshot, the window list and the app
// list in turn, each once the one before was answered.
struct AnswerTimes {
  std::vector<std::chrono::milliseconds> each;  // in the order asked; 10 s and more where none came
  std::chrono::milliseconds worst{0};
  std::size_t missing = 0;
  // Answered without what was asked: a screenshot without a picture, a window list without the desktop's
  // window, an app list without the installed apps (each the form a refusal takes).
  std::size_t refused = 0;
  // When the host's requests' thread was given, how long it ran on a processor until each answer came, in the
  // order asked, whatever share of a processor the machine left it: from the request's sending (with nobody
  // else asking, what the request costs), and from when the host had read it (the work it waited for there:
  // the piece in hand, others' requests taken first, its own).
  std::vector<std::chrono::microseconds> work;
  std::vector<std::chrono::microseconds> workAfterRead;
};
// How long the host's requests' thread has run on a processor so far.
using RunTime = std::function<std::chrono::nanoseconds()>;
inline AnswerTimes askInTurn(ScriptedController& controller, int rounds, const RunTime& requestsThread = {}) {
  using Kind = ControlKind;
  // Nothing the host does for a controller takes this long, even on a loaded machine, once it is the
  // controller's turn: the figure a missing answer is counted as.
  constexpr auto kNoAnswer = std::chrono::seconds(10);
  AnswerTimes times;
  std::uint32_t id = 1000;
  // The pings that follow requests, apart from the ones a controller sends to keep alive.
  std::uint64_t marker = 1'000'000;
  // The answer to the request: one more of its kind than had come (that `mine` takes for its own), and
  // whether it holds what was asked (`whole`).
  const auto ask = [&](Kind kind, const ControlMessage& request, auto mine, auto whole) {
    const auto answers = [&] {
      std::vector<ControlMessage> found;
      for (const auto& message : controller.messages.values()) {
        if (message.kind() == kind && mine(message)) found.push_back(message);
      }
      return found;
    };
    const std::size_t before = answers().size();
    const auto sent = requestsThread ? requestsThread() : std::chrono::nanoseconds(0);
    const auto asked = std::chrono::steady_clock::now();
    controller.send(request);
    // A ping right behind the request: the host answers it once it has read the request and handed it to
    // the requests' thread, so the time it takes the connections to get that far is not counted as work.
    const std::uint64_t ping = ++marker;
    if (requestsThread) controller.send(ControlMessage::ping({.sequence = ping}));
    const auto ponged = [&] {
      for (const auto& message : controller.messages.values()) {
        if (message.kind() == Kind::pong && message.get<Kind::pong>().sequence == ping) return true;
      }
      return false;
    };
    std::optional<std::chrono::nanoseconds> handedOver;
    const bool came = eventually(
        [&] {
          if (requestsThread && !handedOver && ponged()) handedOver = requestsThread();
          return answers().size() > before;
        },
        kNoAnswer, std::chrono::milliseconds(2));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    if (requestsThread) {
      const auto answered = requestsThread();
      times.work.push_back(std::chrono::duration_cast<std::chrono::microseconds>(answered - sent));
      // An answer that came before its ping's was done at once.
      times.workAfterRead.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(handedOver ? answered - *handedOver : sent - sent));
    }
    times.each.push_back(came ? took : std::chrono::milliseconds(kNoAnswer));
    times.worst = std::max(times.worst, times.each.back());
    times.missing += came ? 0 : 1;
    if (came && !whole(answers()[before])) ++times.refused;
  };
  const auto any = [](const ControlMessage&) { return true; };
  for (int round = 0; round < rounds; ++round) {
    controller.messages.clear();
    const std::uint32_t shot = ++id;
    ask(
        Kind::screenshot, ControlMessage::requestScreenshot({.id = shot}),
        [shot](const ControlMessage& m) { return m.get<Kind::screenshot>().id == shot; },
        [](const ControlMessage& m) { return m.get<Kind::screenshot>().jpeg.has_value(); });
    ask(Kind::windowList, ControlMessage::requestWindowList(), any,
        [](const ControlMessage& m) { return !m.get<Kind::windowList>().windows.empty(); });
    ask(Kind::appList, ControlMessage::requestAppList({.subscribe = false, .includeInstalled = true}), any,
        [](const ControlMessage& m) { return m.get<Kind::appList>().installed.has_value(); });
  }
  return times;
}

// The controller's icons asked one at a time, each once the one before was answered: `count` requests of one
// icon each, of the installed `apps` in turn at sizes that change each time. Refused: the icon came without a
// picture (the form a refusal takes).
inline AnswerTimes askIconsInTurn(ScriptedController& controller, int count, const std::vector<std::string>& apps) {
  constexpr auto kNoAnswer = std::chrono::seconds(10);
  AnswerTimes times;
  for (int i = 0; i < count; ++i) {
    controller.messages.clear();
    const auto asked = std::chrono::steady_clock::now();
    controller.send(ControlMessage::requestAppIcons(
        {.appIDs = {Text(apps[static_cast<std::size_t>(i) % apps.size()])}, .size = static_cast<std::int64_t>(40 + i)}));
    const auto icon = controller.waitFor(ControlKind::appIcon);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    times.each.push_back(icon ? took : std::chrono::milliseconds(kNoAnswer));
    times.worst = std::max(times.worst, times.each.back());
    times.missing += icon ? 0 : 1;
    if (icon && icon->get<ControlKind::appIcon>().png.empty()) ++times.refused;
  }
  return times;
}

inline std::string listed(const AnswerTimes& times) {
  std::string text;
  for (const auto& each : times.each) text += (text.empty() ? "" : " ") + std::to_string(each.count());
  return text + " ms";
}

// Starts the owner's stream, so a screenshot is a picture of its display, and its answers asked in turn once
// with nobody else asking, printed under `who`: what each kind costs on this machine as it is loaded now. A
// fatal failure when the stream does not start, or an answer does not come or lacks what was asked (the
// desktop has a window).
inline void askAlone(ScriptedController& owner, const char* who, AnswerTimes& alone, const RunTime& requestsThread = {}) {
  owner.send(ControlMessage::startStream({.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30}));
  ASSERT_TRUE(owner.waitFor(ControlKind::videoConfig));
  alone = askInTurn(owner, 1, requestsThread);
  std::printf("%s alone: %s\n", who, listed(alone).c_str());
  ASSERT_EQ(alone.missing, 0u) << "the host answers the owner at all";
  ASSERT_EQ(alone.refused, 0u) << "the owner's answers hold what it asked for (the desktop has a window)";
}

// `count` controllers made by `login(i)`, one at a time, each once the one before was let in: the host lets
// one source have only a few logins under way at once. Fewer when the host refused one.
inline std::vector<std::unique_ptr<ScriptedController>> admittedInTurn(
    int count, const std::function<std::unique_ptr<ScriptedController>(int)>& login) {
  std::vector<std::unique_ptr<ScriptedController>> admitted;
  for (int i = 0; i < count; ++i) {
    auto controller = login(i);
    const auto result = controller->waitFor(ControlKind::authResult);
    if (!result || !result->get<ControlKind::authResult>().accepted) break;
    admitted.push_back(std::move(controller));
  }
  return admitted;
}

// `count` view-only viewers "Viewer <i>" let in with `code` one at a time, each from an address of its own,
// `network` + "." + (i + 1). Fewer when the host refused one.
inline std::vector<std::unique_ptr<ScriptedController>> viewOnlyFromAddresses(std::uint16_t port, const std::string& code,
                                                                              int count, const std::string& network) {
  return admittedInTurn(count, [&](int i) {
    return std::make_unique<ScriptedController>(
        port, ScriptedController::Answer{.accessCode = code,
                                         .requestedAccess = AccessMode::viewOnly,
                                         .deviceName = "Viewer " + std::to_string(i),
                                         .localAddress = network + "." + std::to_string(i + 1)});
  });
}

// How flooders go beside the owner: `paced` as floodCostly takes it; `behind`, each sends and reads behind
// everything else on this machine, as it would from a machine of its own (many of them would otherwise take
// the processors from the host they flood); how many of their batches the host has taken before the
// owner begins to ask (the flood is under way); and the requests' thread whose work the owner's answers
// are told with, if any.
struct BesideTheOwner {
  bool paced = false;
  bool behind = false;
  std::size_t batchesFirst = 0;
  RunTime requestsThread;
};

// What `ask` gets the owner while each of `flooders` floods every kind (everyKind, with the installed `apps`),
// until the owner has its answers or 60 s passed; what the flooders sent, and the answers they got, meanwhile
// are added to `flooded`.
inline AnswerTimes askBeside(const std::function<AnswerTimes()>& ask,
                             const std::vector<std::unique_ptr<ScriptedController>>& flooders,
                             const std::vector<std::string>& apps, const BesideTheOwner& how, Flooded& flooded) {
  std::atomic<bool> done{false};
  std::atomic<std::size_t> batches{0};
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (const auto& each : flooders) {
    threads.emplace_back([&, flooder = each.get()] {
      if (how.behind) {
        runBehindEverything();
        // A direct connection reads and writes on its queue's thread: that one too.
        if (flooder->connection) flooder->connection->queue()->sync(runBehindEverything);
      }
      const auto answers = [](const ControlMessage& m) {
        return m.kind() == ControlKind::screenshot || m.kind() == ControlKind::windowList ||
               m.kind() == ControlKind::appList || m.kind() == ControlKind::appIcon;
      };
      const Flooded one = floodCostly(
          *flooder, std::chrono::seconds(60), [&](std::size_t i) { return everyKind(i, apps); }, how.paced, answers,
          &done, &batches);
      std::lock_guard guard(mutex);
      flooded.sent += one.sent;
      flooded.answered += one.answered;
    });
  }
  eventually([&] { return batches >= how.batchesFirst; }, hostWait);
  const auto times = ask();
  done = true;
  for (auto& thread : threads) thread.join();
  return times;
}

// The owner's answers asked in turn `rounds` times (askInTurn) beside `flooders`, as askBeside goes.
inline AnswerTimes askInTurnBeside(ScriptedController& owner, int rounds,
                                   const std::vector<std::unique_ptr<ScriptedController>>& flooders,
                                   const std::vector<std::string>& apps, const BesideTheOwner& how, Flooded& flooded) {
  return askBeside([&] { return askInTurn(owner, rounds, how.requestsThread); }, flooders, apps, how, flooded);
}

// Prints the owner's answer times beside a flood, under `what` (who asked, beside what), with what the
// flood sent and got, and keeps the slowest as the test's worstMillis.
inline void printBeside(const std::string& what, const Flooded& flooded, const AnswerTimes& times) {
  std::printf("%s (%zu requests, %zu answers): %s, worst %lld ms, %zu refused, %zu missing (load %s)\n", what.c_str(),
              flooded.sent, flooded.answered, listed(times).c_str(), static_cast<long long>(times.worst.count()),
              times.refused, times.missing, loadAverage().c_str());
  ::testing::Test::RecordProperty("worstMillis", static_cast<int>(times.worst.count()));
}

}  // namespace kelvarin::test
