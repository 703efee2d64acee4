// The X11 clipboard back end against another X client (xclip) on a private Xvfb, and clipboard
// synchronisation between two desktops.

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "DesktopEnvironment.h"
#include "PngDecoding.h"
#include "KelvarinCore/ClipboardSync.h"
#include "KelvarinCore/CryptoSession.h"
#include "KelvarinPlatform/Linux/AvCodecImageConverter.h"
#include "KelvarinPlatform/Linux/X11Pasteboard.h"
#include "KelvarinPlatform/ProcessRunner.h"
#include "KelvarinProtocol/ControlMessage.h"

namespace kelvarin {
namespace {

using platform::PasteboardItem;
using platform::PasteboardType;
using platform::ProcessRunner;
using platform::X11Pasteboard;
using testing::DesktopEnvironment;
using Blob = std::vector<std::uint8_t>;

Blob blobOf(std::string_view text) { return Blob(text.begin(), text.end()); }

// A linear congruential generator whose state wraps at 32 bits. The top byte is used because the
// low bits of such a generator repeat after short periods. The same size and seed always give the
// same bytes, so a test can compare what arrives with what it sent.
Blob noise(std::size_t size, std::uint32_t seed) {
  Blob out(size);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

// Puts content on a desktop's clipboard, or reads it, as another program.
class Xclip {
 public:
  explicit Xclip(std::string display) : display_(std::move(display)) {}

  void copy(const std::string& target, const Blob& data) const {
    // With -i the content is read from standard input, and xclip stays in the background to serve
    // it after the command returns. DISPLAY decides which desktop's clipboard is taken.
    const auto result = ProcessRunner::run("/usr/bin/xclip", {"-selection", "clipboard", "-t", target, "-i"},
                                           {.standardInput = std::string(data.begin(), data.end()),
                                            .environment = {"DISPLAY=" + display_}});
    // A fatal assertion leaves only this function; the calling test goes on and fails at its own
    // wait.
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  }
  // None when the clipboard has no such target.
  std::optional<Blob> paste(const std::string& target) const {
    const auto result = ProcessRunner::run("/usr/bin/xclip", {"-selection", "clipboard", "-t", target, "-o"},
                                           {.environment = {"DISPLAY=" + display_}});
    // Keeps "no such target" apart from a target that exists and is empty.
    if (result.exitStatus != 0) return std::nullopt;
    return blobOf(result.standardOutput);
  }

 private:
  std::string display_;
};

// Waits for a count strictly greater than `above`. Read that count before making the change: if it
// is read afterwards, the change may already be included and the wait runs into its 30 s limit.
bool waitForCount(X11Pasteboard& pasteboard, std::int64_t above) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pasteboard.changeCount() <= above) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A picture of `width` × `height` RGB pixels encoded by libavcodec (as TIFF here).
Blob encodePicture(AVCodecID codecID, int width, int height, const Blob& rgb) {
  const AVCodec* codec = avcodec_find_encoder(codecID);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_RGB24;
  // Encoders for video codecs want a time base before they are opened, even for a single picture.
  context->time_base = AVRational{1, 1};
  EXPECT_GE(avcodec_open2(context, codec, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_RGB24;
  frame->width = width;
  frame->height = height;
  av_frame_get_buffer(frame, 0);
  // Copied row by row because libavcodec may pad its rows: 48 pixels take 144 bytes in `rgb`, but
  // linesize can be larger.
  for (int y = 0; y < height; ++y) std::memcpy(frame->data[0] + y * frame->linesize[0], &rgb[y * width * 3], width * 3);
  AVPacket* packet = av_packet_alloc();
  avcodec_send_frame(context, frame);
  // The null frame marks the end of input, so an encoder that holds frames back gives out what it
  // has.
  avcodec_send_frame(context, nullptr);
  Blob out;
  // The bytes are copied out before the packet is freed. If no packet comes, the result is empty.
  if (avcodec_receive_packet(context, packet) >= 0) out.assign(packet->data, packet->data + packet->size);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  return out;
}

class X11PasteboardTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the display has to exist before the
  // two others ask for its name, and the pasteboard has to go before the server it is connected
  // to.
  DesktopEnvironment desktop_{{.width = 640, .height = 480, .windowManager = false}};
  Xclip xclip_{desktop_.display()};
  X11Pasteboard pasteboard_{desktop_.display()};
};

TEST_F(X11PasteboardTest, TextBothWays) {
  const auto start = pasteboard_.changeCount();
  xclip_.copy("UTF8_STRING", blobOf("héllo wörld"));
  ASSERT_TRUE(waitForCount(pasteboard_, start));
  EXPECT_EQ(pasteboard_.data(PasteboardType::string, 1024), blobOf("héllo wörld"));
  // The text takes 13 bytes in UTF-8, as é and ö need two each. Content over the limit gives
  // nothing at all, not a shortened text.
  EXPECT_EQ(pasteboard_.data(PasteboardType::string, 5), std::nullopt) << "over the caller's limit";
  EXPECT_EQ(pasteboard_.data(PasteboardType::png, 1024), std::nullopt);

  const auto beforeWrite = pasteboard_.changeCount();
  pasteboard_.write({{PasteboardType::string, blobOf("from kelvarin ✓")}});
  EXPECT_GT(pasteboard_.changeCount(), beforeWrite) << "our own change counts at once";
  EXPECT_EQ(xclip_.paste("UTF8_STRING"), blobOf("from kelvarin ✓"));
  // The same text is offered under its MIME name for programs that do not ask for UTF8_STRING.
  EXPECT_EQ(xclip_.paste("text/plain;charset=utf-8"), blobOf("from kelvarin ✓"));
  // TARGETS is the standard request for the list of formats on offer; xclip prints one name to a
  // line.
  const Blob targetList = xclip_.paste("TARGETS").value_or(Blob{});
  const std::string targets(targetList.begin(), targetList.end());
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(targets.find("TIMESTAMP"), std::string::npos) << targets;
  // Looking for STRING alone would also find UTF8_STRING. A STRING line right after the
  // UTF8_STRING line shows up as this two-line pattern.
  EXPECT_EQ(targets.find("STRING\nSTRING"), std::string::npos) << "no Latin-1 form for text outside it";
  // Served from our own copy while we own it.
  EXPECT_EQ(pasteboard_.data(PasteboardType::string, 1024), blobOf("from kelvarin ✓"));

  // Latin-1 text offers STRING too, and another program taking the clipboard ends our ownership.
  pasteboard_.write({{PasteboardType::string, blobOf("café")}});
  // In Latin-1 é is the single byte 0xE9, whereas UTF-8 needs two bytes for it.
  EXPECT_EQ(xclip_.paste("STRING"), (Blob{'c', 'a', 'f', 0xE9}));
  const auto beforeOther = pasteboard_.changeCount();
  xclip_.copy("STRING", Blob{'n', 0xE4, 'h'});
  ASSERT_TRUE(waitForCount(pasteboard_, beforeOther));
  // The other direction is converted too: 0xE4 is ä in Latin-1, and the caller receives UTF-8.
  EXPECT_EQ(pasteboard_.data(PasteboardType::string, 1024), blobOf("näh"));
}

TEST_F(X11PasteboardTest, RichTextBothWays) {
  const auto start = pasteboard_.changeCount();
  xclip_.copy("text/rtf", blobOf("{\\rtf1 {\\b bold}}"));
  ASSERT_TRUE(waitForCount(pasteboard_, start));
  EXPECT_EQ(pasteboard_.data(PasteboardType::rtf, 1024), blobOf("{\\rtf1 {\\b bold}}"));
  // Rich text alone does not count as plain text; no conversion is made up for it.
  EXPECT_EQ(pasteboard_.data(PasteboardType::string, 1024), std::nullopt);

  // Both forms belong to one write, so a program can take whichever it understands.
  pasteboard_.write({{PasteboardType::rtf, blobOf("{\\rtf1 mine}")}, {PasteboardType::string, blobOf("mine")}});
  EXPECT_EQ(xclip_.paste("text/rtf"), blobOf("{\\rtf1 mine}"));
  EXPECT_EQ(xclip_.paste("application/rtf"), blobOf("{\\rtf1 mine}"));
  EXPECT_EQ(xclip_.paste("UTF8_STRING"), blobOf("mine"));
}

TEST_F(X11PasteboardTest, LargePicturesTravelInPiecesBothWays) {
  // Bytes without a pattern make a lost, repeated or swapped piece show up in the comparison,
  // which a uniform block would hide.
  const Blob picture = noise(4 * 1024 * 1024, 5);
  const auto start = pasteboard_.changeCount();
  xclip_.copy("image/png", picture);
  ASSERT_TRUE(waitForCount(pasteboard_, start));
  // A limit equal to the size is enough. The last read of this picture, with one byte less, shows
  // that the limit is inclusive.
  const auto read = pasteboard_.data(PasteboardType::png, picture.size());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), picture.size());
  // Compared inside EXPECT_TRUE so that a failure does not print the contents.
  EXPECT_TRUE(*read == picture);
  // Last, since xclip serves nobody else until an abandoned transfer of its own times out.
  EXPECT_EQ(pasteboard_.data(PasteboardType::png, picture.size() - 1), std::nullopt) << "given up past the limit";

  // Another seed, so the picture read earlier cannot pass for this one.
  const Blob mine = noise(4 * 1024 * 1024, 6);
  pasteboard_.write({{PasteboardType::png, mine}});
  const Blob pasted = xclip_.paste("image/png").value_or(Blob{});
  EXPECT_EQ(pasted.size(), mine.size());
  EXPECT_TRUE(pasted == mine);
  // A second program asking while the first transfer is done gets it whole again.
  EXPECT_TRUE(xclip_.paste("image/png") == mine);
  EXPECT_EQ(xclip_.paste("image/tiff"), std::nullopt) << "only what was written is offered";
}

// Clipboard synchronisation on real desktops: a picture copied as TIFF arrives as PNG, and content written
// from the other side is not sent back.
TEST(ClipboardSyncX11Test, TiffIsSentAsPngAndWrittenContentIsNotSentBack) {
  DesktopEnvironment desktop({.width = 640, .height = 480, .windowManager = false});
  Xclip xclip(desktop.display());
  auto pasteboard = std::make_shared<X11Pasteboard>(desktop.display());
  DispatchQueue main("test.main");
  auto sync = ClipboardSync::create(PeerRole::controlled, pasteboard,
                                    std::make_shared<platform::AvCodecImageConverter>(), main);
  std::mutex lock;
  std::vector<ClipboardPayload> sent;
  // Collected under a lock because the callback need not run on the test's thread.
  sync->onLocalClipboardChange = [&](const ClipboardPayload& payload) {
    std::lock_guard guard(lock);
    sent.push_back(payload);
  };
  sync->start();
  // Start takes what the clipboard holds then as already known: let it do so before anything is copied.
  main.sync([] {});
  // Runs the check on the main queue and waits for it, so whatever the check sends is in `sent`
  // when this returns.
  const auto tick = [&] { main.sync([&] { sync->pollIfChanged(); }); };

  constexpr int width = 48, height = 32;
  Blob rgb(width * height * 3);
  // Red encodes the column and green the row, so every pixel is different and a shifted or
  // mirrored picture is noticed. The largest values, 47 * 5 = 235 and 31 * 7 = 217, fit in a byte.
  // Blue stays at 200, which helps to reveal swapped channels.
  for (int i = 0; i < width * height; ++i) {
    rgb[i * 3] = static_cast<std::uint8_t>(i % width * 5);
    rgb[i * 3 + 1] = static_cast<std::uint8_t>(i / width * 7);
    rgb[i * 3 + 2] = 200;
  }
  const auto start = pasteboard->changeCount();
  xclip.copy("image/tiff", encodePicture(AV_CODEC_ID_TIFF, width, height, rgb));
  // The check in tick() can only find the new content once the pasteboard has counted the change.
  ASSERT_TRUE(waitForCount(*pasteboard, start));
  tick();
  {
    std::lock_guard guard(lock);
    // Fatal, because the lines below read the first entry.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, ClipboardKind::pngImage);
    const auto png = testing::decodePNG(*sent[0].binaryData);
    EXPECT_EQ(png.width, width);
    EXPECT_EQ(png.height, height);
    Blob pixels;
    // Drops the alpha byte from each group of four so the result can be compared with the RGB
    // input. PNG loses nothing, so the pixels must match exactly.
    for (std::size_t i = 0; i < png.rgba.size(); i += 4) pixels.insert(pixels.end(), {png.rgba[i], png.rgba[i + 1], png.rgba[i + 2]});
    EXPECT_TRUE(pixels == rgb) << "the same picture";
  }

  // Built as the other side would send it: the hash is taken over the same text, and the role is
  // the opposite of the one this sync was created with.
  ClipboardPayload remote;
  remote.kind = ClipboardKind::text;
  remote.text = "from the controller";
  remote.sha256Hex = CryptoSession::sha256Hex(std::string_view("from the controller"));
  remote.sourceRole = PeerRole::controller;
  sync->applyRemote(remote);
  // An empty block run synchronously on the queue returns only after the work queued before it, so
  // the remote content has been written by then.
  main.sync([] {});
  EXPECT_EQ(xclip.paste("UTF8_STRING"), blobOf("from the controller"));
  // xclip's request came after our ownership notice, so that notice has been handled by now.
  tick();
  std::lock_guard guard(lock);
  // Still the one picture: writing the remote text raised the change count, but the check did not
  // send that text back.
  EXPECT_EQ(sent.size(), 1u);
}

// The two sides of a session, each on its own desktop, joined through the messages' JSON text.
TEST(ClipboardSyncX11Test, CopyOnOneDesktopPastesOnTheOther) {
  DesktopEnvironment hostDesktop({.width = 640, .height = 480, .windowManager = false});
  DesktopEnvironment clientDesktop({.width = 640, .height = 480, .windowManager = false});
  Xclip hostXclip(hostDesktop.display()), clientXclip(clientDesktop.display());
  DispatchQueue hostMain("test.host.main"), clientMain("test.client.main");
  auto converter = std::make_shared<platform::AvCodecImageConverter>();
  auto hostBoard = std::make_shared<X11Pasteboard>(hostDesktop.display());
  auto clientBoard = std::make_shared<X11Pasteboard>(clientDesktop.display());
  auto host = ClipboardSync::create(PeerRole::controlled, hostBoard, converter, hostMain);
  auto client = ClipboardSync::create(PeerRole::controller, clientBoard, converter, clientMain);
  // Holds the receiver weakly. Each side stores a callback that leads to the other, so strong
  // references would form a cycle and the resets at the end would destroy neither.
  const auto relay = [](std::weak_ptr<ClipboardSync> to) {
    return [to](const ClipboardPayload& payload) {
      // Going through JSON text and back makes the test cover the encoding of the message as well
      // as the clipboard code.
      const auto message = ControlMessage::fromJson(ControlMessage::clipboard(payload).toJson());
      if (auto receiver = to.lock()) receiver->applyRemote(message.get<ControlKind::clipboard>());
    };
  };
  host->onLocalClipboardChange = relay(client);
  client->onLocalClipboardChange = relay(host);
  host->start();
  client->start();
  // Each side takes what its clipboard holds at start as already known: copy only once both have.
  hostMain.sync([] {});
  clientMain.sync([] {});

  // Tries again every 50 ms for up to 30 s. A missing target or older content simply counts as not
  // yet equal. Unlike the previous test, nothing here calls pollIfChanged, so the syncs have to
  // notice each copy on their own.
  const auto waitForPaste = [](const Xclip& xclip, const std::string& target, const Blob& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (xclip.paste(target) == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  clientXclip.copy("UTF8_STRING", blobOf("copied on the client"));
  EXPECT_TRUE(waitForPaste(hostXclip, "UTF8_STRING", blobOf("copied on the client")));
  // The clipboard of the host was last written by the sync; a copy made there afterwards has to
  // count as new and travel the other way.
  hostXclip.copy("text/rtf", blobOf("{\\rtf1 copied on the host}"));
  EXPECT_TRUE(waitForPaste(clientXclip, "text/rtf", blobOf("{\\rtf1 copied on the host}")));
  // Two MiB of binary data also has to survive the trip through the JSON text.
  const Blob picture = noise(2 * 1024 * 1024, 9);
  clientXclip.copy("image/png", picture);
  EXPECT_TRUE(waitForPaste(hostXclip, "image/png", picture));
  // Once a side is gone its weak reference is empty, so a late message to it is dropped.
  host.reset();
  client.reset();
  // Lets work already waiting on either queue finish before the queues, pasteboards and desktops
  // are destroyed.
  hostMain.sync([] {});
  clientMain.sync([] {});
}

}  // namespace
}  // namespace kelvarin
