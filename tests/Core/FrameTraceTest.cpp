/*
 * Checks the text lines that host and client frame traces append to a trace file, and that no
 * trace exists when the environment variable is unset or empty. Each trace test feeds made-up
 * timestamps to a host or client trace over one temporary file, then compares the whole file with
 * the expected lines. Timings build up over several calls, and a line appears once a frame is
 * finished, so the order of calls in each test matters.
 */
#include "KelvarinCore/FrameTrace.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KelvarinProtocol/VideoPacketHeader.h"

namespace kelvarin {
namespace {

// The trace the environment names (a temporary file), as the programs open it; its lines read back.
struct TraceFile {
  std::string path;
  std::shared_ptr<FrameTrace> trace;
  TraceFile() {
    // A writable array, because mkstemp replaces the X characters in place with the name it
    // picked.
    char name[] = "/tmp/kelvarin-frame-trace-XXXXXX";
    ::close(::mkstemp(name));
    // Copied after mkstemp has run; an earlier copy would keep the X characters.
    path = name;
    ::setenv(FrameTrace::environmentVariable, path.c_str(), 1);
    // The variable is set just around this call, so tests running later in the same process do not
    // inherit it.
    trace = FrameTrace::fromEnvironment();
    ::unsetenv(FrameTrace::environmentVariable);
  }
  ~TraceFile() { std::remove(path.c_str()); }
  std::vector<std::string> lines() const {
    // Reads through a separate stream while trace is still held, so a line has to have reached the
    // file by now to be seen.
    std::ifstream in(path);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
};

TEST(FrameTraceTest, NothingIsTracedWithoutTheVariable) {
  ::unsetenv(FrameTrace::environmentVariable);
  EXPECT_EQ(FrameTrace::fromEnvironment(), nullptr);
  ::setenv(FrameTrace::environmentVariable, "", 1);
  // An empty value counts the same as an unset variable.
  EXPECT_EQ(FrameTrace::fromEnvironment(), nullptr);
  ::unsetenv(FrameTrace::environmentVariable);
}

// Builds a bare header with no payload; chunkCount is fixed at 2, matching the packet count the
// host test announces.
Bytes packet(std::uint32_t frameID, std::uint16_t chunk, std::uint8_t flags = 0) {
  VideoPacketHeader header;
  header.frameID = frameID;
  header.chunkIndex = chunk;
  header.chunkCount = 2;
  header.flags.rawValue = flags;
  return header.encoded();
}

TEST(FrameTraceTest, AHostFrameIsWrittenWhenItsLastPacketLeavesAndAudioAndRepairsAreIgnored) {
  TraceFile file;
  HostFrameTrace host(file.trace);
  host.packetized(7, 1000, 1100, 1500, 1600, 2);
  // The audio packet shares frame number 7 with the video. Were it counted, the frame would reach
  // its two packets at 2000 and the line would end in lastSent=2000 instead of 2500.
  const Bytes first = packet(7, 0), audio = packet(7, 0, VideoPacketHeader::Flags::audio), second = packet(7, 1);
  const std::vector<ByteView> tickOne = {first, audio};
  const std::vector<ByteView> tickTwo = {second};
  host.sent(tickOne, 2000);
  host.sent(tickTwo, 2500);
  host.sent(tickTwo, 2600);  // a NACK repair after the frame was written
  EXPECT_EQ(file.lines(), (std::vector<std::string>{
                              "host frame=7 capture=1000 encodeStart=1100 encodeEnd=1500 packetized=1600 packets=2 "
                              "firstSent=2000 lastSent=2500"}));
}

TEST(FrameTraceTest, AClientFrameIsWrittenWhenDrawnAndFramesReplacedBeforeADrawWithoutDrawTimes) {
  TraceFile file;
  ClientFrameTrace client(file.trace);
  client.received(1, 100, 150, 160);
  // Decode times are matched by presentation time (100), not by frame number, so this completes
  // the entry that received opened for frame 1.
  client.decoded(100, 170, 180);
  client.enqueued(100);
  client.received(2, 133, 190, 200);
  client.decoded(133, 205, 210);
  client.enqueued(133);
  // The draw began when frame 2 was the newest; frame 1 was replaced unseen.
  client.drawn(client.lastEnqueued(), 220, 290);
  client.received(3, 166, 300, 310);  // never decoded: no line until a later draw
  // Frame 1 was enqueued but replaced, so its draw fields stay 0, and it is written ahead of frame
  // 2.
  EXPECT_EQ(file.lines(),
            (std::vector<std::string>{"client frame=1 presentation=100 firstPacket=150 complete=160 decodeStart=170 "
                                      "decodeEnd=180 drawStart=0 swapEnd=0",
                                      "client frame=2 presentation=133 firstPacket=190 complete=200 decodeStart=205 "
                                      "decodeEnd=210 drawStart=220 swapEnd=290"}));
}

}  // namespace
}  // namespace kelvarin
