// Who gets in: a wrong access code is refused with the host's reason and no retry; five wrong codes from
// one address lock it out with the minutes left, while launches without a code only ask for it and count
// nothing; --no-auth admits a controller without a code.

#include <regex>

#include "EndToEnd/Programs/ProgramPair.h"

namespace kelvarin::e2e {
namespace {

// Runs a host and one or more clients as separate programs and judges admission by the log lines
// both sides print, and by the picture when no code is needed. Each test puts up a pattern, starts
// the host, hands its ports to a client, waits for matching lines and then stops the client before
// the host, expecting 0 from both. Expected lines are regular expressions, so literal dots and
// brackets are escaped and groups capture the numbers checked later.
class AdmissionTest : public ProgramPair {
 protected:
  // Differs from `code` whatever its value: "000000" gives "111111", and any other code gives
  // "000000".
  std::string wrongCode() const { return code == "000000" ? "111111" : "000000"; }
};

TEST_F(AdmissionTest, AWrongCodeIsRefusedWithTheHostsReasonAndNotRetried) {
  showPattern("bars", false, false);
  auto host = startHost();
  const Ports ports = waitForPorts(*host);
  // A control port of 0 ends the test here, before a client is started on a port that cannot work.
  ASSERT_NE(ports.control, 0);
  auto client = startClient(ports, wrongCode());
  EXPECT_TRUE(host->waitForLine(Stream::either, std::string("rejected controller '") + kName + R"(' from 127\.0\.0\.1: invalid access code)",
                                kLineLimit))
      << logs(*host);
  EXPECT_TRUE(client->waitForLine(Stream::either, "authentication rejected: 访问码错误，请核对 Host 端访问码", kLineLimit))
      << logs(*client);
  const std::string ready = R"(control channel ready \(127\.0\.0\.1:\d+\))";
  // Fixes the baseline at one ready line, so that the wait for a second one below can only be met
  // by a new connection.
  ASSERT_EQ(client->countLines(Stream::out, ready), 1) << logs(*client);
  // A refused controller does not knock again.
  EXPECT_FALSE(client->waitForLine(Stream::out, ready, 10s, 2)) << logs(*client);
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

TEST_F(AdmissionTest, FiveWrongCodesLockTheAddressOutWithTheMinutesLeft) {
  showPattern("bars", false, false);
  auto host = startHost();
  const Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  const std::string invalid = std::string("rejected controller '") + kName + R"(' from 127\.0\.0\.1: invalid access code)";
  for (int attempt = 1; attempt <= 5; ++attempt) {
    auto client = startClient(ports, wrongCode());
    // The host keeps running and its log grows across clients, so round 3 needs the third such
    // line; without the count, the first refusal would satisfy every later round.
    ASSERT_TRUE(host->waitForLine(Stream::either, invalid, kLineLimit, attempt)) << logs(*host);
    ASSERT_TRUE(client->waitForLine(Stream::either, "authentication rejected: .*", kLineLimit)) << logs(*client);
    EXPECT_EQ(client->stop(), 0) << logs(*client);
  }
  // The sixth, even with the right code, is turned away.
  auto client = startClient(ports, code);
  const auto locked = host->waitForLine(
      Stream::either,
      std::string("rejected controller '") + kName + R"(' from 127\.0\.0\.1: too many wrong access codes \((\d+) s left\))",
      kLineLimit);
  // Must stop the test on failure, because the match is dereferenced next for its first group, the
  // seconds.
  ASSERT_TRUE(locked) << logs(*host);
  const int secondsLeft = std::stoi((*locked)[1]);
  EXPECT_GT(secondsLeft, 0);
  EXPECT_LE(secondsLeft, 600);
  const std::string reason = R"(authentication rejected: 访问码错误次数过多，请 (\d+) 分钟后再试)";
  const auto refused = client->waitForLine(Stream::either, reason, kLineLimit);
  ASSERT_TRUE(refused) << logs(*client);
  const int minutes = std::stoi((*refused)[1]);
  // Time passes between lockout and refusal: 600 s left is 10 minutes, while 599 s is 9 rounded
  // down or 10 rounded up, so both are accepted.
  EXPECT_TRUE(minutes == 9 || minutes == 10) << (*refused)[0];
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

TEST_F(AdmissionTest, FiveLaunchesWithoutACodeCountNoWrongCodeAndTheSixthWithItGetsIn) {
  showPattern("bars", false, false);
  auto host = startHost();
  const Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  const std::string asked = "the host asks for an access code and none was given: .*";
  // No keyring: nothing kept from elsewhere stands in for the code.
  const std::vector<std::string> noKeyring = {"DBUS_SESSION_BUS_ADDRESS"};
  for (int attempt = 1; attempt <= 5; ++attempt) {
    auto client = startClient(ports, "", {}, noKeyring);
    ASSERT_TRUE(host->waitForLine(Stream::either, R"(direct controller connected from 127\.0\.0\.1:\d+ .*)", kLineLimit,
                                  attempt))
        << logs(*host);
    // The client has met the challenge: it asks for the code (or, wrongly, answered and was refused).
    ASSERT_TRUE(client->waitForLine(Stream::either, "(" + asked + "|authentication rejected: .*)", kLineLimit))
        << logs(*client);
    EXPECT_EQ(client->countLines(Stream::either, asked), 1) << logs(*client);
    EXPECT_EQ(client->stop(), 0) << logs(*client);
  }
  // Checked once all five clients have stopped, so it covers every launch.
  EXPECT_EQ(host->countLines(Stream::either, std::string("rejected controller '") + kName + R"(' from 127\.0\.0\.1: invalid access code)"), 0)
      << logs(*host);
  // Still without the keyring, so only the code passed here can let this client in.
  auto client = startClient(ports, code, {}, noKeyring);
  ASSERT_TRUE(client->waitForLine(Stream::either, R"((E2EE active \(access=fullControl, session=\d+\))|.*rejected.*)",
                                  kLineLimit))
      << logs(*client);
  // The wait above also accepts a rejection, so this count is what proves full control was
  // granted.
  EXPECT_EQ(client->countLines(Stream::either, R"(E2EE active \(access=fullControl, session=\d+\))"), 1) << logs(*client);
  EXPECT_EQ(host->countLines(Stream::either, ".*too many wrong access codes.*"), 0) << logs(*host);
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

TEST_F(AdmissionTest, WithoutVerificationAControllerWithoutACodeSeesTheBars) {
  showPattern("bars", false, false);
  auto host = startHost({"--no-auth"});
  const Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  EXPECT_TRUE(host->waitForLine(
      Stream::either, "access-code verification disabled \\(--no-auth\\); X25519 \\+ AES-GCM encryption remains active",
      kLineLimit))
      << logs(*host);
  auto client = startClient(ports, "");
  // An empty code was passed, so the bars reaching the client's screen show that the session
  // really runs, beyond what the host logs.
  const auto bars = waitForBars();
  EXPECT_TRUE(bars.matches) << bars.description << "\n" << logs(*client) << logs(*host);
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

}  // namespace
}  // namespace kelvarin::e2e
