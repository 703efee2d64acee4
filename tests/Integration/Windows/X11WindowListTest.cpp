// The window list read from the properties windows and the window manager publish, on a real X server
// without a window manager: the test plays the manager, writes each property byte for byte, and checks
// what the list makes of it.
#include <gtest/gtest.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cctype>
#include <climits>
#include <csignal>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "KelvarinPlatform/Linux/X11Connection.h"
#include "KelvarinPlatform/Linux/X11InputSink.h"
#include "KelvarinPlatform/Linux/X11WindowCapture.h"
#include "KelvarinPlatform/Linux/X11WindowSystem.h"
#include "Support/DesktopEnvironment.h"

namespace kelvarin::platform {
// Readable failures.
void PrintTo(const WindowInfo& w, std::ostream* out) {
  *out << "{id " << w.id << ", pid " << w.pid << ", title \"" << w.title << "\", class \"" << w.className
       << "\", instance \"" << w.instanceName << "\", frame " << w.frame.x << "," << w.frame.y << " " << w.frame.width
       << "x" << w.frame.height << ", type " << static_cast<int>(w.type) << ", transient " << w.isTransient
       << ", minimised " << w.isMinimized << ", full screen " << w.isFullScreen << ", above " << w.isAbove
       << ", viewable " << w.isViewable << ", current desktop " << w.isOnCurrentDesktop << ", opacity "
       << (w.opacity ? std::to_string(*w.opacity) : "none") << ", closes " << w.acceptsClose << "}";
}
}  // namespace kelvarin::platform

namespace kelvarin {
namespace {

using platform::WindowInfo;
using platform::WindowType;
using namespace std::string_literals;

// One property as a client writes it: 32-bit items, or bytes.
struct Property {
  std::string name;
  std::string type;
  // Xlib takes 32-bit property data as an array of C longs, even where a long has 64 bits, so the
  // element type must stay unsigned long.
  std::vector<unsigned long> items;
  // A std::string keeps embedded NULs, which WM_CLASS needs between and after its two names.
  std::string bytes;
  // Chooses which of the two values is written. It can't be inferred from an empty string, since
  // an empty byte property is a case of its own.
  bool isBytes = false;
};

// Leaves the bytes empty and marks the value as 32-bit items.
Property items(std::string name, std::string type, std::vector<unsigned long> values) {
  return {std::move(name), std::move(type), std::move(values), {}, false};
}
Property bytes(std::string name, std::string type, std::string value) {
  return {std::move(name), std::move(type), {}, std::move(value), true};
}

// One row of the table: what is written on a window, and how its report then differs from the
// plain one. An expect that does nothing says the property must have no effect.
struct Case {
  const char* name;
  // Property items that name atoms are written as names and turned into atoms here.
  std::function<std::vector<Property>(Display*, Window other)> properties;
  // Whether the window is mapped before the list is read; a case with false has to clear
  // isViewable in its expect.
  bool mapped;
  // Changes the expected report from a mapped, untitled window of the test process.
  std::function<void(WindowInfo&)> expect;
};

// False lets the server create an atom that does not exist yet, which matters here because no
// window manager has interned the usual names.
Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// Gives each test an X server of its own and a connection to write with. Without a window manager
// nothing else maintains the client lists or reparents windows, so the root properties hold what
// the test wrote and frames stay as created.
class X11WindowListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A desktop that fails to start becomes a test failure with its reason. FAIL also returns from
    // SetUp, so the null desktop is not used below, and gtest then skips the test body.
    try {
      desktop = std::make_unique<testing::DesktopEnvironment>(
          testing::DesktopEnvironment::Options{.windowManager = false});
    } catch (const std::exception& error) {
      FAIL() << error.what();
    }
    display = XOpenDisplay(desktop->display().c_str());
    ASSERT_NE(display, nullptr);
  }
  void TearDown() override {
    // The display is null when SetUp failed early or when a test closed the connection itself.
    // Closing here comes before the desktop member is destroyed, so the server is still there.
    if (display) XCloseDisplay(display);
  }

  // Replaces the property whole. The request may stay in Xlib's buffer, so a caller must XSync
  // before another connection reads it.
  void write(Window window, const Property& property) {
    const Atom name = atom(display, property.name.c_str());
    const Atom type = atom(display, property.type.c_str());
    if (property.isBytes) {
      XChangeProperty(display, window, name, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(property.bytes.data()),
                      static_cast<int>(property.bytes.size()));
    } else {
      // With format 32 the length counts items, not bytes: two atoms are passed as 2, though they
      // take 16 bytes where a long has 8.
      XChangeProperty(display, window, name, type, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(property.items.data()),
                      static_cast<int>(property.items.size()));
    }
  }

  std::unique_ptr<testing::DesktopEnvironment> desktop;
  Display* display = nullptr;
};

// Builds one window per case with its expected report beside it, lists them all at once, and
// compares the answers by position.
TEST_F(X11WindowListTest, EachWindowIsReportedFromItsOwnProperties) {
  const Window root = DefaultRootWindow(display);
  // Serves only as the target of WM_TRANSIENT_FOR. It is left out of the client lists, so it must
  // not appear in the result.
  const Window owner = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
  const std::vector<Case> cases{
      {"legacy title, class and instance", [](Display*, Window) {
         // The s suffix keeps the NULs, giving 11 bytes: instance, NUL, class, NUL. A plain
         // literal would end at the first NUL and lose the class.
         return std::vector{bytes("WM_NAME", "STRING", "legacy"), bytes("WM_CLASS", "STRING", "inst\0Klass\0"s)};
       },
       true, [](WindowInfo& w) {
         w.title = "legacy";
         w.instanceName = "inst";
         w.className = "Klass";
       }},
      {"UTF-8 title wins over the legacy one", [](Display*, Window) {
         return std::vector{bytes("_NET_WM_NAME", "UTF8_STRING", "Café ✓ 编辑器"), bytes("WM_NAME", "STRING", "old")};
       },
       true, [](WindowInfo& w) { w.title = "Café ✓ 编辑器"; }},
      {"an empty UTF-8 title falls back", [](Display*, Window) {
         return std::vector{bytes("_NET_WM_NAME", "UTF8_STRING", ""), bytes("WM_NAME", "STRING", "fallback")};
       },
       true, [](WindowInfo& w) { w.title = "fallback"; }},
      {"compound text is passed through as written", [](Display*, Window) {
         // The hex escape ends at the percent sign, so the value is six bytes: ESC, %, G, a, b, c.
         // The title must hold all six, with the escape sequence not decoded.
         return std::vector{bytes("WM_NAME", "COMPOUND_TEXT", "\x1b%Gabc")};
       },
       true, [](WindowInfo& w) { w.title = "\x1b%Gabc"; }},
      {"a title of 32-bit items is no title", [](Display*, Window) {
         // Read as characters, 65 and 66 would give a title of A and B; the 32-bit format has to
         // rule that out.
         return std::vector{items("_NET_WM_NAME", "CARDINAL", {65, 66})};
       },
       true, [](WindowInfo&) {}},
      {"a class without a terminator has no class name", [](Display*, Window) {
         // With no NUL in the four bytes, all of them are the instance name and className stays
         // empty.
         return std::vector{bytes("WM_CLASS", "STRING", "only")};
       },
       true, [](WindowInfo& w) { w.instanceName = "only"; }},
      {"a class of another type is ignored", [](Display*, Window) {
         // The bytes are those of the first case; only the type differs, so the type alone must
         // cause the property to be ignored.
         return std::vector{bytes("WM_CLASS", "UTF8_STRING", "inst\0Klass\0"s)};
       },
       true, [](WindowInfo&) {}},
      {"hidden, full screen and above", [](Display* d, Window) {
         // The wanted states come in no special order, and each must set its own flag wherever it
         // stands in the list.
         return std::vector{items("_NET_WM_STATE", "ATOM",
                                  {atom(d, "_NET_WM_STATE_ABOVE"), atom(d, "_NET_WM_STATE_HIDDEN"),
                                   atom(d, "_NET_WM_STATE_FULLSCREEN")})};
       },
       true, [](WindowInfo& w) {
         w.isMinimized = true;
         w.isFullScreen = true;
         w.isAbove = true;
       }},
      {"iconic by the ICCCM state", [](Display*, Window) {
         // The two items are the state and the icon window, 0 for none. This reports a minimised
         // window without _NET_WM_STATE_HIDDEN.
         return std::vector{items("WM_STATE", "WM_STATE", {IconicState, 0})};
       },
       true, [](WindowInfo& w) { w.isMinimized = true; }},
      {"normal by the ICCCM state", [](Display*, Window) {
         return std::vector{items("WM_STATE", "WM_STATE", {NormalState, 0})};
       },
       true, [](WindowInfo&) {}},
      {"on another desktop", [](Display*, Window) { return std::vector{items("_NET_WM_DESKTOP", "CARDINAL", {2})}; },
       true, [](WindowInfo& w) { w.isOnCurrentDesktop = false; }},
      {"on the current desktop", [](Display*, Window) { return std::vector{items("_NET_WM_DESKTOP", "CARDINAL", {1})}; },
       true, [](WindowInfo&) {}},
      {"on every desktop", [](Display*, Window) {
         // All bits set means every desktop. Compared as a plain number with the current desktop,
         // 1, it would wrongly count as elsewhere.
         return std::vector{items("_NET_WM_DESKTOP", "CARDINAL", {0xFFFFFFFFul})};
       },
       true, [](WindowInfo&) {}},
      {"half transparent", [](Display*, Window) {
         // The property scales opacity to 32 bits, so 0x80000000 divided by 0xFFFFFFFF is just
         // over 0.5.
         return std::vector{items("_NET_WM_WINDOW_OPACITY", "CARDINAL", {0x80000000ul})};
       },
       true, [](WindowInfo& w) { w.opacity = static_cast<double>(0x80000000ul) / 4294967295.0; }},
      {"fully opaque by request", [](Display*, Window) {
         // An explicit full opacity reports 1.0, which differs from a window without the property,
         // whose opacity stays unset.
         return std::vector{items("_NET_WM_WINDOW_OPACITY", "CARDINAL", {0xFFFFFFFFul})};
       },
       true, [](WindowInfo& w) { w.opacity = 1.0; }},
      {"utility by type", [](Display* d, Window) {
         // The property lists types in order of preference, so utility must win over the normal
         // type after it.
         return std::vector{items("_NET_WM_WINDOW_TYPE", "ATOM",
                                  {atom(d, "_NET_WM_WINDOW_TYPE_UTILITY"), atom(d, "_NET_WM_WINDOW_TYPE_NORMAL")})};
       },
       true, [](WindowInfo& w) { w.type = WindowType::utility; }},
      {"a dock is another kind", [](Display* d, Window) {
         return std::vector{items("_NET_WM_WINDOW_TYPE", "ATOM", {atom(d, "_NET_WM_WINDOW_TYPE_DOCK")})};
       },
       true, [](WindowInfo& w) { w.type = WindowType::other; }},
      {"transient for another window is a dialog", [](Display*, Window other) {
         // No type is written here, so being transient is what makes the window a dialog.
         return std::vector{items("WM_TRANSIENT_FOR", "WINDOW", {other})};
       },
       true, [](WindowInfo& w) {
         w.isTransient = true;
         w.type = WindowType::dialog;
       }},
      {"a transient that names no window is not one", [](Display*, Window) {
         return std::vector{items("WM_TRANSIENT_FOR", "WINDOW", {0})};
       },
       true, [](WindowInfo&) {}},
      {"a transient dialog that says it is normal", [](Display* d, Window other) {
         // A stated type beats the dialog guess made for transients, while isTransient is still
         // set.
         return std::vector{items("WM_TRANSIENT_FOR", "WINDOW", {other}),
                            items("_NET_WM_WINDOW_TYPE", "ATOM", {atom(d, "_NET_WM_WINDOW_TYPE_NORMAL")})};
       },
       true, [](WindowInfo& w) { w.isTransient = true; }},
      {"takes a close request", [](Display* d, Window) {
         // The close protocol stands second, so a reader that looked only at the first atom would
         // miss it.
         return std::vector{
             items("WM_PROTOCOLS", "ATOM", {atom(d, "WM_TAKE_FOCUS"), atom(d, "WM_DELETE_WINDOW")})};
       },
       true, [](WindowInfo& w) { w.acceptsClose = true; }},
      {"close protocol written with the wrong type", [](Display* d, Window) {
         // The right atom under type CARDINAL must not count: the property has to be of type ATOM.
         return std::vector{items("WM_PROTOCOLS", "CARDINAL", {atom(d, "WM_DELETE_WINDOW")})};
       },
       true, [](WindowInfo&) {}},
      {"names its own process", [](Display*, Window) { return std::vector{items("_NET_WM_PID", "CARDINAL", {4242})}; },
       true, [](WindowInfo& w) { w.pid = 4242; }},
      {"unmapped", [](Display*, Window) { return std::vector<Property>{}; }, false,
       [](WindowInfo& w) { w.isViewable = false; }},
  };

  std::vector<Window> created;
  std::vector<WindowInfo> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case gets a frame of its own, so an answer matched to the wrong window shows up. Case
    // 3, for example, is 103x53 at 100,50.
    const int x = 10 + 30 * static_cast<int>(i), y = 20 + 10 * static_cast<int>(i);
    const unsigned w = 100 + static_cast<unsigned>(i), h = 50 + static_cast<unsigned>(i);
    const Window window = XCreateSimpleWindow(display, root, x, y, w, h, 0, 0, 0);
    for (const auto& property : cases[i].properties(display, owner)) write(window, property);
    if (cases[i].mapped) XMapWindow(display, window);
    created.push_back(window);
    WindowInfo info;
    info.id = static_cast<platform::WindowID>(window);
    // This stands for windows that carry no _NET_WM_PID; the case that writes 4242 overrides it
    // below.
    info.pid = static_cast<std::int32_t>(::getpid());  // the server's record of this connection
    info.frame = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(w), static_cast<double>(h)};
    info.isViewable = true;
    // Runs last, so a case can override any of the defaults above.
    cases[i].expect(info);
    expected.push_back(info);
  }
  // A window the manager still lists but that is gone by the time the list is read.
  const Window gone = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
  // The id stays usable as a number but names nothing, so requests about it fail with an X error.
  XDestroyWindow(display, gone);

  // Bottom to top; the gone window sits in the middle, so its errors arrive between good answers.
  std::vector<unsigned long> stacking(created.begin(), created.end());
  // With 24 cases it goes in at index 12, making 25 listed windows.
  stacking.insert(stacking.begin() + static_cast<std::ptrdiff_t>(stacking.size() / 2), gone);
  write(root, items("_NET_CLIENT_LIST_STACKING", "WINDOW", stacking));
  write(root, items("_NET_CLIENT_LIST", "WINDOW", stacking));
  // The desktop cases are measured against this value: 1 is the current desktop and 2 is another.
  write(root, items("_NET_CURRENT_DESKTOP", "CARDINAL", {1}));
  // The window system reads through its own connection, so the server must have handled all these
  // requests before it opens.
  XSync(display, False);

  auto windows = platform::X11WindowSystem::open(desktop->display());
  ASSERT_TRUE(windows);
  // Clears any error recorded so far, so the check for 0 at the end of each pass speaks only for
  // the reads in between.
  platform::X11Connection::takeError();
  // Twice: the first read also learns what each window says about itself once, the second uses that.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const auto list = windows->windows();
    ASSERT_TRUE(list);
    // The 25 listed windows must give 24 reports. A wrong size has to stop the test here, because
    // the loop below indexes by case.
    ASSERT_EQ(list->size(), cases.size());
    // The properties list windows bottom to top and the result is top first, so case 0 is at index
    // 23 and the last case at index 0.
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      // Top first.
      const auto& listed = (*list)[cases.size() - 1 - i];
      EXPECT_EQ(listed, expected[i]);
      // A lookup of a single window must agree with the list in every compared field.
      EXPECT_EQ(windows->window(listed.id), listed);
    }
    EXPECT_FALSE(windows->window(static_cast<platform::WindowID>(gone)));
    // The gone window's errors were taken with its own requests, not left for the next caller.
    EXPECT_EQ(platform::X11Connection::takeError(), 0);
  }
}

// _NET_WM_PID is only a number, so WM_CLIENT_MACHINE decides whether it means a process here. The
// same table is put to the window list, the single window reader and the input sink, which must
// agree on each owner.
TEST_F(X11WindowListTest, AWindowsProcessIsOneOfThisMachineOnly) {
  // A live process of this machine, whose number a window of another machine may carry all the same.
  auto sleeper = testing::spawnProcess("/bin/sleep", {"600"}, "", false);
  // This differs from self, so a result shows whether it came from the property or from the
  // server's record.
  const auto local = static_cast<std::int32_t>(sleeper.pid());
  const auto self = static_cast<std::int32_t>(::getpid());  // the server's record of this connection
  // The extra byte is never offered to gethostname, so the buffer ends in a zero even if the name
  // is cut short.
  char buffer[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(buffer, sizeof buffer - 1), 0);
  const std::string host = buffer;
  ASSERT_FALSE(host.empty());
  std::string capitals = host;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (auto& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same name short or fully qualified, whichever this machine's is not.
  const auto dot = host.find('.');
  // A host called box gives box.example.org, and one called box.lan gives box.
  const std::string otherForm = dot == std::string::npos ? host + ".example.org" : host.substr(0, dot);

  const struct {
    const char* name;
    // No value leaves the property off the window, while an empty string writes an empty property;
    // the table expects different owners for the two.
    std::optional<std::string> machine;  // WM_CLIENT_MACHINE
    bool namesProcess;                   // _NET_WM_PID names `local`
    // The window list also reports 0 for no owner, while the reader and the sink return an empty
    // optional.
    std::int32_t owner;                  // 0: none
  } cases[] = {
      {"another machine's process", "elsewhere.example.org", true, 0},
      // Over ssh the server's client is the forwarding sshd, not the program.
      {"another machine's window naming no process", "elsewhere.example.org", false, 0},
      {"a machine whose name begins with this one's", host + "x", true, 0},
      {"a machine named by an empty name", "", true, 0},
      {"this machine", host, true, local},
      {"this machine in capitals", capitals, true, local},
      {"this machine's name in its other form", otherForm, true, local},
      {"no machine named", std::nullopt, true, local},
      {"this machine's window naming no process", host, false, self},
  };
  const Window root = DefaultRootWindow(display);
  std::vector<Window> created;
  for (const auto& c : cases) {
    const Window window = XCreateSimpleWindow(display, root, 0, 0, 100, 50, 0, 0, 0);
    if (c.machine) write(window, bytes("WM_CLIENT_MACHINE", "STRING", *c.machine));
    if (c.namesProcess) write(window, items("_NET_WM_PID", "CARDINAL", {static_cast<unsigned long>(local)}));
    XMapWindow(display, window);
    created.push_back(window);
  }
  const std::vector<unsigned long> all(created.begin(), created.end());
  write(root, items("_NET_CLIENT_LIST_STACKING", "WINDOW", all));
  write(root, items("_NET_CLIENT_LIST", "WINDOW", all));
  XSync(display, False);

  // The window list, which asks all its windows at once.
  auto windows = platform::X11WindowSystem::open(desktop->display());
  ASSERT_TRUE(windows);
  const auto list = windows->windows();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), std::size(cases));
  // One window at a time, as a shared window is looked up.
  platform::X11WindowReader reader(desktop->display());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Turns the table's 0 into the empty optional that the reader returns.
    const auto expected = cases[i].owner != 0 ? std::optional(cases[i].owner) : std::nullopt;
    // The list is top first, so the index runs backwards: with nine cases, case 0 is at index 8.
    EXPECT_EQ((*list)[std::size(cases) - 1 - i].pid, cases[i].owner);
    const auto read = reader.window(static_cast<std::uint32_t>(created[i]));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->pid, expected);
  }

  // Input's front process, and the process it brings forward: one window listed and active at a time.
  auto sink = platform::X11InputSink::open(desktop->display());
  ASSERT_TRUE(sink);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The list shrinks to this one window, or activateProcess could find the sleeper through
    // another case's window.
    write(root, items("_NET_CLIENT_LIST", "WINDOW", {created[i]}));
    write(root, items("_NET_ACTIVE_WINDOW", "WINDOW", {created[i]}));
    // The sink has its own connection, so both properties must reach the server before it is
    // asked.
    XSync(display, False);
    const auto expected = cases[i].owner != 0 ? std::optional(cases[i].owner) : std::nullopt;
    EXPECT_EQ(sink->frontmostProcessID(), expected);
    // Activation must succeed only where the window belongs to the sleeper. In the last case the
    // owner is the test process, so asking for the sleeper fails.
    EXPECT_EQ(sink->activateProcess(local), cases[i].owner == local);
  }
}

// Reads one good list, takes the server away, then asks the same object again.
TEST_F(X11WindowListTest, AServerLostBetweenListsGivesNoListAndCountsAsUnavailable) {
  // As in the programs: a closed socket is an error to handle, not a signal that ends the process.
  ::signal(SIGPIPE, SIG_IGN);
  // The window is never mapped; being in the stacking list is enough for this test.
  const Window shown = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
  write(DefaultRootWindow(display), items("_NET_CLIENT_LIST_STACKING", "WINDOW", {shown}));
  XSync(display, False);
  auto windows = platform::X11WindowSystem::open(desktop->display());
  ASSERT_TRUE(windows);
  // A successful read first shows that the later failures come from the lost server and not from
  // the setup.
  ASSERT_TRUE(windows->windows());
  ASSERT_TRUE(windows->isAvailable());

  // The test's own connection must close while the server still runs, since Xlib by default ends
  // the process when a connection breaks. The null keeps TearDown from closing it again.
  XCloseDisplay(display);
  display = nullptr;
  desktop.reset();
  // Nothing has told the object about the loss, so this read must meet the broken connection and
  // return no list; availability is checked after it.
  EXPECT_FALSE(windows->windows());
  EXPECT_FALSE(windows->isAvailable());
  EXPECT_FALSE(windows->window(static_cast<platform::WindowID>(shown)));
}

TEST_F(X11WindowListTest, ADisplayNameIsThisDesktopWhenItReachesTheSameServer) {
  // Opened through the local socket's two spellings: either names the same server.
  const std::string number = desktop->display().substr(desktop->display().find(':') + 1);
  for (const std::string opened : {":" + number, "unix:" + number}) {
    SCOPED_TRACE("opened as " + opened);
    const auto windows = platform::X11WindowSystem::open(opened);
    ASSERT_TRUE(windows);
    // With number 99, :99 and :99.0 are the same server, since the suffix only picks a screen.
    // :991 must not match merely because it begins with :99.
    const struct {
      std::string name;
      bool same;
    } cases[] = {
        {":" + number, true},
        {":" + number + ".0", true},
        {"unix:" + number + ".0", true},
        {":" + number + "1", false},
        // Through the network the same number may be another server (a display ssh forwards).
        {"localhost:" + number, false},
        {"elsewhere.example:" + number, false},
        // Nothing, or no display at all: an empty name must not stand for this process's own.
        {"", false},
        {number, false},
        {":", false},
    };
    // The quotes keep the empty name visible in a failure message.
    for (const auto& c : cases) EXPECT_EQ(windows->namesThisDisplay(c.name), c.same) << "'" << c.name << "'";
  }
}

}  // namespace
}  // namespace kelvarin
