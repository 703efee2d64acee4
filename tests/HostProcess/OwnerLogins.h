#pragma once

// The owner logging in again and again beside a flood, over a link slower than loopback: how often it got in
// at its first try within a limit, and how long each login took; and the host ending promptly meanwhile.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BuildPaths.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "ProgramProcess.h"
#include "Support/Eventually.h"

namespace kelvarin::test {

// A link to `to` on loopback that holds each direction's bytes for `delayMillis` (a round trip of twice that
// more), reaching it from `from` when given (any 127.x.y.z is this machine); started into `proxy`. Its port, 0
// when it did not start.
inline std::uint16_t startDelayingLink(std::unique_ptr<testing::ProgramProcess>& proxy, std::uint16_t to,
                                       int delayMillis, std::optional<std::string> from = std::nullopt) {
  std::vector<std::string> arguments{"--tcp", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:" + std::to_string(to),
                                     "--delay-ms", std::to_string(delayMillis)};
  if (from) arguments.insert(arguments.end(), {"--from", *from});
  proxy = std::make_unique<testing::ProgramProcess>(KELVARIN_UDP_PROXY_PROGRAM, arguments,
                                                    testing::ProgramProcess::Options{});
  const auto listening =
      proxy->waitForLine(testing::ProgramProcess::Stream::out, R"(listening 127\.0\.0\.1:(\d+))", kHostLineLimit);
  EXPECT_TRUE(listening) << proxy->transcript();
  return listening ? static_cast<std::uint16_t>(std::stoi((*listening)[1])) : 0;
}

struct OwnerLogins {
  int inTime = 0;              // admitted at the first try within the limit
  std::vector<double> waits;   // seconds each took; negative: kept out
};

// `times` logins of the owner, each begun `pace` after the one before (or as soon as that one has ended),
// made by `login`. A login counts when its result admits it within `limit`; one that ends, or is told it gave
// way, or has no answer within `wait`, was kept out.
inline OwnerLogins ownerLogsIn(int times, std::chrono::milliseconds pace, std::chrono::milliseconds limit,
                               std::chrono::milliseconds wait,
                               const std::function<std::unique_ptr<ScriptedController>()>& login) {
  OwnerLogins figures;
  for (int i = 0; i < times; ++i) {
    const auto began = std::chrono::steady_clock::now();
    const auto owner = login();
    eventually([&] { return owner->count(ControlKind::authResult) > 0 || owner->count(ControlKind::sessionClosed) > 0 ||
                            owner->ended(); },
               wait);
    const auto took = std::chrono::steady_clock::now() - began;
    const auto result = owner->count(ControlKind::authResult) > 0 ? owner->waitFor(ControlKind::authResult) : std::nullopt;
    const bool accepted = result && result->get<ControlKind::authResult>().accepted;
    figures.waits.push_back(accepted ? std::chrono::duration<double>(took).count() : -1);
    if (accepted && took <= limit) ++figures.inTime;
    // The owner's pace.
    std::this_thread::sleep_until(began + pace);
  }
  return figures;
}

// " 0.081 s 0.080 s (kept out) …"
inline std::string describeWaits(const OwnerLogins& figures) {
  std::string text;
  char each[32];
  for (const double wait : figures.waits) {
    if (wait < 0) {
      text += " (kept out)";
    } else {
      std::snprintf(each, sizeof each, " %.3f s", wait);
      text += each;
    }
  }
  return text;
}

// Told to stop while a flood goes on, the host ends within `limit` with status 0; prints how long it took.
inline void expectPromptEnd(HostProgram& host, const std::string& what,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto stopping = std::chrono::steady_clock::now();
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitForExit(limit), 0) << host.text(HostProgram::Stream::err);
  std::printf("%s: ended %.3f s after SIGTERM\n", what.c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count());
}

}  // namespace kelvarin::test
