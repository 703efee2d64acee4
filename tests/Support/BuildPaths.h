#pragma once

// The programs and files that tests and benchmarks start or read, by their place in this build. Only
// BuildPaths.cpp is compiled with the build's own folders, so every other test file compiles to the same
// object in any clone of the sources (and comes from the compiler cache there).

namespace kelvarin::test::paths {

const char* hostProgram();
const char* clientProgram();
const char* testPatternProgram();
const char* udpProxyProgram();
const char* latencyReaderProgram();
const char* quadProbeProgram();
const char* demoProgram();
const char* testRelayProgram();
const char* fakeLogin1Program();
const char* fakeSecretServiceProgram();
const char* syslogCaptureLibrary();  // preloaded: a program's system log entries go to a file
const char* textFocusClient();   // the GTK client the text-focus tests type into
const char* uiGoldenFolder();    // reference pictures of the client's interface
const char* hostUIGoldenFolder();  // reference pictures of the host's windows

}  // namespace kelvarin::test::paths

#define KELVARIN_HOST_PROGRAM (::kelvarin::test::paths::hostProgram())
#define KELVARIN_CLIENT_PROGRAM (::kelvarin::test::paths::clientProgram())
#define KELVARIN_TEST_PATTERN_PROGRAM (::kelvarin::test::paths::testPatternProgram())
#define KELVARIN_UDP_PROXY_PROGRAM (::kelvarin::test::paths::udpProxyProgram())
#define KELVARIN_LATENCY_READER_PROGRAM (::kelvarin::test::paths::latencyReaderProgram())
#define KELVARIN_QUAD_PROBE_PROGRAM (::kelvarin::test::paths::quadProbeProgram())
#define KELVARIN_DEMO_PROGRAM (::kelvarin::test::paths::demoProgram())
#define KELVARIN_TEST_RELAY_PROGRAM (::kelvarin::test::paths::testRelayProgram())
#define KELVARIN_FAKE_LOGIN1_PROGRAM (::kelvarin::test::paths::fakeLogin1Program())
#define KELVARIN_FAKE_SECRET_SERVICE_PROGRAM (::kelvarin::test::paths::fakeSecretServiceProgram())
#define KELVARIN_SYSLOG_CAPTURE_LIBRARY (::kelvarin::test::paths::syslogCaptureLibrary())
#define KELVARIN_TEXT_FOCUS_CLIENT (::kelvarin::test::paths::textFocusClient())
