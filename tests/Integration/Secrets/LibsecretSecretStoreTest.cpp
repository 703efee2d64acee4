// Access codes in a real Secret Service: gnome-keyring on a private session bus, and the same calls on
// a bus with no Secret Service at all. Each case runs in a child process of its own, since GLib keeps
// one session-bus connection per process.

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
#include <sstream>
#include <string>
#include <vector>

#include "KelvarinClient/AccessCodeStore.h"
#include "Support/Eventually.h"
#include "KelvarinPlatform/Linux/LibsecretSecretStore.h"
#include "PrivateSecretService.h"

namespace kelvarin {
namespace {

using testing::PrivateSecretService;

namespace fs = std::filesystem;

// Runs `scenario` in a child process; it returns what went wrong, empty when nothing did.
void runIsolated(bool withKeyring, std::string (*scenario)(PrivateSecretService&)) {
  EXPECT_EXIT(
      {
        std::string failures;
        {
          PrivateSecretService service(withKeyring);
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

TEST(LibsecretSecretStore, KeepsOneCodePerAccountInTheSecretService) {
  ::testing::FLAGS_gtest_death_test_style = "fast";
  runIsolated(true, [](PrivateSecretService&) -> std::string {
    std::ostringstream failures;
    platform::LibsecretSecretStore secrets;
    AccessCodeStore codes(secrets);
    const std::string account = "relay||123-456-789|9500";
    // The keyring registers on the bus shortly after it starts: wait for the first store to land.
    CHECK(test::eventually([&] { return secrets.save(std::string(AccessCodeStore::service), account, "first"); },
                           std::chrono::seconds(20), std::chrono::milliseconds(100)));
    CHECK(codes.load(account) == std::optional<std::string>("first"));
    codes.save("访问码 2", account);
    CHECK(codes.load(account) == std::optional<std::string>("访问码 2"));
    CHECK(!codes.load("relay||999-999-999|9500"));
    // Another service with the same account is another item.
    CHECK(!secrets.load("com.example.other", account));
    codes.save("other", "relay||111-111-111|9500");
    codes.remove(account);
    CHECK(!codes.load(account));
    CHECK(codes.load("relay||111-111-111|9500") == std::optional<std::string>("other"));
    codes.remove(account);  // nothing left to forget: no error
    return failures.str();
  });
}

TEST(LibsecretSecretStore, WithoutASecretServiceNothingIsStoredAnywhere) {
  ::testing::FLAGS_gtest_death_test_style = "fast";
  runIsolated(false, [](PrivateSecretService& service) -> std::string {
    std::ostringstream failures;
    platform::LibsecretSecretStore secrets;
    AccessCodeStore codes(secrets);
    CHECK(!secrets.save(std::string(AccessCodeStore::service), "relay||123-456-789|9500", "482913"));
    codes.save("482913", "relay||123-456-789|9500");
    CHECK(!codes.load("relay||123-456-789|9500"));
    codes.remove("relay||123-456-789|9500");
    for (const auto& file : service.filesInHome()) failures << "written: " << file << "\n";
    return failures.str();
  });
}

}  // namespace
}  // namespace kelvarin
