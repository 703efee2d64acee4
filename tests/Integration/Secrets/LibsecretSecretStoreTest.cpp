// Access codes in a real Secret Service: gnome-keyring on a private session bus, the same calls on a bus
// with no Secret Service at all, and a keyring that asks the user before it answers. Each case runs in a
// child process of its own, since GLib keeps one session-bus connection per process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KelvarinClient/AccessCodeStore.h"
#include "Support/Eventually.h"
#include "KelvarinPlatform/Linux/LibsecretSecretStore.h"
#include "PrivateSecretService.h"
#include "ProgramProcess.h"
#include "BuildPaths.h"

namespace kelvarin {
namespace {

using testing::PrivateSecretService;

namespace fs = std::filesystem;

// Runs `scenario` in a child process; it returns what went wrong, empty when nothing did.
void runIsolated(bool withKeyring, std::string (*scenario)(PrivateSecretService&), bool withDefaultKeyring = true) {
  EXPECT_EXIT(
      {
        std::string failures;
        {
          PrivateSecretService service(withKeyring, withDefaultKeyring);
          failures = service.busUp() ? scenario(service) : "no private bus";
        }
        std::fprintf(stderr, "%s", failures.c_str());
        std::fflush(stderr);
        std::_Exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

#define CHECK(condition)                                                        \
  do {                                                                          \
    if (!(condition)) failures << __LINE__ << ": " << #condition << "\n";       \
  } while (false)

const std::string kService(AccessCodeStore::service);

TEST(LibsecretSecretStore, KeepsOneCodePerAccountInTheSecretService) {
  ::testing::FLAGS_gtest_death_test_style = "fast";
  runIsolated(true, [](PrivateSecretService&) -> std::string {
    std::ostringstream failures;
    platform::LibsecretSecretStore secrets;
    const std::string account = "relay||123-456-789|9500";
    // The keyring registers on the bus shortly after it starts: wait for the first store to land.
    CHECK(test::eventually([&] { return secrets.save(kService, account, "first").stored; }, std::chrono::seconds(20),
                           std::chrono::milliseconds(100)));
    CHECK(secrets.load(kService, account) == std::optional<std::string>("first"));
    CHECK(secrets.hasKeeper());
    CHECK(secrets.hasKeyring());
    CHECK(secrets.save(kService, account, "访问码 2").stored);
    CHECK(secrets.load(kService, account) == std::optional<std::string>("访问码 2"));
    CHECK(!secrets.load(kService, "relay||999-999-999|9500"));
    // Another service with the same account is another item.
    CHECK(!secrets.load("com.example.other", account));
    secrets.save(kService, "relay||111-111-111|9500", "other");
    secrets.remove(kService, account);
    CHECK(!secrets.load(kService, account));
    CHECK(secrets.load(kService, "relay||111-111-111|9500") == std::optional<std::string>("other"));
    secrets.remove(kService, account);  // nothing left to forget: no error
    return failures.str();
  });
}

TEST(LibsecretSecretStore, WithoutASecretServiceNothingIsStoredAnywhere) {
  ::testing::FLAGS_gtest_death_test_style = "fast";
  runIsolated(false, [](PrivateSecretService& service) -> std::string {
    std::ostringstream failures;
    platform::LibsecretSecretStore secrets;
    // A bus with no Secret Service on it, and none it can start: nowhere to keep a code.
    CHECK(!secrets.hasKeeper());
    const auto saved = secrets.save(kService, "relay||123-456-789|9500", "482913");
    CHECK(!saved.stored);
    CHECK(!saved.failure.empty());
    CHECK(!secrets.load(kService, "relay||123-456-789|9500"));
    secrets.remove(kService, "relay||123-456-789|9500");
    for (const auto& file : service.filesInHome()) failures << "written: " << file << "\n";
    return failures.str();
  });
}

TEST(LibsecretSecretStore, AKeeperWithoutADefaultKeyringIsNoPlaceToKeepACode) {
  ::testing::FLAGS_gtest_death_test_style = "fast";
  runIsolated(
      true,
      [](PrivateSecretService&) -> std::string {
        std::ostringstream failures;
        // gnome-keyring outside a desktop login: it answers, but has no login keyring to keep anything in.
        auto secrets = std::make_shared<platform::LibsecretSecretStore>();
        CHECK(test::eventually([&] { return secrets->hasKeeper(); }, std::chrono::seconds(20),
                               std::chrono::milliseconds(100)));
        CHECK(!secrets->hasKeyring());
        const auto saved = secrets->save(kService, "relay||123-456-789|9500", "482913");
        CHECK(!saved.stored);
        CHECK(saved.failure.find("does not exist") != std::string::npos);
        // The access codes' store says so before anything is saved, so no sheet promises to keep a code.
        auto replies = std::make_shared<MainQueue>();
        AccessCodeStore store(secrets, replies);
        bool loaded = false;
        store.load("relay||123-456-789|9500", [&](std::optional<std::string>) { loaded = true; });
        CHECK(test::eventuallyRunning(*replies, [&] { return loaded; }));
        CHECK(!store.canKeep());
        return failures.str();
      },
      false);
}

// A keyring that asks the user (the stand-in Secret Service: SIGUSR1 is Cancel, SIGUSR2 the password typed).
// Its calls run on a thread of their own here, as the program runs them.
using testing::ProgramProcess;
using Stream = ProgramProcess::Stream;
constexpr auto kAnswerLimit = std::chrono::seconds(20);

// `call` on a thread of its own, as the program makes it. The thread is left behind if the call never ends,
// so a failing case still ends (and takes its private bus with it).
template <class Call>
auto inBackground(Call call) -> std::future<decltype(call())> {
  auto task = std::make_shared<std::packaged_task<decltype(call())()>>(std::move(call));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  return result;
}

// The result of a call that the keyring's answer should end; none, and a failure, when it does not end.
template <class T>
std::optional<T> answered(std::future<T>& call, std::ostringstream& failures) {
  if (call.wait_for(kAnswerLimit) == std::future_status::ready) return call.get();
  failures << "the call did not end\n";
  return std::nullopt;
}

TEST(LibsecretSecretStore, AStoreWhosePromptIsCancelledFailsAndOneAnsweredIsKept) {
  ::testing::FLAGS_gtest_death_test_style = "fast";
  runIsolated(false, [](PrivateSecretService&) -> std::string {
    std::ostringstream failures;
    // No keyring yet: keeping a code asks for a new keyring's password.
    ProgramProcess keyring(KELVARIN_FAKE_SECRET_SERVICE_PROGRAM, {}, ProgramProcess::Options{});
    CHECK(keyring.waitForLine(Stream::out, "ready", kAnswerLimit));
    auto secrets = std::make_shared<platform::LibsecretSecretStore>();
    // A keyring that will ask before it keeps anything is still somewhere to keep a code; asking whether it
    // is there asks it nothing.
    CHECK(secrets->hasKeeper());
    CHECK(keyring.countLines(Stream::out, ".+") == 1);
    const std::string account = "relay||123-456-789|9500";
    const auto save = [secrets, account] { return secrets->save(kService, account, "482913"); };
    auto saving = inBackground(save);
    CHECK(keyring.waitForLine(Stream::out, "Prompt .+", kAnswerLimit));
    keyring.signal(SIGUSR1);
    const auto cancelled = answered(saving, failures);
    CHECK(cancelled && !cancelled->stored);
    CHECK(cancelled && cancelled->failure == "the keyring's prompt was dismissed");
    if (!cancelled) return failures.str();

    saving = inBackground(save);
    CHECK(keyring.waitForLine(Stream::out, "Prompt .+", kAnswerLimit, 2));
    keyring.signal(SIGUSR2);
    const auto kept = answered(saving, failures);
    CHECK(kept && kept->stored);
    CHECK(secrets->load(kService, account) == std::optional<std::string>("482913"));
    return failures.str();
  });
}

TEST(LibsecretSecretStore, AReadWhosePromptIsCancelledFindsNothingAndAbandonEndsOneStillAsking) {
  ::testing::FLAGS_gtest_death_test_style = "fast";
  runIsolated(false, [](PrivateSecretService&) -> std::string {
    std::ostringstream failures;
    const std::string account = "relay||123-456-789|9500";
    ProgramProcess keyring(KELVARIN_FAKE_SECRET_SERVICE_PROGRAM, {"--locked", "--item", kService, account, "482913"},
                           ProgramProcess::Options{});
    CHECK(keyring.waitForLine(Stream::out, "ready", kAnswerLimit));
    auto secrets = std::make_shared<platform::LibsecretSecretStore>();
    const auto load = [secrets, account] { return secrets->load(kService, account); };
    auto reading = inBackground(load);
    CHECK(keyring.waitForLine(Stream::out, "Prompt .+", kAnswerLimit));
    keyring.signal(SIGUSR1);
    const auto cancelled = answered(reading, failures);
    CHECK(cancelled && !*cancelled);
    if (!cancelled) return failures.str();

    // Asked again, and the program ends before anyone answers.
    reading = inBackground(load);
    CHECK(keyring.waitForLine(Stream::out, "Prompt .+", kAnswerLimit, 2));
    secrets->abandon();
    const auto abandoned = answered(reading, failures);
    CHECK(abandoned && !*abandoned);
    CHECK(keyring.waitForLine(Stream::out, "Dismissed .+", kAnswerLimit));
    // Nothing asks after that.
    CHECK(!secrets->load(kService, account));
    CHECK(keyring.countLines(Stream::out, "Prompt .+") == 2);
    return failures.str();
  });
}

}  // namespace
}  // namespace kelvarin
