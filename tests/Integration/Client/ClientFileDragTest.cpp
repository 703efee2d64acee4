// Files dragged over a live session's window on a private Xvfb desktop by an XDND source (a file manager's
// side of the protocol): the window answers while the drag hovers, the HUD shows its drop hint until the
// drag leaves or drops, a dropped file goes to the host's transfer queue, and a view-only session refuses
// the drag from the first answer on.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "Client/ClientTestSupport.h"
#include "DesktopEnvironment.h"
#include "Integration/Client/LiveSessionSupport.h"
#include "KelvarinClient/ClientSession.h"
#include "KelvarinClient/HUDWiring.h"
#include "KelvarinCore/UIHitMap.h"
#include "KelvarinPlatform/Linux/LinuxVideoDecoderFactory.h"
#include "KelvarinPlatform/Linux/SDLEventLoop.h"
#include "KelvarinPlatform/Linux/SDLSessionWindow.h"
#include "KelvarinPlatform/Linux/SDLVideoWindow.h"
#include "KelvarinPlatform/Linux/XdndDropTarget.h"
#include "XdndDrop.h"

// X11 last: its macros would clash with the names above.
#include <SDL.h>
#include <SDL_syswm.h>

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;
constexpr auto kDragLimit = 30s;
constexpr std::string_view kDropHint = "松开鼠标以加密传输文件或整个文件夹到远端电脑";

TEST(XdndURIListTest, LocalFilesOnly) {
  const std::string list =
      "# dragged from a file manager\r\n"
      "file:///home/user/a%20b.txt\r\n"
      "file://localhost/tmp/%E4%BD%A0%E5%A5%BD\r\n"
      "https://example.com/x\r\n"
      "file://elsewhere.example/etc/passwd\r\n"
      "file:///bad%zz\r\n"
      "file:///nul%00byte\n"
      "file:///last";
  EXPECT_EQ(platform::XdndDropTarget::pathsFromURIList(list),
            (std::vector<std::string>{"/home/user/a b.txt", "/tmp/你好", "/last"}));
}

class ClientFileDragTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop = openLiveDesktop(1400, 900);
    file = std::filesystem::temp_directory_path() / ("kelvarin-drag-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(file) << "hello";
  }
  void TearDown() override {
    hud.reset();
    if (session) releaseLiveSession(session, *loop);
    loop.reset();
    desktop.reset();
    std::filesystem::remove(file);
  }

  void startLive(ScriptedHost& host) {
    session = makeLiveSession(host, mainQueue, decoders);
    hud = wireHUD(session, mainQueue);
    loop = std::make_unique<platform::SDLEventLoop>(mainQueueInstance);
    session->window().show();
    session->connect();
    ASSERT_TRUE(loop->runUntil([&] { return session->hudState().phase() == ClientSessionPhase::live(); }, kDragLimit));
  }
  unsigned long xWindow() {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    auto& window = static_cast<platform::SDLSessionWindow&>(session->window());
    SDL_GetWindowWMInfo(window.videoWindow()->window(), &info);
    return info.info.x11.window;
  }
  // The source waits for the window's answers on a thread of its own while the session's loop runs here.
  template <class Work>
  auto whileLooping(Work work) {
    auto result = std::async(std::launch::async, work);
    loop->runUntil([&] { return result.wait_for(0s) == std::future_status::ready; }, kDragLimit + 5s);
    return result.get();
  }
  std::optional<bool> hover(testing::XdndSource& source) {
    return whileLooping([&] { return source.hover(kDragLimit); });
  }
  bool drop(testing::XdndSource& source) {
    return whileLooping([&] { return source.drop(kDragLimit); });
  }
  bool hintShown() { return hudHitMap(*hud).find(kDropHint).has_value(); }

  std::unique_ptr<testing::DesktopEnvironment> desktop;
  MainQueue mainQueueInstance;
  std::shared_ptr<SerialQueue> mainQueue{&mainQueueInstance, [](SerialQueue*) {}};
  platform::LinuxVideoDecoderFactory decoders;
  std::shared_ptr<ClientSession> session;
  std::shared_ptr<HUDHost> hud;
  std::unique_ptr<platform::SDLEventLoop> loop;
  std::filesystem::path file;
};

TEST_F(ClientFileDragTest, TheHintShowsWhileFilesHoverAndTheDropIsSent) {
  ScriptedHost host({.streamInfo = ScriptedHost::streamInfo()});
  startLive(host);
  {
    // Over the window and away again.
    testing::XdndSource source(desktop->display(), xWindow(), {file});
    EXPECT_EQ(hover(source), true);
    EXPECT_TRUE(loop->runUntil([&] { return session->hudState().isDragHoveringFile() && hintShown(); }, kDragLimit));
    source.leave();
    EXPECT_TRUE(loop->runUntil([&] { return !session->hudState().isDragHoveringFile() && !hintShown(); }, kDragLimit));
  }
  // Over it again, and dropped: the hint goes and the file is queued for the host.
  testing::XdndSource source(desktop->display(), xWindow(), {file});
  ASSERT_EQ(hover(source), true);
  ASSERT_TRUE(loop->runUntil([&] { return session->hudState().isDragHoveringFile(); }, kDragLimit));
  EXPECT_TRUE(drop(source));
  EXPECT_TRUE(loop->runUntil(
      [&] {
        return !session->hudState().isDragHoveringFile() &&
               session->hudState().statusToast() == "已加入加密传输队列（1 项，支持断点续传）";
      },
      kDragLimit));

  // Nothing that exists here: refused at once.
  testing::XdndSource missing(desktop->display(), xWindow(), {"/no/such/file"});
  EXPECT_EQ(hover(missing), false);
  missing.leave();
}

TEST_F(ClientFileDragTest, AViewOnlySessionRefusesTheDrag) {
  ScriptedHost host({.grantedAccess = AccessMode::viewOnly, .streamInfo = [] {
                       StreamInfo info = ScriptedHost::streamInfo();
                       info.accessMode = AccessMode::viewOnly;
                       return info;
                     }()});
  startLive(host);
  testing::XdndSource source(desktop->display(), xWindow(), {file});
  EXPECT_EQ(hover(source), false);
  loop->runUntil([] { return false; }, 200ms);
  EXPECT_FALSE(session->hudState().isDragHoveringFile());
  EXPECT_FALSE(hintShown());
  // A source that drops anyway hears that nothing was taken.
  EXPECT_FALSE(drop(source));
}

}  // namespace
}  // namespace kelvarin::test
