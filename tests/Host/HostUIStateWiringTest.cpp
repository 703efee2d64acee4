// What the control window shows follows the agent: a real agent with its real UI state and services,
// driven by controllers over loopback.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "Host/HostStreamTestSupport.h"
#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/FileTransferManager.h"
#include "KelvarinHost/HostPopoverModel.h"
#include "KelvarinHost/HostSessionServices.h"
#include "KelvarinHost/HostUIActions.h"
#include "KelvarinHost/HostUIState.h"

namespace kelvarin::test {
namespace {

using Kind = ControlKind;

// Joins a running agent, its UI state and the control window's switches. The agent writes the
// state on the main queue, and the tests read copies of it and wait for the expected fields. Fakes
// such as encoders and input have to be set before startWithUI, as the tests do.
class HostUIStateWiringTest : public HostStreamFixture {
 protected:
  // The base fixture goes first, since the folder and the services used here belong to it. The
  // display and file services must be in place before a test creates its agent.
  void SetUp() override {
    HostStreamFixture::SetUp();
    services.virtualDisplay = virtualDisplay;
    downloads = folder / "downloads";
    files = FileTransferManager::create(downloads);
    services.fileTransfer = makeFileTransferService(files);
  }
  void startWithUI(HostOptions options = loopbackOptions()) {
    // The this-> is needed: the local variable has the same name and hides the method already in
    // its own initialiser.
    auto environment = this->environment(folder / "Kelvarin" / "host-settings.json");
    // The agent gets the very object the test reads, so whatever it writes shows up in shown().
    environment.uiState = state;
    agent = HostAgent::create(std::move(options), std::move(environment));
    // Both calls share one block on the main queue, so the switches have their callbacks before
    // the agent runs and no other main-queue work comes between.
    mainQueue.sync([&] {
      installHostUIActions(agent, *state, {});
      agent->run();
    });
  }
  // The window's fields once the main queue has run what was posted to it.
  HostUIFields shown() {
    // Copied on the main queue, where the state changes, so the caller can look at it from the
    // test thread without racing a write.
    HostUIFields fields;
    mainQueue.sync([&] { fields = state->fields(); });
    return fields;
  }
  bool showsEventually(const std::function<bool(const HostUIFields&)>& condition) {
    // Each try takes a fresh copy, and the wait gives up after hostWait.
    return eventually([&] { return condition(shown()); }, hostWait);
  }
  // The virtual-display switch of the control window, turned as a click on it turns it.
  void clickVirtualDisplaySwitch() {
    mainQueue.sync([&] {
      // Asks for the full list of switches and finds the row by its field, not by position, so the
      // order of the rows does not matter.
      for (const auto& row : popover::switchRows(state->fields(), true)) {
        // The new value is the opposite of what the row shows at that moment, so the same helper
        // first makes the display and later removes it.
        if (row.field == &HostUIFields::virtualDisplayActive) popover::flip(*state, row, !row.isOn);
      }
    });
  }

  std::shared_ptr<HostUIState> state = std::make_shared<HostUIState>();
  // Kept under its own type so that a test can count the displays created and destroyed.
  std::shared_ptr<ScreenVirtualDisplay> virtualDisplay = std::make_shared<ScreenVirtualDisplay>(screen);
  std::filesystem::path downloads;
  // Kept besides the service made from it, so that a test can wait for the file queue through
  // snapshot.
  std::shared_ptr<FileTransferManager> files;
};

// Builds the expected summary line from a telemetry message. With 8,000,000 bits per second, 30
// frames and "RS+2" it gives "8.0 Mbps · 30fps · 100% · FEC:RS+2".
std::string summaryOf(const HostTelemetry& telemetry, const char* parity) {
  char line[128];
  std::snprintf(line, sizeof line, "%.1f Mbps \u00B7 %dfps \u00B7 100%% \u00B7 FEC:%s",
                static_cast<double>(telemetry.targetBitrateBps) / 1'000'000, static_cast<int>(telemetry.targetFrameRate),
                parity);
  return line;
}

TEST_F(HostUIStateWiringTest, EachFieldFollowsTheEventThatChangesIt) {
  // HEVC is the one codec offered in real time, so a viewer that accepts both must get h265, which
  // differs from the h264 shown before a stream starts.
  encoders.setRealTimeCodecs({platform::VideoCodecKind::hevc});
  startWithUI();
  // Declared outside the steps because several of them share it: the second creates it and the
  // last one drops it.
  std::unique_ptr<ScriptedController> controller;
  const std::string content = "twelve bytes";
  const std::filesystem::path source = folder / "note.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // offer computes its hash.
  std::ofstream(source) << content;
  const Text transferID("6F9619FF-8B86-D011-B42D-00CF4FC964FF");

  // One event and what the window must show after it. The steps build on each other: a file can be
  // sent only after its offer, and the offer needs the viewer from the second step.
  struct Step {
    const char* event;
    std::function<void()> act;
    std::function<bool(const HostUIFields&)> shows;
  };
  const Step steps[] = {
      {"listening",
       [] {},
       [&](const HostUIFields& f) {
         return f.isListening && f.bindAddress == "127.0.0.1" && f.controlPort == controlPort() &&
                f.mediaPort == mediaPort() && !f.defaultViewOnly && f.statsSummary == "Idle" &&
                f.activeCodec == VideoCodec::h264;
       }},
      {"a viewer streams HEVC",
       [&] {
         DeviceCapabilities caps = fullCapabilities();
         caps.codecs = {VideoCodec::h265, VideoCodec::h264};
         controller = viewer(AccessMode::fullControl, "Tablet", caps);
         // 30 frames differ from the default of 60, so the field proves that the viewer's request
         // arrived.
         controller->send(ControlMessage::startStream(desktopRequest(30)));
         // A failed ASSERT inside a lambda leaves just the lambda, so the check of the step still
         // runs.
         ASSERT_TRUE(waitForRunningStream());
       },
       [](const HostUIFields& f) {
         return f.activeCodec == VideoCodec::h265 && f.activeFrameRate == 30 && f.viewers.size() == 1 &&
                f.viewers[0].name == "Tablet" && f.viewers[0].transportPath == TransportPath::directUDP;
       }},
      {"its quality report",
       [&] {
         QoSReport report;
         report.roundTripMillis = 5;
         report.packetLossRate = 0.05;
         controller->send(ControlMessage::qos(report));
         ASSERT_TRUE(controller->waitFor(Kind::hostTelemetry));
       },
       [&](const HostUIFields& f) {
         // The expected text comes from the telemetry the controller received, so the window and
         // the viewer have to agree on the numbers.
         const auto telemetry = controller->waitFor(Kind::hostTelemetry)->get<Kind::hostTelemetry>();
         return f.statsSummary == summaryOf(telemetry, "RS+2") && f.activeFrameRate == telemetry.targetFrameRate;
       }},
      {"its media moves into the connection",
       [&] { controller->send(ControlMessage::mediaFallback({.path = TransportPath::tcpFallback, .reason = Text("udp")})); },
       [](const HostUIFields& f) { return f.viewers.size() == 1 && f.viewers[0].transportPath == TransportPath::tcpFallback; }},
      {"it offers a file",
       [&] {
         // Size and hash are those of the real content, so the single chunk of the next step can
         // complete the transfer.
         controller->send(ControlMessage::fileOffer({.transferID = transferID,
                                                     .fileName = Text("note.txt"),
                                                     .fileSize = content.size(),
                                                     .sha256Hex = Text(FileTransferManager::computeFileSHA256(source)),
                                                     .chunkSize = 65536}));
       },
       [&](const HostUIFields& f) {
         return f.transfers.size() == 1 && f.transfers[0].id == transferID.str() &&
                f.transfers[0].status == TransferItem::Status::transferring;
       }},
      {"and sends it",
       [&] {
         // Twelve bytes fit in one chunk, so it starts at offset 0 and is also the last.
         controller->send(ControlMessage::fileChunk(
             {.transferID = transferID, .offset = 0, .data = Bytes(content.begin(), content.end()), .isLast = true}));
       },
       [](const HostUIFields& f) {
         return f.transfers.size() == 1 && f.transfers[0].status == TransferItem::Status::completed;
       }},
      {"the switch makes a virtual display", [&] { clickVirtualDisplaySwitch(); },
       [](const HostUIFields& f) { return f.virtualDisplayActive; }},
      {"a second click removes it", [&] { clickVirtualDisplaySwitch(); },
       [](const HostUIFields& f) { return !f.virtualDisplayActive; }},
      {"the last viewer leaves", [&] { controller.reset(); },
       [](const HostUIFields& f) { return f.viewers.empty() && f.statsSummary == "Idle"; }},
  };
  for (const auto& step : steps) {
    // Names the step in a failure message, as all steps share the same check.
    SCOPED_TRACE(step.event);
    step.act();
    EXPECT_TRUE(showsEventually(step.shows));
  }
  EXPECT_EQ(virtualDisplay->created.size(), 1u);
  EXPECT_EQ(virtualDisplay->destroyed.size(), 1u) << "the second click asks for removal, not another display";
}

TEST_F(HostUIStateWiringTest, AFileThatArrivedStaysReceivedWhenItsSenderLeaves) {
  startWithUI();
  auto controller = viewer(AccessMode::fullControl, "Laptop");
  const auto offer = [&](const std::string& id, const std::string& name, const Bytes& content) {
    // Counted before the offer goes out: its answer may come before this thread looks again.
    const std::size_t answered = controller->count(Kind::fileAccept);
    // The hash is taken from the bytes in memory, since this test has no source file on disk.
    controller->send(ControlMessage::fileOffer({.transferID = Text(id),
                                                .fileName = Text(name),
                                                .fileSize = content.size(),
                                                .sha256Hex = Text(CryptoSession::sha256Hex(ByteView(content))),
                                                .chunkSize = 65536}));
    // Waits for an answer beyond those already counted, so the first file's acceptance cannot pass
    // for the second's.
    ASSERT_TRUE(controller->waitFor(Kind::fileAccept, answered));
  };
  // Gives a copy of the row with this id, or nothing if it is not there, so the checks do not
  // depend on the order of the rows.
  const auto row = [](const HostUIFields& f, const std::string& id) -> std::optional<TransferItem> {
    for (const auto& item : f.transfers) {
      if (item.id == id) return item;
    }
    return std::nullopt;
  };
  // One file arrives whole; a second is broken off halfway.
  const Bytes whole(12, 0x41), broken(200, 0x42);
  offer("Z-WHOLE", "whole.txt", whole);
  controller->send(ControlMessage::fileChunk({.transferID = Text("Z-WHOLE"), .offset = 0, .data = whole, .isLast = true}));
  offer("A-BROKEN", "broken.bin", broken);
  // The first 100 of 200 bytes, not marked as last, leave this transfer open when its sender goes.
  controller->send(ControlMessage::fileChunk(
      {.transferID = Text("A-BROKEN"), .offset = 0, .data = Bytes(broken.begin(), broken.begin() + 100), .isLast = false}));
  // Both rows must have settled before the viewer leaves, or the leave could come ahead of the
  // chunks and the test would prove nothing about a finished file.
  ASSERT_TRUE(showsEventually([&](const HostUIFields& f) {
    const auto done = row(f, "Z-WHOLE"), half = row(f, "A-BROKEN");
    return done && done->status == TransferStatus::completed && half && half->transferredBytes == 100;
  }));

  controller.reset();
  ASSERT_TRUE(showsEventually([](const HostUIFields& f) { return f.viewers.empty(); }));
  // The order matters: first the file queue is waited for, then shown() waits for the main queue,
  // where the resulting changes to the rows arrive.
  files->snapshot();  // what the leave asked of the file queue has run
  const HostUIFields after = shown();
  // Asserted first because the lines below read through the optional.
  ASSERT_TRUE(row(after, "Z-WHOLE"));
  EXPECT_EQ(row(after, "Z-WHOLE")->status, TransferStatus::completed) << "its row still reads done, not 100 % greyed";
  EXPECT_EQ(row(after, "Z-WHOLE")->savedPath, (downloads / "whole.txt").string());
  ASSERT_TRUE(row(after, "A-BROKEN"));
  // The broken-off file ends as cancelled, and its message tells it apart as paused until the
  // sender reconnects.
  EXPECT_EQ(row(after, "A-BROKEN")->status, TransferStatus::cancelled);
  EXPECT_EQ(row(after, "A-BROKEN")->errorMessage, std::string(FileTransferManager::pausedForReconnectMessage));
}

TEST_F(HostUIStateWiringTest, WithoutInputInjectionTheWindowShowsViewOnlyByDefault) {
  // Set before the agent starts. The view-only default is off when input works, as the first step
  // of the long test shows, so here it was the agent that turned it on.
  input.trusted = false;
  startWithUI();
  EXPECT_TRUE(showsEventually([](const HostUIFields& f) { return f.isListening && f.defaultViewOnly; }));
}

}  // namespace
}  // namespace kelvarin::test
