/*
 * Turns path macros set by the build into functions, so callers depend on a plain declaration and
 * not on the macros' values.
 */
#include "BuildPaths.h"

namespace kelvarin::test::paths {

const char* hostProgram() { return KELVARIN_BUILT_HOST; }
const char* clientProgram() { return KELVARIN_BUILT_CLIENT; }
const char* testPatternProgram() { return KELVARIN_BUILT_TEST_PATTERN; }
const char* udpProxyProgram() { return KELVARIN_BUILT_UDP_PROXY; }
const char* latencyReaderProgram() { return KELVARIN_BUILT_LATENCY_READER; }
const char* quadProbeProgram() { return KELVARIN_BUILT_QUAD_PROBE; }
const char* demoProgram() { return KELVARIN_BUILT_DEMO; }
const char* testRelayProgram() { return KELVARIN_BUILT_TEST_RELAY; }
const char* fakeLogin1Program() { return KELVARIN_BUILT_FAKE_LOGIN1; }
const char* fakeSecretServiceProgram() { return KELVARIN_BUILT_FAKE_SECRET_SERVICE; }
const char* syslogCaptureLibrary() { return KELVARIN_BUILT_SYSLOG_CAPTURE; }
// Adjacent literals are joined at compile time, so KELVARIN_SOURCES has to be a string literal,
// and the slash comes from the second part: "/src" gives
// "/src/tests/Support/text-focus-client.py".
const char* textFocusClient() { return KELVARIN_SOURCES "/tests/Support/text-focus-client.py"; }
const char* uiGoldenFolder() { return KELVARIN_SOURCES "/tests/UI/goldens"; }
const char* hostUIGoldenFolder() { return KELVARIN_SOURCES "/tests/HostUI/goldens"; }

}  // namespace kelvarin::test::paths
