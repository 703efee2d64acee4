/*
 * Reads the X clipboard and offers data on it, with one thread that owns the connection's traffic.
 * Public reads and writes are queued to that thread and wait for its result; only the change count
 * is read directly. The thread alternates between queued commands, X events and the upkeep of
 * outgoing transfers. A write claims the selection and keeps the data in memory, from which later
 * requests of other programs are served; a read uses that data while ownership lasts, else asks
 * the owning program. Waiting for an answer keeps handling other events, so ownership and the
 * change count can change in the middle of a read.
 */
#include "KelvarinPlatform/Linux/X11Pasteboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "KelvarinPlatform/Linux/X11Connection.h"

namespace kelvarin::platform {

namespace {

using Clock = std::chrono::steady_clock;
using Blob = std::vector<std::uint8_t>;

// How long one answer from another program may take (a busy machine answers slowly), and how long a
// caller waits for this object's thread.
constexpr auto conversionTimeout = std::chrono::seconds(2);
// A text read from an owner that never answers asks for the target list and then three text
// targets, 2 seconds each: 8 seconds, still within this limit.
constexpr auto callerTimeout = std::chrono::seconds(10);
// An INCR transfer to a program that stopped taking chunks is dropped after this.
constexpr auto incrSendTimeout = std::chrono::seconds(10);
// Ownership time stamps remembered, to tell our own owner-change notices from other programs'.
constexpr std::size_t rememberedOwnTimes = 16;

struct XFreeData {
  void operator()(unsigned char* data) const {
    if (data) XFree(data);
  }
};

// The format tells which vector is filled: 8 and 16 go to bytes, 32 to items. A format of 0 leaves
// both empty.
struct Property {
  Atom type = None;
  int format = 0;
  Blob bytes;                       // format 8
  std::vector<unsigned long> items;  // format 32 (as Xlib hands them: one long each)
};

// Latin-1 ends at U+00FF, whose two-byte UTF-8 forms start with C2 or C3; any other lead byte
// makes the whole conversion fail. For é, C3 A9 gives (3 << 6) | 29 = E9 in hex.
std::optional<std::string> latin1FromUTF8(const Blob& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = utf8[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (utf8[++i] & 0x3F)));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The reverse of latin1FromUTF8: E9 becomes C3 A9. Bytes from 80 up take two bytes, so the result
// can be twice as long as the input.
Blob utf8FromLatin1(const Blob& latin1) {
  Blob out;
  out.reserve(latin1.size());
  for (const unsigned char c : latin1) {
    if (c < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(0xC0 | (c >> 6)));
      out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

// The constructor uses the connection before the thread starts and the destructor after it has
// ended; in between only the thread may touch it. Other threads reach the state through the locked
// command queue, the atomics and the wake-up pipe.
struct X11Pasteboard::Impl {
  // The type is what the property is labelled with and can differ from the target asked for: TEXT
  // is answered as UTF8_STRING. One blob can back several targets.
  struct Offer {
    Atom type = None;
    std::shared_ptr<const Blob> data;
  };
  // One outgoing transfer in chunks. It holds its own reference to the data, so a new write or a
  // loss of ownership, which clears the offers, does not disturb a transfer under way.
  struct IncrSend {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    std::shared_ptr<const Blob> data;
    std::size_t offset = 0;
    bool finished = false;
    Clock::time_point lastActivity;
  };

  std::unique_ptr<X11Connection> connection;
  Display* display = nullptr;
  Window window = None;
  int fixesEventBase = 0;
  // Both the largest value sent in one piece and the size of one INCR chunk.
  std::size_t chunkBytes = 0;

  Atom clipboard, targets, timestamp, incr, multiple, utf8String, text, textPlainUTF8, imagePNG, imageTIFF, textRTF,
      applicationRTF, selectionProperty, timeProperty;

  std::thread thread;
  int wakeRead = -1, wakeWrite = -1;
  std::mutex commandsLock;
  std::deque<std::function<void()>> commands;
  bool ended = false;  // under commandsLock: the thread has run its last commands
  std::atomic<bool> stopping{false};
  // Goes up for each write made here and for each owner change made elsewhere; it is also the key
  // that makes targetsCache stale.
  std::atomic<std::int64_t> changeCount{0};

  // On the thread only.
  bool owned = false;
  // Requests with an older time stamp are refused, as they refer to an earlier owner.
  Time ownedSince = CurrentTime;
  std::deque<Time> ownTimes;
  std::map<Atom, Offer> offers;
  std::vector<IncrSend> incrSends;
  // The change count the list was read at, and the list.
  std::optional<std::pair<std::int64_t, std::vector<Atom>>> targetsCache;

  explicit Impl(const std::optional<std::string>& displayName) {
    connection = X11Connection::open(displayName);
    if (!connection) throw std::runtime_error("cannot open X display for the clipboard");
    display = connection->display();
    int errorBase = 0;
    if (!XFixesQueryExtension(display, &fixesEventBase, &errorBase)) {
      throw std::runtime_error("the X server has no XFixes extension");
    }
    int major = 5, minor = 0;
    // XFixes expects a client to negotiate the version before it makes other requests of the
    // extension.
    XFixesQueryVersion(display, &major, &minor);
    const auto atom = [&](const char* name) { return XInternAtom(display, name, False); };
    clipboard = atom("CLIPBOARD");
    targets = atom("TARGETS");
    timestamp = atom("TIMESTAMP");
    incr = atom("INCR");
    multiple = atom("MULTIPLE");
    utf8String = atom("UTF8_STRING");
    text = atom("TEXT");
    textPlainUTF8 = atom("text/plain;charset=utf-8");
    imagePNG = atom("image/png");
    imageTIFF = atom("image/tiff");
    textRTF = atom("text/rtf");
    applicationRTF = atom("application/rtf");
    selectionProperty = atom("KELVARIN_SELECTION");
    timeProperty = atom("KELVARIN_TIME");

    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    // serverTime waits for a property change on this window, which is reported only with this
    // mask.
    XSelectInput(display, window, PropertyChangeMask);
    XFixesSelectSelectionInput(display, window, clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    // Properties larger than one request go by INCR; leave room for the request's own header.
    const long maxRequest = XMaxRequestSize(display) * 4;
    // XMaxRequestSize counts units of 4 bytes. With 65535 units the request holds 262140 bytes, so
    // a chunk is 261116, just under the 256 KiB cap.
    chunkBytes = static_cast<std::size_t>(std::min<long>(maxRequest - 1024, 256 * 1024));
    XSync(display, False);

    int pipeFds[2];
    // Non-blocking on both ends: the thread's drain loop stops when the pipe is empty, and a
    // caller's wake does not hang when it is full.
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create a wake-up pipe");
    wakeRead = pipeFds[0];
    wakeWrite = pipeFds[1];
    // Started last, because run uses the window, the atoms and the pipe set up above.
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    // Set before the wake-up, so the thread sees it when poll returns. A conversion under way does
    // not look at it, so the join can last until that command and those queued behind it are done.
    stopping = true;
    wake();
    if (thread.joinable()) thread.join();
    if (window != None && connection->isAlive()) XDestroyWindow(display, window);
    close(wakeRead);
    close(wakeWrite);
  }

  void wake() {
    const char byte = 1;
    // A failed write to a full pipe loses nothing: the bytes already in it end the poll just as
    // well.
    [[maybe_unused]] const ssize_t ignored = ::write(wakeWrite, &byte, 1);
  }

  // Runs `work` on the thread and waits for its result; none when the thread does not get to it in time.
  template <class T>
  std::optional<T> call(std::function<T()> work) {
    // Shared with the queued command, because the caller may give up and return while the command
    // has yet to run. For the same reason the work must own what it captures. Calling this on the
    // thread itself would only wait out the time limit.
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    {
      std::lock_guard lock(commandsLock);
      // The thread has ended (the connection was lost): nobody would get to it.
      if (ended) return std::nullopt;
      commands.push_back([promise, work = std::move(work)] { promise->set_value(work()); });
    }
    wake();
    // Giving up does not withdraw the command: it stays queued and still takes effect when the
    // thread gets to it.
    if (result.wait_for(callerTimeout) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

  void run() {
    const int xfd = ConnectionNumber(display);
    while (!stopping && connection->isAlive()) {
      // Commands go before events, since a command can leave events in Xlib's own queue, which
      // poll on the socket would not report; dispatchPending empties that queue first.
      runCommands();
      dispatchPending();
      sweepIncrSends();
      XFlush(display);
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
      // The one-second limit lets stalled transfers be swept and a lost connection be noticed even
      // when nothing arrives.
      poll(fds, 2, 1000);
      char drain[64];
      // Draining before the next runCommands loses no wake-up: a caller queues its command before
      // it writes the byte.
      while (::read(wakeRead, drain, sizeof drain) > 0) {
      }
    }
    // Callers still waiting get their answer rather than a time-out, and later ones are answered at once.
    {
      std::lock_guard lock(commandsLock);
      // Set under the lock that call queues under, so a command is either in the queue for the
      // last runCommands below or refused with no result.
      ended = true;
    }
    runCommands();
  }

  void runCommands() {
    for (;;) {
      std::function<void()> command;
      {
        std::lock_guard lock(commandsLock);
        if (commands.empty()) return;
        command = std::move(commands.front());
        commands.pop_front();
      }
      // Run outside the lock, so other callers can queue work during a slow conversion.
      command();
    }
  }

  void dispatchPending() {
    while (connection->isAlive() && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      handle(event);
    }
    X11Connection::takeError();
  }

  // Waits for the event `wanted` accepts, handling every other event meanwhile.
  std::optional<XEvent> waitFor(const std::function<bool(const XEvent&)>& wanted, Clock::duration timeout) {
    // One deadline for the whole wait: other events handled meanwhile do not extend it.
    const auto deadline = Clock::now() + timeout;
    const int xfd = ConnectionNumber(display);
    XFlush(display);
    while (connection->isAlive()) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        // The wanted event goes to the caller alone and does not reach handle. Since handle starts
        // no wait itself, waits do not nest.
        if (wanted(event)) return event;
        handle(event);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fd{xfd, POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
    }
    return std::nullopt;
  }

  void handle(const XEvent& event) {
    // Extension events are numbered from a base the server assigns at run time, so they cannot be
    // a case of the switch below.
    if (event.type == fixesEventBase + XFixesSelectionNotify) {
      const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      if (notice.selection != clipboard) return;
      // take has already counted its own change, so the notice that follows must not count it
      // again. The time is remembered before that notice can be handled, because take handles no
      // events between claiming the selection and storing the time.
      const bool ours = notice.owner == window &&
                        std::find(ownTimes.begin(), ownTimes.end(), notice.selection_timestamp) != ownTimes.end();
      if (!ours) changeCount.fetch_add(1);
      if (notice.owner != window) dropOwnership();
      return;
    }
    switch (event.type) {
      case SelectionRequest: serve(event.xselectionrequest); break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard) dropOwnership();
        break;
      case PropertyNotify:
        // A requestor deletes the property when it has read a chunk and wants the next. Deletions
        // that match no transfer are ignored there.
        if (event.xproperty.state == PropertyDelete) continueIncrSend(event.xproperty.window, event.xproperty.atom);
        break;
      default: break;
    }
  }

  void dropOwnership() {
    owned = false;
    offers.clear();
  }

  // MARK: Reading

  std::optional<Property> readProperty(Window from, Atom property, bool remove) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    // The length counts units of 4 bytes, so this asks for the whole value at once. A property
    // that does not exist still succeeds, with type None and format 0.
    const int status = XGetWindowProperty(display, from, property, 0, LONG_MAX / 4, remove ? True : False,
                                          AnyPropertyType, &type, &format, &count, &after, &raw);
    std::unique_ptr<unsigned char, XFreeData> data(raw);
    if (status != Success) return std::nullopt;
    Property result{.type = type, .format = format};
    if (format == 8) {
      result.bytes.assign(raw, raw + count);
    } else if (format == 32) {
      const auto* items = reinterpret_cast<const unsigned long*>(raw);
      result.items.assign(items, items + count);
    } else if (format == 16) {
      const auto* shorts = reinterpret_cast<const unsigned short*>(raw);
      result.bytes.reserve(count * 2);
      for (unsigned long i = 0; i < count; ++i) {
        // Low byte first, whatever the machine's byte order: 0x1234 is stored as 34 12.
        result.bytes.push_back(static_cast<std::uint8_t>(shorts[i] & 0xFF));
        result.bytes.push_back(static_cast<std::uint8_t>(shorts[i] >> 8));
      }
    }
    return result;
  }

  // Bytes the property holds, without fetching them; its type too.
  std::optional<std::pair<Atom, unsigned long>> propertySize(Window from, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    // Reading zero bytes makes the server report everything as left over: a 10-byte property gives
    // a count of 0 and 10 bytes after.
    const int status = XGetWindowProperty(display, from, property, 0, 0, False, AnyPropertyType, &type, &format, &count,
                                          &after, &raw);
    std::unique_ptr<unsigned char, XFreeData> data(raw);
    if (status != Success || type == None) return std::nullopt;
    return std::make_pair(type, after);
  }

  // Asks the owner for `target`. Each request uses a window of its own, destroyed afterwards, so a
  // transfer given up halfway cannot spill into the next one.
  std::optional<Property> convert(Atom target, std::size_t maxBytes) {
    const Window requestor = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, requestor, PropertyChangeMask);
    // The pointer is a dummy that is not null, because unique_ptr skips its deleter for null. It
    // destroys the window on every way out of this method.
    const std::unique_ptr<void, std::function<void(void*)>> destroy(reinterpret_cast<void*>(1), [&](void*) {
      XDestroyWindow(display, requestor);
      XFlush(display);
    });
    XConvertSelection(display, clipboard, target, selectionProperty, requestor, CurrentTime);
    const auto notified = waitFor(
        [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == requestor; },
        conversionTimeout);
    // A property of None is how an owner refuses the target, and how the server answers when
    // nobody owns the selection.
    if (!notified || notified->xselection.property == None) return std::nullopt;
    const auto size = propertySize(requestor, selectionProperty);
    if (!size) return std::nullopt;
    // Tested before the size, which for INCR is only that of the announcement and not of the data.
    if (size->first == incr) return receiveIncr(requestor, maxBytes);
    if (size->second > maxBytes) return std::nullopt;
    return readProperty(requestor, selectionProperty, true);
  }

  std::optional<Property> receiveIncr(Window requestor, std::size_t maxBytes) {
    const auto announcement = readProperty(requestor, selectionProperty, false);
    // The announced size is a lower bound, so a value over the limit can be refused at once; the
    // chunks are still counted as they arrive.
    if (announcement && announcement->format == 32 && !announcement->items.empty() &&
        announcement->items[0] > maxBytes) {
      return std::nullopt;
    }
    // Deleting the announcement asks for the first chunk; deleting each chunk asks for the next.
    XDeleteProperty(display, requestor, selectionProperty);
    Property whole;
    for (;;) {
      // The announcement's own new-value event came before SelectionNotify and was used up by the
      // wait in convert, so the first match here is a chunk. Each chunk gets a fresh time limit,
      // so a long transfer can outlast the caller's wait.
      const auto arrived = waitFor(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == requestor &&
                   e.xproperty.atom == selectionProperty && e.xproperty.state == PropertyNewValue;
          },
          conversionTimeout);
      if (!arrived) return std::nullopt;
      auto chunk = readProperty(requestor, selectionProperty, true);
      if (!chunk) return std::nullopt;
      // A zero-length chunk ends the transfer. If it is the first one, the format is still 0 and
      // read passes on to its next candidate.
      if (chunk->bytes.empty()) return whole;
      whole.type = chunk->type;
      whole.format = chunk->format;
      if (whole.bytes.size() + chunk->bytes.size() > maxBytes) return std::nullopt;
      whole.bytes.insert(whole.bytes.end(), chunk->bytes.begin(), chunk->bytes.end());
    }
  }

  std::vector<Atom> currentTargets() {
    // Taken before the conversion, which handles events and may see a new owner. The list is then
    // stored under the old count, and the next call asks again.
    const std::int64_t count = changeCount.load();
    if (targetsCache && targetsCache->first == count) return targetsCache->second;
    std::vector<Atom> list;
    if (const auto answer = convert(targets, 64 * 1024); answer && answer->format == 32) {
      list.assign(answer->items.begin(), answer->items.end());
    }
    // An empty list is cached too, so an owner that does not answer costs one time-out per change,
    // not one per read.
    targetsCache = std::make_pair(count, list);
    return list;
  }

  std::vector<Atom> candidates(PasteboardType type) const {
    switch (type) {
      case PasteboardType::png: return {imagePNG};
      case PasteboardType::tiff: return {imageTIFF};
      case PasteboardType::rtf: return {textRTF, applicationRTF};
      // In order of preference: XA_STRING comes last because it can carry only Latin-1.
      case PasteboardType::string: return {utf8String, textPlainUTF8, XA_STRING};
    }
    return {};
  }

  std::optional<Blob> read(PasteboardType type, std::size_t maxBytes) {
    if (!connection->isAlive()) return std::nullopt;
    // While this object owns the selection, the answer comes straight from memory with no round
    // trip.
    if (owned) {
      for (const Atom target : candidates(type)) {
        const auto offer = offers.find(target);
        if (offer == offers.end()) continue;
        if (offer->second.data->size() > maxBytes) return std::nullopt;
        return target == XA_STRING ? utf8FromLatin1(*offer->second.data) : *offer->second.data;
      }
      return std::nullopt;
    }
    const std::vector<Atom> offered = currentTargets();
    for (const Atom target : candidates(type)) {
      // Owners that do not list their targets are still asked for text.
      const bool listed = std::find(offered.begin(), offered.end(), target) != offered.end();
      // An owner that lists only image/png gives no text without being asked; one whose list is
      // empty is asked for all three text targets in turn.
      if (!listed && !(offered.empty() && type == PasteboardType::string)) continue;
      auto answer = convert(target, maxBytes);
      if (!answer || answer->format != 8) continue;
      if (target == XA_STRING) {
        Blob utf8 = utf8FromLatin1(answer->bytes);
        // Checked again because the conversion can grow the text: 60 bytes of é pass a limit of
        // 100 as Latin-1 but become 120 in UTF-8.
        if (utf8.size() > maxBytes) return std::nullopt;
        return utf8;
      }
      return std::move(answer->bytes);
    }
    return std::nullopt;
  }

  // MARK: Writing

  // The server's time now, from a property change of our own.
  Time serverTime() {
    // Appending zero bytes leaves the property as it is, yet the server still reports a change
    // stamped with its time.
    XChangeProperty(display, window, timeProperty, XA_STRING, 8, PropModeAppend, nullptr, 0);
    const auto changed = waitFor(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == timeProperty;
        },
        conversionTimeout);
    // CurrentTime is 0, so as ownedSince it lets every request pass the time test in serve.
    return changed ? changed->xproperty.time : CurrentTime;
  }

  void take(std::vector<PasteboardItem> items) {
    if (!connection->isAlive()) return;
    // Built aside and put in place only once ownership is confirmed, as serverTime handles events
    // and the old offers may still be served meanwhile.
    std::map<Atom, Offer> next;
    for (auto& item : items) {
      auto data = std::make_shared<const Blob>(std::move(item.data));
      switch (item.type) {
        case PasteboardType::png: next[imagePNG] = {imagePNG, data}; break;
        case PasteboardType::tiff: next[imageTIFF] = {imageTIFF, data}; break;
        case PasteboardType::rtf:
          next[textRTF] = {textRTF, data};
          next[applicationRTF] = {applicationRTF, data};
          break;
        case PasteboardType::string:
          next[utf8String] = {utf8String, data};
          next[textPlainUTF8] = {textPlainUTF8, data};
          // A request for TEXT leaves the encoding to the owner; the reply's type tells the
          // requestor it is UTF-8.
          next[text] = {utf8String, data};
          // Offered only when every character fits: naïve gets a STRING form, a text with € does
          // not.
          if (auto latin1 = latin1FromUTF8(*data)) {
            next[XA_STRING] = {XA_STRING, std::make_shared<const Blob>(latin1->begin(), latin1->end())};
          }
          break;
      }
    }
    const Time now = serverTime();
    XSetSelectionOwner(display, clipboard, window, now);
    // The server silently ignores a claim whose time is older than the last owner change, so only
    // asking back shows whether it worked.
    if (XGetSelectionOwner(display, clipboard) != window) {
      dropOwnership();
      return;
    }
    owned = true;
    ownedSince = now;
    offers = std::move(next);
    ownTimes.push_back(now);
    if (ownTimes.size() > rememberedOwnTimes) ownTimes.pop_front();
    changeCount.fetch_add(1);
  }

  // MARK: Serving other programs

  void serve(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    // None means refused, and it stays so unless a branch below stores the data. The reply goes
    // out either way, so the requestor is not left waiting.
    reply.property = None;
    reply.time = request.time;
    // Obsolete requestors name no property: the target's name is used.
    const Atom property = request.property == None ? request.target : request.property;
    const bool current = request.time == CurrentTime || request.time >= ownedSince;
    if (owned && current && request.selection == clipboard) {
      if (request.target == targets) {
        std::vector<Atom> list = {targets, timestamp};
        // The keys are listed, not the types, so TEXT shows up as a target of its own.
        for (const auto& [target, offer] : offers) list.push_back(target);
        XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.property = property;
      } else if (request.target == timestamp) {
        // Xlib takes items of format 32 as longs, whatever the size of a long.
        const long value = static_cast<long>(ownedSince);
        XChangeProperty(display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
        reply.property = property;
      } else if (const auto offer = offers.find(request.target); offer != offers.end()) {
        const Blob& data = *offer->second.data;
        if (data.size() > chunkBytes) {
          startIncrSend(request.requestor, property, offer->second);
        } else {
          XChangeProperty(display, request.requestor, property, offer->second.type, 8, PropModeReplace, data.data(),
                          static_cast<int>(data.size()));
        }
        reply.property = property;
      }
    }
    // Sent after the property is written, because the requestor reads the property as soon as it
    // gets this event.
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
    X11Connection::takeError();
  }

  void startIncrSend(Window requestor, Atom property, const Offer& offer) {
    // The requestor's property deletions pace the chunks.
    XSelectInput(display, requestor, PropertyChangeMask);
    const long size = static_cast<long>(offer.data->size());
    XChangeProperty(display, requestor, property, incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    incrSends.push_back(IncrSend{.requestor = requestor,
                                 .property = property,
                                 .type = offer.type,
                                 .data = offer.data,
                                 .lastActivity = Clock::now()});
  }

  void continueIncrSend(Window requestor, Atom property) {
    const auto send = std::find_if(incrSends.begin(), incrSends.end(), [&](const IncrSend& s) {
      return s.requestor == requestor && s.property == property && !s.finished;
    });
    if (send == incrSends.end()) return;
    // With chunks of 261116 bytes, 600000 bytes go as 261116, 261116 and 77768; the next deletion
    // finds nothing left, and n is 0.
    const std::size_t n = std::min(chunkBytes, send->data->size() - send->offset);
    XChangeProperty(display, requestor, property, send->type, 8, PropModeReplace, send->data->data() + send->offset,
                    static_cast<int>(n));
    send->offset += n;
    send->lastActivity = Clock::now();
    // The zero-length chunk ends the transfer.
    if (n == 0) send->finished = true;
    XFlush(display);
    // An error ends the transfer now instead of after the time limit, for instance when the
    // requestor's window is gone.
    if (X11Connection::takeError() != 0) send->finished = true;
    // May erase the entry just served, so the iterator must not be used after this.
    sweepIncrSends();
  }

  void sweepIncrSends() {
    const auto now = Clock::now();
    for (auto it = incrSends.begin(); it != incrSends.end();) {
      if (it->finished || now - it->lastActivity > incrSendTimeout) {
        const Window requestor = it->requestor;
        // Erased before the search below, so that it finds only other transfers to the same
        // window.
        it = incrSends.erase(it);
        const bool stillUsed = std::any_of(incrSends.begin(), incrSends.end(),
                                           [&](const IncrSend& s) { return s.requestor == requestor; });
        // This client has one event mask per window, so clearing it while another transfer to that
        // window runs would hide the deletions that drive it.
        if (!stillUsed) XSelectInput(display, requestor, NoEventMask);
      } else {
        ++it;
      }
    }
    X11Connection::takeError();
  }
};

X11Pasteboard::X11Pasteboard(const std::optional<std::string>& displayName)
    : impl_(std::make_unique<Impl>(displayName)) {}

// Defaulted here, where Impl is complete; destroying it stops and joins the thread.
X11Pasteboard::~X11Pasteboard() = default;

std::int64_t X11Pasteboard::changeCount() { return impl_->changeCount.load(); }

std::optional<std::vector<std::uint8_t>> X11Pasteboard::data(PasteboardType type, std::size_t maxBytes) {
  auto result = impl_->call<std::optional<Blob>>([this, type, maxBytes] { return impl_->read(type, maxBytes); });
  // The outer optional is empty when the thread gave no answer, the inner one when there is no
  // such data or it exceeds the limit; callers get the same empty result for both.
  return result ? std::move(*result) : std::nullopt;
}

void X11Pasteboard::write(std::vector<PasteboardItem> items) {
  // Waits for take to finish, so a write that succeeds is already in the change count when this
  // returns.
  impl_->call<bool>([this, items = std::move(items)]() mutable {
    impl_->take(std::move(items));
    return true;
  });
}

}  // namespace kelvarin::platform
