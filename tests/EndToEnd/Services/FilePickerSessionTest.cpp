// The session window's file chooser against the host program: the controller's own session, HUD and
// chooser run in this process with their SDL window on the controller's Xvfb desktop (so the test knows
// where each control is drawn); a user's clicks (XTest) open the chooser from the HUD's file drawer, pick
// a file, and the file lands in the host's download folder. The print chooser refuses a document over
// the size limit with its notice, gigabytes of it at once and unread.

#include "EndToEnd/Services/ServicesPair.h"
#include "Support/TestFiles.h"
#include "KelvarinClient/ClientSession.h"
#include "KelvarinClient/ClientSessionServices.h"
#include "KelvarinClient/FilePicker.h"
#include "KelvarinClient/HUDWiring.h"
#include "KelvarinClient/NullClientServices.h"
#include "KelvarinCore/UIHitMap.h"
#include "KelvarinPlatform/Fake/FakeVideoDecoderFactory.h"
#include "KelvarinPlatform/Linux/SDLEventLoop.h"
#include "KelvarinPlatform/Linux/SDLSessionWindow.h"
#include "KelvarinPlatform/Linux/SDLVideoWindow.h"

// After every header that includes GoogleTest: Xlib defines None and Bool.
#include "Support/HUDPointer.h"
#include <X11/keysym.h>

namespace kelvarin::e2e {
namespace {

namespace fs = std::filesystem;

class FilePickerSessionTest : public ServicesPair {
 protected:
  void SetUp() override {
    setenv("DISPLAY", clientDesktop.display().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    x = XOpenDisplay(clientDesktop.display().c_str());
    ASSERT_NE(x, nullptr);
  }
  void TearDown() override {
    hud.reset();
    if (session) {
      session->closeWindow();
      std::weak_ptr<ClientSession> weak = session;
      session.reset();
      loop->runUntil([&] { return weak.expired(); }, kLineLimit);
    }
    loop.reset();
    if (x != nullptr) XCloseDisplay(x);
  }

  // A controller session of the running host, with file transfer, the chooser and the HUD on its window.
  void connect() {
    ClientSessionEnvironment environment;
    environment.mainQueue = mainQueue;
    environment.scheduler = &QueueTaskScheduler::shared();
    environment.decoderFactory = &decoders;
    environment.makeWindow = [](const std::string& title, int width, int height) {
      return std::unique_ptr<platform::SessionWindow>(platform::SDLSessionWindow::create(title, width, height));
    };
    environment.services = NullClientServices::make();
    wireSessionServices(environment.services, {});
    environment.services.filePicker = picker;
    environment.deviceName = "picker controller";
    ClientOptions options;
    options.host = "127.0.0.1";
    options.controlPort = ports.control;
    options.mediaPort = ports.media;
    options.accessCode = code;
    options.enableAudio = false;
    options.frameRate = 30;
    session = ClientSession::create(options, std::move(environment));
    ASSERT_TRUE(session);
    hud = wireHUD(session, mainQueue, picker);
    ASSERT_TRUE(hud);
    window = &static_cast<platform::SDLSessionWindow&>(session->window());
    loop = std::make_unique<platform::SDLEventLoop>(mainQueueInstance);
    session->window().show();
    session->connect();
  }

  // A user's click on the control `id` of the window once the HUD shows it, aimed again should the control
  // move under it; true once `acted` holds.
  bool click(const std::string& id, const std::function<bool()>& acted) {
    return testing::HUDPointer(x, window->videoWindow()->window(), *loop, *hud, kLineLimit).clickControl(id, acted);
  }
  // The control `id` shows.
  std::function<bool()> shows(const std::string& id) {
    return [this, id] { return hudHitMap(*hud).control(id).has_value(); };
  }

  std::optional<std::string> toast() { return session->hudState().statusToast(); }

  Display* x = nullptr;
  MainQueue mainQueueInstance;
  std::shared_ptr<SerialQueue> mainQueue{&mainQueueInstance, [](SerialQueue*) {}};
  platform::FakeVideoDecoderFactory decoders;
  std::shared_ptr<FilePicker> picker = std::make_shared<FilePicker>(outbox.path());
  std::shared_ptr<ClientSession> session;
  std::shared_ptr<HUDHost> hud;
  platform::SDLSessionWindow* window = nullptr;
  std::unique_ptr<platform::SDLEventLoop> loop;
};

TEST_F(FilePickerSessionTest, AFileChosenFromTheDrawerLandsAtTheHost) {
  auto host = startServicesHost();
  ASSERT_NE(ports.control, 0);
  const std::string bytes = randomBytes(200'000);
  writeFile(outbox.path() / "chosen.bin", bytes);
  writeFile(outbox.path() / "left alone.bin", "not chosen");
  connect();
  ASSERT_TRUE(loop->runUntil([&] { return session->isAccepted(); }, kLineLimit)) << logs(*host);

  // Top bar → file drawer → its send button → the chooser: one file, then "加密发送".
  ASSERT_TRUE(click("fileDrawer", shows("发送文件/目录…"))) << logs(*host);
  ASSERT_TRUE(click("发送文件/目录…", [&] { return picker->isOpen(); }));
  ASSERT_TRUE(click("entry.chosen.bin", [&] { return picker->canConfirm(); }));
  ASSERT_TRUE(click("加密发送", [&] { return !picker->isOpen(); }));
  EXPECT_TRUE(loop->runUntil([&] { return toast() == "已加入加密传输队列（1 项，支持断点续传）"; }, kLineLimit))
      << toast().value_or("(no toast)");
  bool arrived = false;
  loop->runUntil([&] { return arrived = fs::exists(downloads() / "chosen.bin") && readFile(downloads() / "chosen.bin") == bytes; },
                 std::chrono::seconds(30));
  EXPECT_TRUE(arrived) << logs(*host);
  EXPECT_FALSE(fs::exists(downloads() / "left alone.bin"));
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

TEST_F(FilePickerSessionTest, ThePrintChooserRefusesADocumentOverTheLimit) {
  auto host = startServicesHost();
  ASSERT_NE(ports.control, 0);
  writeFile(outbox.path() / "huge.pdf", std::string(ClientSession::maxPrintFileBytes + 1, '%'));
  connect();
  ASSERT_TRUE(loop->runUntil([&] { return session->isAccepted(); }, kLineLimit)) << logs(*host);

  ASSERT_TRUE(click("commands", shows("远程打印 PDF / 文档…")));
  ASSERT_TRUE(click("远程打印 PDF / 文档…", [&] { return picker->isOpen(); }));
  ASSERT_TRUE(click("entry.huge.pdf", [&] { return picker->canConfirm(); }));
  ASSERT_TRUE(click("打开", [&] { return toast() == "打印文件超过 6MB 限制"; })) << toast().value_or("(no toast)");

  // Gigabytes chosen by mistake (a sparse file: no disk used) are refused as soon as they are chosen, and
  // the window's thread (this one) reads none of them.
  writeFile(outbox.path() / "disk image.pdf", "");
  fs::resize_file(outbox.path() / "disk image.pdf", std::uintmax_t{2} << 30);
  session->hudState().statusToast = std::nullopt;
  ASSERT_TRUE(click("commands", shows("远程打印 PDF / 文档…")));
  ASSERT_TRUE(click("远程打印 PDF / 文档…", [&] { return picker->isOpen(); }));
  ASSERT_TRUE(click("entry.disk image.pdf", [&] { return picker->canConfirm(); }));
  const std::uint64_t readBefore = testing::bytesRead(::gettid());
  ASSERT_TRUE(click("打开", [&] { return toast() == "打印文件超过 6MB 限制"; })) << toast().value_or("(no toast)");
  EXPECT_LT(testing::bytesRead(::gettid()) - readBefore, std::uint64_t{64} << 20);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

TEST_F(FilePickerSessionTest, TheChooserHasTheKeyboardAndEscapeClosesIt) {
  showPattern("bars", /*probe=*/true, /*moving=*/false);
  auto host = startServicesHost();
  ASSERT_NE(ports.control, 0);
  connect();
  ASSERT_TRUE(loop->runUntil([&] { return session->isAccepted(); }, kLineLimit)) << logs(*host);
  ASSERT_TRUE(click("fileDrawer", shows("发送文件/目录…")));
  ASSERT_TRUE(click("发送文件/目录…", [&] { return picker->isOpen(); }));

  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  ASSERT_EQ(SDL_GetWindowWMInfo(window->videoWindow()->window(), &info), SDL_TRUE);
  clientScreen->setKeyboardFocus(info.info.x11.window);
  clientScreen->tapKey(XK_a);
  clientScreen->tapKey(XK_Escape);
  ASSERT_TRUE(loop->runUntil([&] { return !picker->isOpen(); }, kLineLimit));
  // With the chooser gone the keyboard is the host's again: the next key arrives, the one before did not.
  clientScreen->tapKey(XK_b);
  ASSERT_TRUE(loop->runUntil([&] { return !probeLines({"keyPress"}).empty(); }, kLineLimit)) << logs(*host);
  std::vector<std::string> pressed;
  for (const auto& line : probeLines({"keyPress"})) pressed.push_back(line);
  ASSERT_EQ(pressed.size(), 1u);
  EXPECT_NE(pressed[0].find(R"("keysym":"b")"), std::string::npos) << pressed[0];
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

}  // namespace
}  // namespace kelvarin::e2e
