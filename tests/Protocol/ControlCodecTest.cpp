/*
 * Checks how control messages are framed as a four-byte big-endian length followed by a body, and
 * how a receive buffer is cut back into frames. The tests build buffers from encoded frames, pass
 * them to drainRaw for bare bodies or drain for decoded messages, then look at both the result and
 * the bytes left behind. What stays in the buffer matters as much as what comes out, since a
 * partial frame has to be completed by later bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "KelvarinProtocol/ControlCodec.h"
#include "KelvarinProtocol/KelvarinError.h"

namespace kelvarin {
namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes frameOf(const ControlMessage& m) { return ControlCodec::encode(m); }

// Declares 0x00800001 = 8388609 bytes, one more than the limit of 8388608.
const Bytes kOverLimitHeader{0x00, 0x80, 0x00, 0x01};

// The KelvarinError thrown by `f`, which must throw one.
template <class F>
KelvarinError errorOf(F&& f) {
  // An exception of another type is not caught here and fails the test by itself.
  try {
    f();
  } catch (const KelvarinError& e) {
    return e;
  }
  // ADD_FAILURE is used because FAIL returns without a value, which a function with a result can't
  // do. The error returned next only satisfies the signature; the test has already failed.
  ADD_FAILURE() << "no KelvarinError thrown";
  return KelvarinError::notConnected();
}

TEST(ControlCodecTest, FramesBodiesWithBigEndianLength) {
  EXPECT_EQ(ControlCodec::framePayload({}), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(ControlCodec::framePayload(bytesOf("abc")), (Bytes{0, 0, 0, 3, 'a', 'b', 'c'}));

  const Bytes frame = ControlCodec::encode(ControlMessage::stopStream());
  const std::string json = R"({"type":"stopStream"})";
  // The JSON is 21 bytes long, so its length fits in the last header byte.
  EXPECT_EQ(frame, concat({Bytes{0, 0, 0, static_cast<std::uint8_t>(json.size())}, bytesOf(json)}));
}

TEST(ControlCodecTest, LimitIsInclusiveOnSending) {
  const Bytes atLimit(ControlCodec::maxPayloadBytes, 'x');
  const Bytes frame = ControlCodec::framePayload(atLimit);
  EXPECT_EQ(frame.size(), atLimit.size() + 4);
  // 0x00800000 is 8388608, the limit itself. The header's own four bytes don't count towards it.
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0x00, 0x80, 0x00, 0x00}));

  const Bytes overLimit(ControlCodec::maxPayloadBytes + 1, 'x');
  const KelvarinError e = errorOf([&] { ControlCodec::framePayload(overLimit); });
  EXPECT_EQ(e.errorCase(), KelvarinError::Case::messageTooLarge);
  EXPECT_EQ(e.byteCount(), 8'388'609);
  EXPECT_EQ(e.description(), "control message of 8388609 bytes exceeds the frame limit");
}

TEST(ControlCodecTest, SealStepSeesTheJsonAndItsOutputIsFramed) {
  std::string seen;
  const auto seal = [&](ByteView plain) {
    seen.assign(plain.begin(), plain.end());
    return Bytes{9, 9};
  };
  // The length is that of the sealed bytes, 2, and not that of the 21 bytes of JSON.
  EXPECT_EQ(ControlCodec::encode(ControlMessage::stopStream(), seal), (Bytes{0, 0, 0, 2, 9, 9}));
  EXPECT_EQ(seen, R"({"type":"stopStream"})");

  const auto failing = [](ByteView) -> Bytes { throw KelvarinError::cryptoFailure("seal failed"); };
  EXPECT_THROW(ControlCodec::encode(ControlMessage::stopStream(), failing), KelvarinError);
}

TEST(ControlCodecTest, DrainRawCutsCompleteFramesAndKeepsThePartialOne) {
  const Bytes a = ControlCodec::framePayload(bytesOf("first"));
  const Bytes b = ControlCodec::framePayload({});
  const Bytes c = ControlCodec::framePayload(bytesOf("third frame"));
  // Seven bytes are the whole header and 3 of the 11 body bytes, so the length is known but the
  // body is incomplete.
  const Bytes half(c.begin(), c.begin() + 7);

  Bytes buffer = concat({a, b, half});
  const auto bodies = ControlCodec::drainRaw(buffer);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bytesOf("first"));
  // A zero length yields an empty body and is not skipped, so bodies stay in step with frames.
  EXPECT_TRUE(bodies[1].empty());
  EXPECT_EQ(buffer, half);

  Bytes three{0, 0, 0};
  EXPECT_TRUE(ControlCodec::drainRaw(three).empty());
  EXPECT_EQ(three, (Bytes{0, 0, 0}));
}

TEST(ControlCodecTest, OverLimitHeaderFailsBeforeItsBodyArrives) {
  Bytes buffer = kOverLimitHeader;
  // The header alone is enough to throw; otherwise a receiver would go on collecting a body it
  // must refuse anyway.
  const KelvarinError e = errorOf([&] { ControlCodec::drainRaw(buffer); });
  EXPECT_EQ(e.errorCase(), KelvarinError::Case::malformedFrame);
  EXPECT_EQ(e.detail(), "declared length 8388609 exceeds limit");
  EXPECT_EQ(e.description(), "malformed control frame: declared length 8388609 exceeds limit");
  EXPECT_EQ(buffer, kOverLimitHeader);

  // A header of exactly the limit is only incomplete.
  Bytes atLimit{0x00, 0x80, 0x00, 0x00, 'x'};
  EXPECT_TRUE(ControlCodec::drainRaw(atLimit).empty());
  EXPECT_EQ(atLimit.size(), 5u);
}

TEST(ControlCodecTest, FailureDropsTheBatchAndLeavesTheBadHeaderInFront) {
  const Bytes a = frameOf(ControlMessage::stopStream());
  const Bytes b = frameOf(ControlMessage::requestWindowList());
  const Bytes tail = concat({kOverLimitHeader, Bytes{1, 2, 3}});
  Bytes buffer = concat({a, b, tail});

  // The frames a and b are removed from the buffer although the throw means their bodies are never
  // returned.
  EXPECT_THROW(ControlCodec::drainRaw(buffer), KelvarinError);
  EXPECT_EQ(buffer, tail);
  // The caller that tries again meets the same failure.
  const KelvarinError again = errorOf([&] { ControlCodec::drain(buffer); });
  EXPECT_EQ(again.detail(), "declared length 8388609 exceeds limit");
  EXPECT_EQ(buffer, tail);
}

TEST(ControlCodecTest, DrainReadsMessagesThroughTheOpenStep) {
  const ControlMessage ping = ControlMessage::ping({1, 2, std::nullopt});
  const ControlMessage pong = ControlMessage::pong({1, 2, 3});
  // A toy seal: every byte + 1.
  const auto seal = [](ByteView plain) {
    Bytes out(plain.begin(), plain.end());
    for (auto& byte : out) ++byte;
    return out;
  };
  const auto open = [](ByteView sealed) {
    Bytes out(sealed.begin(), sealed.end());
    for (auto& byte : out) --byte;
    return out;
  };
  // The seal covers the body only. The length stays readable, so frames are cut first and opened
  // afterwards.
  Bytes buffer = concat({ControlCodec::encode(ping, seal), ControlCodec::encode(pong, seal)});
  const auto messages = ControlCodec::drain(buffer, open);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], ping);
  EXPECT_EQ(messages[1], pong);
  EXPECT_TRUE(buffer.empty());
}

TEST(ControlCodecTest, BadBodyLosesTheWholeBatch) {
  const Bytes good = frameOf(ControlMessage::stopStream());
  const Bytes bad = ControlCodec::framePayload(bytesOf(R"({"type":"hello"})"));
  Bytes buffer = concat({good, bad, good});
  // Unlike a bad length, a bad body leaves nothing behind: the frame lengths were valid, so even
  // the good frame after it is consumed, and its message is lost too.
  EXPECT_THROW(ControlCodec::drain(buffer), DecodingError);
  EXPECT_TRUE(buffer.empty());

  Bytes empty = ControlCodec::framePayload({});
  // An empty body is a valid frame for drainRaw, but it is not JSON, so decoding fails.
  EXPECT_THROW(ControlCodec::drain(empty), DecodingError);
  EXPECT_THROW(ControlCodec::decodePayload({}), DecodingError);
}

TEST(ControlCodecTest, SplitAtEveryByteBoundaryCutsTheSameFrames) {
  // The 300 tunnel bytes become 400 base64 characters, so that frame's length needs two header
  // bytes and some splits fall between them.
  const std::vector<ControlMessage> sent{ControlMessage::stopStream(), ControlMessage::error("x"),
                                         ControlMessage::mediaTunnel(Bytes(300, 7))};
  Bytes stream;
  for (const auto& m : sent) {
    const Bytes f = frameOf(m);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Both ends are included: at split 0 the first drain sees an empty buffer, and at the full size
  // the second one does.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    Bytes buffer(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split));
    auto received = ControlCodec::drain(buffer);
    buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end());
    const auto rest = ControlCodec::drain(buffer);
    received.insert(received.end(), rest.begin(), rest.end());
    ASSERT_EQ(received, sent) << "split at " << split;
    ASSERT_TRUE(buffer.empty());
  }
}

}  // namespace
}  // namespace kelvarin
