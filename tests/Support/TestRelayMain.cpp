// kelvarin-test-relay: the tests' relay server as a program, for runs of the two real programs.
//
//   kelvarin-test-relay [--bind <address>] [--tcp-port <p>] [--tls-port <p>] [--ws-port <p>] [--wss-port <p>]
//                       [--udp-port <p>] [--cert <pem>] [--key <pem>] [--secret <text>]
//
// Ports default to 0 (the system picks; --udp-port defaults to 9503). Once listening it prints one line,
//   test relay listening on <address>: tcp/<p> tls/<p> ws/<p> wss/<p> udp/<p>
// (tls and wss are 0 without a certificate), then serves until SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "TestRelay.h"

namespace {

int usage(const char* problem) {
  std::cerr << "kelvarin-test-relay: " << problem << "\n"
            << "usage: kelvarin-test-relay [--bind <address>] [--tcp-port <p>] [--tls-port <p>] [--ws-port <p>]\n"
            << "       [--wss-port <p>] [--udp-port <p>] [--cert <pem>] [--key <pem>] [--secret <text>]\n";
  return 2;
}

std::optional<std::uint16_t> portOf(const std::string& text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  using kelvarin::RelayTransportMode;
  kelvarin::testing::TestRelay::Options options;
  options.recordEnvelopes = false;  // nobody reads the record of a program: it would only grow
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return usage("missing value");
    const std::string value = argv[++i];
    std::uint16_t* port = nullptr;
    if (name == "--bind") {
      options.bindAddress = value;
    } else if (name == "--cert") {
      options.certificateFile = value;
    } else if (name == "--key") {
      options.keyFile = value;
    } else if (name == "--secret") {
      options.secret = value;
    } else if (name == "--udp-port") {
      const auto parsed = portOf(value);
      if (!parsed) return usage("bad port");
      options.udpPort = *parsed;
    } else if (name == "--tcp-port") {
      port = &options.tcpPort;
    } else if (name == "--tls-port") {
      port = &options.tlsPort;
    } else if (name == "--ws-port") {
      port = &options.wsPort;
    } else if (name == "--wss-port") {
      port = &options.wssPort;
    } else {
      return usage("unknown option");
    }
    if (port != nullptr) {
      const auto parsed = portOf(value);
      if (!parsed) return usage("bad port");
      *port = *parsed;
    }
  }
  if (options.certificateFile.empty() != options.keyFile.empty()) return usage("--cert and --key go together");

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any thread starts, so every thread inherits it

  try {
    kelvarin::testing::TestRelay relay(options);
    std::cout << "test relay listening on " << options.bindAddress << ": tcp/" << relay.port(RelayTransportMode::rawTCP)
              << " tls/" << relay.port(RelayTransportMode::tls) << " ws/" << relay.port(RelayTransportMode::ws)
              << " wss/" << relay.port(RelayTransportMode::wss) << " udp/" << relay.udpPort().value_or(0) << std::endl;
    int received = 0;
    sigwait(&stopSignals, &received);
  } catch (const std::exception& error) {
    std::cerr << "kelvarin-test-relay: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
