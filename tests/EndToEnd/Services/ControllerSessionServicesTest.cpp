// The host program driven by a controller session built in this process (the client's own session
// object, on a stand-in window), for what the client program has no control for in this build: printing a
// picked document, USB/IP traffic and a game pad. The host prints into a private CUPS through the real
// `lp`, forwards USB/IP bytes to whatever listens on port 3240 of the test's own network namespace, and
// turns the pad into X input on its desktop.

#include <SDL.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <regex>
#include <sstream>
#include <thread>

#include "EndToEnd/Services/ServicesPair.h"
#include "KelvarinClient/ClientSession.h"
#include "KelvarinClient/ClientSessionServices.h"
#include "KelvarinClient/NullClientServices.h"
#include "KelvarinPlatform/Fake/FakeSessionWindow.h"
#include "KelvarinPlatform/Fake/FakeVideoDecoderFactory.h"
#include "KelvarinPlatform/Linux/SDLGameControllerSource.h"
#include "PrivateCups.h"

namespace kelvarin::e2e {
namespace {

namespace fs = std::filesystem;

// Hands the session the document the test names, as a user picking it would.
class ChosenDocument final : public FilePickerService {
 public:
  explicit ChosenDocument(fs::path document) : document_(std::move(document)) {}
  void pickFilesToSend(std::function<void(std::vector<fs::path>)> completion) override { completion({}); }
  void pickDocumentToPrint(std::function<void(std::optional<fs::path>)> completion) override {
    completion(document_);
  }

 private:
  fs::path document_;
};

class ControllerSessionServicesTest : public ServicesPair {
 protected:
  void TearDown() override {
    if (session) {
      main->sync([&] {
        session->closeWindow();
        session.reset();
      });
    }
  }

  // A controller session of the running host with `services`, once the host admitted it.
  void connectSession(ClientServices services) {
    main->sync([&] {
      ClientSessionEnvironment environment;
      environment.mainQueue = main;
      environment.scheduler = &QueueTaskScheduler::shared();
      environment.decoderFactory = &decoders;
      environment.makeWindow = [](const std::string&, int, int) {
        return std::unique_ptr<platform::SessionWindow>(std::make_unique<platform::FakeSessionWindow>());
      };
      environment.services = std::move(services);
      environment.deviceName = "in-process controller";
      ClientOptions options;
      options.host = "127.0.0.1";
      options.controlPort = ports.control;
      options.mediaPort = ports.media;
      options.accessCode = code;
      options.enableAudio = false;
      options.frameRate = 30;
      session = ClientSession::create(options, std::move(environment));
      session->connect();
    });
    ASSERT_TRUE(test::eventually([&] { return session->isAccepted(); }, kLineLimit));
  }

  std::optional<std::string> toast() {
    std::optional<std::string> text;
    main->sync([&] { text = session->hudState().statusToast(); });
    return text;
  }

  std::shared_ptr<DispatchQueue> main = std::make_shared<DispatchQueue>("test.controller.main");
  platform::FakeVideoDecoderFactory decoders;
  std::shared_ptr<ClientSession> session;
};

TEST_F(ControllerSessionServicesTest, APickedDocumentPrintsOnTheHostsPrinter) {
  testing::PrivateCups cups;  // the host inherits CUPS_SERVER
  auto host = startServicesHost();
  ASSERT_NE(ports.control, 0);
  const fs::path document = outbox.path() / "minutes.txt";
  // PostScript inside a text file: printed as the text it is.
  const std::string text = "%!PS-Adobe-3.0\nminutes of the meeting\n";
  writeFile(document, text);
  ClientServices services = NullClientServices::make();
  services.filePicker = std::make_shared<ChosenDocument>(document);
  connectSession(std::move(services));

  main->sync([&] { session->presentRemotePrintPicker(); });
  const auto job = cups.job("1");
  EXPECT_EQ(job.at("data"), text);
  EXPECT_EQ(job.at("title"), "minutes.txt");
  EXPECT_EQ(job.at("copies"), "1");
  EXPECT_EQ(job.at("type"), "text/plain");

  // The controller hears that the job was taken.
  std::optional<std::string> shown;
  test::eventually(
      [&] {
        shown = toast();
        return shown && shown->starts_with("远端打印已提交: ");
      },
      kLineLimit);
  EXPECT_TRUE(shown && shown->starts_with("远端打印已提交: ")) << shown.value_or("(no toast)") << logs(*host);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

// Stands in for the host's USB/IP service on 127.0.0.1:3240: takes one connection and keeps its bytes.
class USBIPServiceStandIn {
 public:
  USBIPServiceStandIn() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(3240);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 4) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1:3240");
    }
  }
  ~USBIPServiceStandIn() {
    if (connection_ >= 0) close(connection_);
    close(listener_);
  }
  // Reads until `count` bytes arrived or the limit passed; what arrived.
  std::string read(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received_.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd descriptor{connection_ >= 0 ? connection_ : listener_, POLLIN, 0};
      if (poll(&descriptor, 1, 50) <= 0) continue;
      if (connection_ < 0) {
        connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ++connections;
        continue;
      }
      char buffer[65536];
      const ssize_t n = recv(connection_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return received_;
  }
  int connections = 0;

 private:
  int listener_ = -1;
  int connection_ = -1;
  std::string received_;
};

TEST_F(ControllerSessionServicesTest, USBIPBytesReachTheLocalServiceInOrder) {
  USBIPServiceStandIn service;
  auto host = startServicesHost();
  ASSERT_NE(ports.control, 0);
  connectSession(NullClientServices::make());
  const auto channel = session->controlChannel();
  ASSERT_TRUE(channel);

  // OP_REQ_DEVLIST, then two more packets of a device exchange, in order.
  const std::vector<Bytes> payloads = {Bytes{0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0}, Bytes(70'000, 0x5a),
                                       Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}};
  std::string expected;
  channel->send(ControlMessage::usbAttach(Text("1-1")));
  for (std::uint32_t i = 0; i < payloads.size(); ++i) {
    channel->send(ControlMessage::usbTunnel({.busID = Text("1-1"), .sequence = i, .payload = payloads[i]}));
    expected.append(payloads[i].begin(), payloads[i].end());
  }
  const std::string received = service.read(expected.size(), kLineLimit);
  EXPECT_EQ(received.size(), expected.size()) << logs(*host);
  EXPECT_TRUE(received == expected) << "bytes arrive unchanged and in order";
  EXPECT_EQ(service.connections, 1);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

constexpr std::uint32_t allButtons = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
constexpr std::uint32_t allAxes = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;

TEST_F(ControllerSessionServicesTest, AVirtualPadDrivesTheHostsKeysAndPointer) {
  showPattern("bars", true, false);
  auto host = startServicesHost();
  ASSERT_NE(ports.control, 0);
  // SDL's controllers live on this thread, which pumps their events.
  auto controllers = std::make_shared<platform::SDLGameControllerSource>();
  SDL_VirtualJoystickDesc description{};
  description.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  description.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  description.naxes = SDL_CONTROLLER_AXIS_MAX;
  description.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  description.button_mask = allButtons;
  description.axis_mask = allAxes;
  description.name = "Virtual Pad";
  const int index = SDL_JoystickAttachVirtualEx(&description);
  ASSERT_GE(index, 0) << SDL_GetError();
  SDL_Joystick* pad = SDL_JoystickOpen(index);
  ASSERT_NE(pad, nullptr) << SDL_GetError();

  ClientServices services = NullClientServices::make();
  wireSessionServices(services, {.gameControllers = controllers});
  connectSession(std::move(services));
  const int before = probeMarker();
  ASSERT_GE(before, 0);

  SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, 1);
  SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_RIGHTX, 30'000);
  auto pumpUntil = [&](const std::function<bool()>& done) {
    return test::eventually(
        [&] {
          SDL_PumpEvents();
          return done();
        },
        kLineLimit, std::chrono::milliseconds(5));
  };
  // The probe's lines after the marker, that is, caused by the pad.
  auto linesAfterMarker = [&](const std::string& kind) {
    std::vector<std::string> found;
    std::istringstream all(pattern->text(Stream::out));
    int index = 0;
    for (std::string line; std::getline(all, line); ++index) {
      if (index > before && line.find("\"event\":\"" + kind + "\"") != std::string::npos) found.push_back(line);
    }
    return found;
  };
  auto keyEvent = [&](const std::string& kind) {
    return [&, kind] {
      for (const auto& line : linesAfterMarker(kind)) {
        if (line.find("\"keysym\":\"space\"") != std::string::npos) return true;
      }
      return false;
    };
  };
  EXPECT_TRUE(pumpUntil(keyEvent("keyPress"))) << pattern->text(Stream::out) << logs(*host);
  // The held stick keeps pushing the pointer right.
  auto movesRight = [&] {
    std::vector<int> xs;
    for (const auto& line : linesAfterMarker("motion")) {
      std::smatch match;
      if (std::regex_search(line, match, std::regex(R"("x":(-?\d+))"))) xs.push_back(std::stoi(match[1]));
    }
    return xs.size() >= 3 && xs[xs.size() - 1] > xs[xs.size() - 2] && xs[xs.size() - 2] > xs[xs.size() - 3];
  };
  EXPECT_TRUE(pumpUntil(movesRight)) << pattern->text(Stream::out);

  SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, 0);
  SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_RIGHTX, 0);
  EXPECT_TRUE(pumpUntil(keyEvent("keyRelease"))) << pattern->text(Stream::out);

  main->sync([&] {
    session->closeWindow();
    session.reset();
  });
  SDL_JoystickClose(pad);
  SDL_JoystickDetachVirtual(index);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

}  // namespace
}  // namespace kelvarin::e2e
