/*
 * Checks the encryption that a controlled host and a controller client share, from the bare
 * primitives up to whole frames. The primitives are held to published vectors first, and the
 * session layer is then rebuilt by hand from those same primitives and compared byte for byte.
 * After both sides call establish with each other's public key and the same nonce and session ID,
 * control frames travel under a rising counter, while media packets take their nonce from their
 * own header. Refusals are compared by message text, which also pins the order in which the
 * session makes its checks. Tests that need two working peers use a fixture that builds a fresh
 * pair each time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "KelvarinCore/CryptoPrimitives.h"
#include "KelvarinCore/CryptoSession.h"
#include "KelvarinProtocol/BigEndian.h"
#include "KelvarinProtocol/KelvarinError.h"
#include "KelvarinProtocol/VideoPacketHeader.h"
#include "Core/TransportTestSupport.h"

namespace kelvarin {
namespace {

// Decodes two digits per byte. The bound i + 1 < size drops an odd last digit, so "0a1" gives the
// single byte 0x0a, and empty text gives no bytes. A pair that does not begin with a number makes
// std::stoi throw; for the namespace-scope constants below, that would end the program before a
// test runs.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

using test::bytesOf;

// Copies a fixed-size array into Bytes, because a std::array and a vector cannot be compared
// directly in EXPECT_EQ.
template <std::size_t N>
Bytes toBytes(const std::array<std::uint8_t, N>& array) {
  return Bytes(array.begin(), array.end());
}

// The text a cryptoFailure with `detail` reports, or "no error" / another exception's text.
std::string failureOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const KelvarinError& error) {
    // These are EXPECT checks, so a wrong case or description marks the test failed, yet the
    // detail is still returned and the caller's own comparison is reported too.
    EXPECT_EQ(error.errorCase(), KelvarinError::Case::cryptoFailure);
    EXPECT_EQ(error.description(), "cryptographic error: " + error.detail());
    return error.detail();
  } catch (const std::exception& error) {
    // The prefix keeps a foreign exception from matching an expected detail by chance, and puts
    // its text in the failure output.
    return std::string("other exception: ") + error.what();
  }
  return "no error";
}

// Builds an unsealed packet: a 28-byte header for version 2 or a 20-byte one for version 1, then
// payloadSize patterned bytes. The chunk count is chunkIndex + 1, so the chunk is the last of its
// frame, in line with the endOfFrame flag. Payload bytes run 3, 10, 17 and so on modulo 256, and
// the same arguments give the same packet, which lets tests compare whole packets.
Bytes mediaPacket(std::uint32_t frameID, std::uint16_t chunkIndex, std::uint32_t sequence, std::size_t payloadSize,
                  std::uint32_t sessionID = 0, std::uint8_t version = VideoPacketHeader::v2Version) {
  VideoPacketHeader header;
  header.headerVersion = version;
  header.flags = VideoPacketHeader::Flags(VideoPacketHeader::Flags::keyframe | VideoPacketHeader::Flags::endOfFrame);
  header.frameID = frameID;
  header.chunkIndex = chunkIndex;
  header.chunkCount = static_cast<std::uint16_t>(chunkIndex + 1);
  header.timestampMicros = 123456789;
  // The version-1 header has no place for a sequence or a session ID, so both stay zero whatever
  // the caller passes.
  header.packetSequence = version == VideoPacketHeader::v1Version ? 0 : sequence;
  header.sessionID = version == VideoPacketHeader::v1Version ? 0 : sessionID;
  Bytes packet = header.encoded();
  for (std::size_t i = 0; i < payloadSize; ++i) packet.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  return packet;
}

// RFC 7748 section 6.1.
const Bytes alicePrivate = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const Bytes alicePublic = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const Bytes bobPrivate = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const Bytes bobPublic = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
// Serves twice: as the expected result of both key agreements, and as the HKDF input when the
// session's key schedule is rebuilt by hand.
const Bytes sharedSecret = hex("4a5a2c0d4eaf78d3bb62920725a17ba97daac1fa1ee86fda5540968d09d91c47");

// MARK: Published vectors

TEST(CryptoPrimitivesTest, X25519MatchesRfc7748) {
  const auto alice = crypto::X25519KeyPair::fromRawPrivateKey(alicePrivate);
  const auto bob = crypto::X25519KeyPair::fromRawPrivateKey(bobPrivate);
  EXPECT_EQ(alice.publicKey(), alicePublic);
  EXPECT_EQ(bob.publicKey(), bobPublic);
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret; without that symmetry the two peers could not derive common keys.
  EXPECT_EQ(toBytes(alice.agree(bobPublic)), sharedSecret);
  EXPECT_EQ(toBytes(bob.agree(alicePublic)), sharedSecret);
  // A small-order peer point gives an all-zero secret, which must be refused.
  EXPECT_THROW(alice.agree(Bytes(32, 0)), crypto::PrimitiveError);
}

TEST(CryptoPrimitivesTest, HkdfSha256MatchesRfc5869Case1) {
  // The size of the output buffer decides how much is derived. 42 bytes need two SHA-256 blocks,
  // 32 + 10, so the vector also covers chaining into a second block and cutting it short.
  Bytes okm(42);
  crypto::hkdfSha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), hex("000102030405060708090a0b0c"),
                     hex("f0f1f2f3f4f5f6f7f8f9"), okm);
  EXPECT_EQ(okm, hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

TEST(CryptoPrimitivesTest, AesGcmMatchesNistVectorAndRefusesChanges) {
  // GCM test case 16 (AES-256, 96-bit IV, 60-byte plaintext, 20-byte AAD).
  crypto::SymmetricKey key{};
  const Bytes keyBytes = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  std::copy(keyBytes.begin(), keyBytes.end(), key.begin());
  crypto::GcmNonce nonce{};
  const Bytes nonceBytes = hex("cafebabefacedbaddecaf888");
  std::copy(nonceBytes.begin(), nonceBytes.end(), nonce.begin());
  // 60 bytes are three full AES blocks and 12 bytes over, so the partial last block is covered as
  // well.
  const Bytes plaintext = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  const Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const Bytes expectedCiphertext = hex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
      "0abcc9f662");
  const Bytes expectedTag = hex("76fc6ece0f4e1768cddf8853bb2d551b");

  crypto::AesGcmContext sealer(key, crypto::AesGcmContext::Mode::seal);
  crypto::AesGcmContext opener(key, crypto::AesGcmContext::Mode::open);
  for (int round = 0; round < 2; ++round) {  // the prepared contexts are reusable
    Bytes ciphertext(plaintext.size());
    Bytes tag(16);
    // The ciphertext is as long as the plaintext and the 16-byte tag goes to a separate buffer;
    // the session layer later places the two back to back.
    sealer.seal(nonce, aad, plaintext, ciphertext.data(), tag.data());
    EXPECT_EQ(ciphertext, expectedCiphertext);
    EXPECT_EQ(tag, expectedTag);

    Bytes opened(ciphertext.size());
    opener.open(nonce, aad, ciphertext, tag, opened.data());
    EXPECT_EQ(opened, plaintext);

    // One changed bit in the tag, and then one in the additional data, must each be refused. As
    // this happens in round 0 too, the good open in round 1 shows that a refused open leaves the
    // context usable.
    Bytes badTag = tag;
    badTag[15] ^= 1;
    EXPECT_THROW(opener.open(nonce, aad, ciphertext, badTag, opened.data()), crypto::PrimitiveError);
    Bytes badAad = aad;
    badAad[0] ^= 0x80;
    EXPECT_THROW(opener.open(nonce, badAad, ciphertext, tag, opened.data()), crypto::PrimitiveError);
  }
}

TEST(CryptoSessionTest, Sha256HexAndConstantTimeEqual) {
  EXPECT_EQ(CryptoSession::sha256Hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The text and the byte overload must agree on the same input.
  EXPECT_EQ(CryptoSession::sha256Hex(bytesOf("abc")), CryptoSession::sha256Hex(std::string_view("abc")));
  EXPECT_EQ(CryptoSession::sha256Hex(Bytes{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  struct Case { std::string_view a, b; bool equal; };
  // The pairs cover a difference in the last character only, a shorter text that is a prefix of
  // the longer one, empty against non-empty, and a character outside ASCII. Unequal lengths must
  // give false and not an error.
  for (const Case& c : {Case{"", "", true}, Case{"123456", "123456", true}, Case{"123456", "123457", false},
                        Case{"12345", "123456", false}, Case{"", "a", false}, Case{"é", "é", true}}) {
    EXPECT_EQ(CryptoSession::constantTimeEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

// MARK: Key schedule, pinned to the bytes every peer must produce

TEST(CryptoSessionTest, KeyScheduleAndLayoutsAreExactToTheByte) {
  const Bytes nonce = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // Read as a signed 32-bit number this would print as -294967295 and lead to other keys than
  // "4000000001" does.
  const std::uint32_t sessionID = 4000000001u;  // above INT32_MAX: written as unsigned decimal
  // The fixed private keys make the agreed secret equal to sharedSecret, so the expected keys can
  // be computed here without asking the session for them.
  CryptoSession host(PeerRole::controlled, alicePrivate);
  CryptoSession client(PeerRole::controller, bobPrivate);
  ASSERT_EQ(host.publicKeyData(), alicePublic);
  host.establish(client.publicKeyData(), nonce, sessionID);
  client.establish(host.publicKeyData(), nonce, sessionID);
  EXPECT_EQ(host.sessionID(), sessionID);

  // Derives one traffic key: the agreed secret is the input, the handshake nonce the salt, and the
  // label followed by the decimal session ID the info. The label alone separates the four keys,
  // two directions times control and media.
  auto keyFor = [&](std::string_view label) {
    crypto::SymmetricKey key{};
    crypto::hkdfSha256(sharedSecret, nonce, bytesOf(std::string(label) + "4000000001"), key);
    return key;
  };
  // Seals with the bare primitive and returns the ciphertext with its 16-byte tag appended, the
  // layout the session uses after its counter or header. It shares no state with the sessions
  // under test.
  auto sealWith = [](const crypto::SymmetricKey& key, const Bytes& nonceBytes, const Bytes& aad, ByteView plain) {
    crypto::GcmNonce gcmNonce{};
    std::copy(nonceBytes.begin(), nonceBytes.end(), gcmNonce.begin());
    Bytes out(plain.size() + 16);
    crypto::AesGcmContext(key, crypto::AesGcmContext::Mode::seal)
        .seal(gcmNonce, aad, plain, out.data(), out.data() + plain.size());
    return out;
  };

  // Control, host to client: counter ‖ AES-GCM(nonce 01 43 0000 ‖ counter, aad 01 ‖ counter).
  const Bytes body = bytesOf("{\"type\":\"ping\"}");
  // The counter is sent as eight big-endian bytes and begins at 1. The comparison therefore holds
  // only while this is the first control frame the host seals.
  Bytes expected = hex("0000000000000001");
  const Bytes hostControl =
      sealWith(keyFor("kelvarin-v2-h2c-control-"), hex("014300000000000000000001"), hex("010000000000000001"), body);
  expected.insert(expected.end(), hostControl.begin(), hostControl.end());
  EXPECT_EQ(host.encryptControl(body), expected);

  // Control, client to host, direction 2.
  expected = hex("0000000000000001");
  // The client's counter is its own and also begins at 1, although the host has already sealed a
  // frame. The direction byte 02 takes the place of 01 in both the nonce and the additional data.
  const Bytes clientControl =
      sealWith(keyFor("kelvarin-v2-c2h-control-"), hex("024300000000000000000001"), hex("020000000000000001"), body);
  expected.insert(expected.end(), clientControl.begin(), clientControl.end());
  EXPECT_EQ(client.encryptControl(body), expected);

  // Media, host to client: the zero session ID is filled, the flag set, the 28 header bytes
  // authenticated; nonce 11 4D ‖ chunkIndex ‖ packetSequence ‖ frameID.
  const Bytes packet = mediaPacket(0x0A0B0C0D, 0x0102, 0x11223344, 50);
  // The additional data must be the header as it goes out, so the flag and the session ID are set
  // before sealing. Authenticating the header as it was passed in would give another tag.
  Bytes header(packet.begin(), packet.begin() + 28);
  header[3] |= VideoPacketHeader::Flags::encrypted;
  BigEndian::write32(header.data() + 24, sessionID);
  expected = header;
  // Traced for this packet: 11 4d, chunk index 0102, sequence 11223344, frame ID 0a0b0c0d, which
  // makes the 12 bytes GCM takes here.
  const Bytes mediaSealed = sealWith(keyFor("kelvarin-v2-h2c-media-"), hex("114d0102112233440a0b0c0d"), header,
                                     ByteView(packet).subspan(28));
  expected.insert(expected.end(), mediaSealed.begin(), mediaSealed.end());
  EXPECT_EQ(host.encryptMedia(packet), expected);

  // Media, client to host, with a version-1 header (20 bytes, sequence 0 in the nonce) sealed by
  // hand: the host opens it and returns the 20-byte header with the flag cleared.
  const Bytes v1Packet = mediaPacket(7, 3, 0, 30, 0, VideoPacketHeader::v1Version);
  // encryptMedia accepts version-2 headers only, so a sealed version-1 packet has to be put
  // together here. Its whole 20-byte header is the additional data.
  Bytes v1Header(v1Packet.begin(), v1Packet.begin() + 20);
  v1Header[3] |= VideoPacketHeader::Flags::encrypted;
  Bytes v1Sealed = v1Header;
  const Bytes v1Box = sealWith(keyFor("kelvarin-v2-c2h-media-"), hex("124d00030000000000000007"), v1Header,
                               ByteView(v1Packet).subspan(20));
  v1Sealed.insert(v1Sealed.end(), v1Box.begin(), v1Box.end());
  EXPECT_EQ(host.decryptMedia(v1Sealed), v1Packet);
}

// MARK: Establish

class CryptoSessionPairTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so a test begins with keys in place and with no frame
  // sealed or opened yet.
  void SetUp() override { establishBoth(nonce, sessionID); }

  // Gives both sides the same nonce and session ID. The public keys exist from construction on, so
  // either side may establish first. A test that calls this again after sealing has to change the
  // nonce or the session ID, since a repeat with the same inputs is refused.
  void establishBoth(const Bytes& withNonce, std::uint32_t withSessionID) {
    host.establish(client.publicKeyData(), withNonce, withSessionID);
    client.establish(host.publicKeyData(), withNonce, withSessionID);
  }

  Bytes nonce = CryptoSession::randomNonce(CryptoSession::challengeNonceByteCount);
  std::uint32_t sessionID = 0x5E551011;
  // No private key is given, so each session makes a random pair of its own and the keys differ
  // from test to test.
  CryptoSession host{PeerRole::controlled};
  CryptoSession client{PeerRole::controller};
};

TEST(CryptoSessionTest, NewSessionIsNotEstablishedAndRefusesKeyedOperationsInOrder) {
  CryptoSession session(PeerRole::controlled);
  EXPECT_EQ(session.publicKeyData().size(), 32u);
  EXPECT_NE(session.publicKeyData(), CryptoSession(PeerRole::controlled).publicKeyData());
  EXPECT_FALSE(session.isEstablished());
  EXPECT_EQ(session.sessionID(), 0u);

  // Byte 3 holds the flags. Setting the encrypted bit sends the packet down the opening path,
  // though nothing has been sealed.
  Bytes flagged = mediaPacket(1, 0, 1, 0);
  flagged[3] |= VideoPacketHeader::Flags::encrypted;
  // 44 bytes are the 28-byte header and a 16-byte tag around an empty payload, the least a sealed
  // version-2 packet can have. The variant of 43 bytes is one short of that.
  Bytes flagged44 = flagged;
  flagged44.resize(44);
  const Bytes flagged43(flagged44.begin(), flagged44.end() - 1);

  struct Case { const char* name; std::function<void()> operation; std::string text; };
  // The expected texts fix the order of the checks: length and header come first, the key last. A
  // control frame of 23 bytes is too short, while 24, the 8-byte counter and the 16-byte tag, gets
  // as far as the missing key. In the same way sealing media looks at the header version before it
  // looks for a key.
  const std::vector<Case> cases = {
      {"seal control", [&] { session.encryptControl(bytesOf("{}")); }, "control encryption key not established"},
      {"open 10 bytes", [&] { session.decryptControl(Bytes(10)); }, "encrypted control frame too short"},
      {"open 23 bytes", [&] { session.decryptControl(Bytes(23)); }, "encrypted control frame too short"},
      {"open 24 bytes", [&] { session.decryptControl(Bytes(24)); }, "control decryption key not established"},
      {"seal v2 media", [&] { session.encryptMedia(mediaPacket(1, 0, 1, 10)); }, "media encryption key not established"},
      {"seal v1 media", [&] { session.encryptMedia(mediaPacket(1, 0, 0, 10, 0, 1)); },
       "media encryption requires v2 packet header"},
      {"seal 10 random bytes", [&] { session.encryptMedia(CryptoSession::randomNonce(10)); },
       "media encryption requires v2 packet header"},
      {"open garbage media", [&] { session.decryptMedia(bytesOf("not a media packet at all")); }, "invalid media header"},
      {"open 43-byte sealed media", [&] { session.decryptMedia(flagged43); }, "encrypted media packet too short"},
      {"open 44-byte sealed media", [&] { session.decryptMedia(flagged44); }, "media decryption key not established"},
  };
  for (const Case& c : cases) EXPECT_EQ(failureOf(c.operation), c.text) << c.name;

  // Unencrypted media passes through byte for byte even without keys.
  const Bytes plain = mediaPacket(9, 1, 2, 100);
  EXPECT_EQ(session.decryptMedia(plain), plain);
  EXPECT_FALSE(session.isEstablished());
}

TEST(CryptoSessionTest, EstablishRefusesBadPeerKeysAndChangesNothing) {
  CryptoSession host(PeerRole::controlled);
  const Bytes nonce = CryptoSession::randomNonce(32);
  struct Case { Bytes peerKey; std::string text; };
  const std::vector<Case> cases = {
      {Bytes(31, 9), "invalid peer public key: expected 32 bytes, got 31"},
      {Bytes(33, 9), "invalid peer public key: expected 32 bytes, got 33"},
      {Bytes{}, "invalid peer public key: expected 32 bytes, got 0"},
      {Bytes(32, 0), "X25519 key agreement failed: failed during derivation"},  // small-order point
  };
  // One host goes through every case, so a refused key that left anything behind would show up in
  // the checks that follow it. The last key has the right length and fails only in the agreement
  // itself.
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { host.establish(c.peerKey, nonce, 7); }), c.text);
    EXPECT_FALSE(host.isEstablished());
    EXPECT_EQ(host.sessionID(), 0u);
  }
}

TEST_F(CryptoSessionPairTest, BothSidesDeriveMatchingKeysForEachDirectionAndChannel) {
  EXPECT_TRUE(host.isEstablished());
  EXPECT_TRUE(client.isEstablished());
  EXPECT_EQ(client.sessionID(), sessionID);

  const Bytes hello = bytesOf("{\"type\":\"hello\"}");
  EXPECT_EQ(client.decryptControl(host.encryptControl(hello)), hello);
  EXPECT_EQ(host.decryptControl(client.encryptControl(hello)), hello);

  // The sizes add up to a packet of 1162 bytes, header included.
  const Bytes video = mediaPacket(100, 2, 555, 1162 - 28);
  const Bytes sealedVideo = host.encryptMedia(video);
  Bytes expectedVideo = video;
  BigEndian::write32(expectedVideo.data() + 24, sessionID);  // filled in by the sealer, kept by the opener
  EXPECT_EQ(client.decryptMedia(sealedVideo), expectedVideo);

  // A session ID that is already set, here 0xABCD, is kept, so the opened packet equals the input
  // without the patching the video packet above needed.
  const Bytes mic = mediaPacket(5, 0, 9, 200, 0xABCD);
  EXPECT_EQ(host.decryptMedia(client.encryptMedia(mic)), mic);
}

TEST_F(CryptoSessionPairTest, DifferentNonceOrSessionIDGivesDifferentKeys) {
  struct Case { const char* name; bool newNonce; std::uint32_t clientSessionID; };
  // Each case changes a single input on one side, so the failure can be put down to that input
  // alone. Key agreement itself succeeds in both.
  for (const Case& c : {Case{"other nonce", true, sessionID}, Case{"other session ID", false, sessionID + 1}}) {
    CryptoSession other(PeerRole::controller);
    CryptoSession otherHost(PeerRole::controlled);
    const Bytes otherNonce = c.newNonce ? CryptoSession::randomNonce(32) : nonce;
    otherHost.establish(other.publicKeyData(), nonce, sessionID);
    other.establish(otherHost.publicKeyData(), otherNonce, c.clientSessionID);
    // rfind with position 0 returns 0 only when the text starts with the prefix; what follows the
    // prefix is left open here.
    EXPECT_EQ(failureOf([&] { other.decryptControl(otherHost.encryptControl(bytesOf("x"))); })
                  .rfind("control AES-GCM authentication failed: ", 0),
              0u)
        << c.name;
    EXPECT_EQ(failureOf([&] { otherHost.decryptMedia(other.encryptMedia(mediaPacket(1, 0, 1, 10))); })
                  .rfind("media AES-GCM authentication failed: ", 0),
              0u)
        << c.name;
  }
}

TEST_F(CryptoSessionPairTest, FailedEstablishKeepsWorkingKeysAndCounters) {
  EXPECT_EQ(client.decryptControl(host.encryptControl(bytesOf("a"))), bytesOf("a"));
  // The first call fails on the key length, the second in the agreement. Both carry session ID 99,
  // which must not replace the current one.
  EXPECT_NE(failureOf([&] { host.establish(Bytes(31, 1), nonce, 99); }), "no error");
  EXPECT_NE(failureOf([&] { host.establish(Bytes(32, 0), nonce, 99); }), "no error");
  EXPECT_TRUE(host.isEstablished());
  EXPECT_EQ(host.sessionID(), sessionID);
  const Bytes frame = host.encryptControl(bytesOf("b"));
  // Frame "a" took counter 1, so this one must carry 2. Going back to 1 under unchanged keys would
  // use the same GCM nonce twice.
  EXPECT_EQ(BigEndian::read64(frame.data()), 2u);
  EXPECT_EQ(client.decryptControl(frame), bytesOf("b"));
}

// MARK: Control frames

TEST_F(CryptoSessionPairTest, CountersStartAtOneAndResetOnANewEstablish) {
  for (std::uint64_t expected = 1; expected <= 3; ++expected) {
    const Bytes frame = host.encryptControl(bytesOf("frame"));
    EXPECT_EQ(BigEndian::read64(frame.data()), expected);
    EXPECT_EQ(client.decryptControl(frame), bytesOf("frame"));
  }
  // The new session ID leads to new keys, so both counters may start over. The client had last
  // accepted 3, and taking a frame with counter 1 below shows that its receiving side was reset as
  // well.
  establishBoth(nonce, sessionID + 1);
  EXPECT_EQ(host.sessionID(), sessionID + 1);
  const Bytes frame = host.encryptControl(bytesOf("again"));
  EXPECT_EQ(BigEndian::read64(frame.data()), 1u);
  EXPECT_EQ(client.decryptControl(frame), bytesOf("again"));
}

TEST_F(CryptoSessionPairTest, ReestablishingWithTheSameInputsIsRefusedToAvoidNonceReuse) {
  const Bytes first = host.encryptControl(bytesOf("one"));
  EXPECT_EQ(failureOf([&] { host.establish(client.publicKeyData(), nonce, sessionID); }),
            "session keys already used: establish needs a new nonce, peer key or session ID");
  // The refused call must leave the keys and the counter as they were: the next frame gets 2, and
  // the frames sealed before and after the refusal both open on the client.
  const Bytes second = host.encryptControl(bytesOf("two"));
  EXPECT_EQ(BigEndian::read64(second.data()), 2u);
  EXPECT_EQ(client.decryptControl(first), bytesOf("one"));
  EXPECT_EQ(client.decryptControl(second), bytesOf("two"));
}

TEST_F(CryptoSessionPairTest, EmptyBodySealsTo24BytesAndOpensEmpty) {
  const Bytes frame = host.encryptControl(Bytes{});
  // 8 bytes of counter, no ciphertext and 16 bytes of tag.
  EXPECT_EQ(frame.size(), 24u);
  EXPECT_TRUE(client.decryptControl(frame).empty());
}

TEST_F(CryptoSessionPairTest, ReplayAndOutOfOrderCountersAreRefusedBeforeDecryption) {
  std::vector<Bytes> frames;
  // All seven are sealed before one is opened, so frames[n] carries counter n + 1 and they can be
  // delivered in a chosen order.
  for (int i = 1; i <= 7; ++i) frames.push_back(host.encryptControl(bytesOf("frame " + std::to_string(i))));

  EXPECT_EQ(client.decryptControl(frames[0]), bytesOf("frame 1"));
  EXPECT_EQ(failureOf([&] { client.decryptControl(frames[0]); }), "replayed or out-of-order control frame counter 1");
  EXPECT_EQ(client.decryptControl(frames[2]), bytesOf("frame 3"));  // skipping is allowed
  EXPECT_EQ(client.decryptControl(frames[6]), bytesOf("frame 7"));
  // Frame 5 was never opened, yet it is refused because 7 has been accepted. The receiver keeps
  // only the highest counter and no window of missed ones, so a skipped frame is lost for good.
  EXPECT_EQ(failureOf([&] { client.decryptControl(frames[4]); }), "replayed or out-of-order control frame counter 5");

  // The counter test comes before the tag: a forged frame with an old counter reports the replay.
  Bytes forged = frames[3];
  forged.back() ^= 1;
  EXPECT_EQ(failureOf([&] { client.decryptControl(forged); }), "replayed or out-of-order control frame counter 4");
  // A 24-byte frame with keys goes on to the counter test (counter 0 is never above the last).
  EXPECT_EQ(failureOf([&] { client.decryptControl(Bytes(24)); }), "replayed or out-of-order control frame counter 0");
}

TEST_F(CryptoSessionPairTest, TamperedFrameFailsAndLeavesTheCounterForTheGenuineOne) {
  // With fromEnd set, the offset counts back from the end. The body has 13 bytes, so a frame has 8
  // + 13 + 16 = 37, and 16 from the end is index 21, the first tag byte.
  struct Case { const char* name; std::size_t offsetFromStart; bool fromEnd; };
  for (const Case& c : {Case{"first ciphertext byte", 8, false}, Case{"last tag byte", 1, true},
                        Case{"first tag byte", 16, true}}) {
    const Bytes frame = host.encryptControl(bytesOf("payload bytes"));
    Bytes tampered = frame;
    tampered[c.fromEnd ? tampered.size() - c.offsetFromStart : c.offsetFromStart] ^= 0x04;
    EXPECT_EQ(failureOf([&] { client.decryptControl(tampered); }),
              "control AES-GCM authentication failed: authentication tag mismatch")
        << c.name;
    // The genuine frame carries the same counter as the tampered one. It opens only because a
    // counter is recorded after the tag has been verified, not before.
    EXPECT_EQ(client.decryptControl(frame), bytesOf("payload bytes")) << c.name;
    EXPECT_EQ(client.decryptControl(host.encryptControl(bytesOf("next"))), bytesOf("next")) << c.name;
  }
  // A counter raised by tampering no longer matches the nonce the frame was sealed with.
  Bytes raised = host.encryptControl(bytesOf("x"));
  // Flips the top bit of the big-endian counter, turning 7 into 2^63 + 7. That is above the last
  // accepted value, so the replay test lets it by and the tag has to stop it.
  raised[0] ^= 0x80;
  EXPECT_EQ(failureOf([&] { client.decryptControl(raised); }).rfind("control AES-GCM authentication failed: ", 0), 0u);
  raised[0] ^= 0x80;
  // Had the raised counter been recorded, this frame and those after it would be refused as
  // replays.
  EXPECT_EQ(client.decryptControl(raised), bytesOf("x"));
}

TEST_F(CryptoSessionPairTest, ASideCannotOpenWhatItSealed) {
  // Counter 1 is above what the host has accepted so far, so the replay test passes and the
  // failure comes from the key: sealing and opening use different keys, one for each direction. A
  // frame sent back to its sender is thus refused.
  EXPECT_EQ(failureOf([&] { host.decryptControl(host.encryptControl(bytesOf("mine"))); })
                .rfind("control AES-GCM authentication failed: ", 0),
            0u);
  EXPECT_EQ(failureOf([&] { host.decryptMedia(host.encryptMedia(mediaPacket(1, 0, 1, 64))); })
                .rfind("media AES-GCM authentication failed: ", 0),
            0u);
  EXPECT_EQ(failureOf([&] { client.decryptMedia(client.encryptMedia(mediaPacket(1, 0, 1, 64))); })
                .rfind("media AES-GCM authentication failed: ", 0),
            0u);
}

TEST_F(CryptoSessionPairTest, CallerSuppliedBuffersAreExactAndTooSmallOnesConsumeNothing) {
  const Bytes body = bytesOf("{\"type\":\"keyframeRequest\"}");
  // A sealed frame needs the body and 24 bytes more; this buffer is one byte short.
  Bytes small(body.size() + 23);
  EXPECT_THROW(host.encryptControl(body, small), std::length_error);

  Bytes sealed(body.size() + 24);
  ASSERT_EQ(host.encryptControl(body, sealed), sealed.size());
  EXPECT_EQ(BigEndian::read64(sealed.data()), 1u);  // the refused call took no counter
  Bytes opened(body.size());
  // The output is one byte too small. The call must throw without recording the counter, otherwise
  // the same frame would be refused as a replay on the next line.
  EXPECT_THROW(client.decryptControl(sealed, std::span<std::uint8_t>(opened).first(body.size() - 1)), std::length_error);
  ASSERT_EQ(client.decryptControl(sealed, opened), body.size());
  EXPECT_EQ(opened, body);

  const Bytes packet = mediaPacket(3, 4, 5, 1134);
  Bytes media(packet.size() + 16);
  EXPECT_THROW(host.encryptMedia(packet, std::span<std::uint8_t>(media).first(packet.size() + 15)), std::length_error);
  ASSERT_EQ(host.encryptMedia(packet, media), media.size());
  // The media nonce comes from the header fields and not from a counter, so sealing the same
  // packet twice gives the same bytes. Two different payloads must therefore never share frame ID,
  // chunk index and sequence under one key.
  EXPECT_EQ(media, host.encryptMedia(packet));  // deterministic for the same header and payload
  // The output may be larger than needed. The return value tells how many bytes count, and the 16
  // left over are cut off before comparing.
  Bytes plain(media.size());
  ASSERT_EQ(client.decryptMedia(media, plain), packet.size());
  plain.resize(packet.size());
  Bytes expected = packet;
  BigEndian::write32(expected.data() + 24, sessionID);
  EXPECT_EQ(plain, expected);
}

TEST_F(CryptoSessionPairTest, ConcurrentSealersGetDistinctCountersAndIntactPackets) {
  constexpr int threadCount = 4;
  constexpr int framesPerThread = 300;
  // Each thread appends only to the inner vector at its own index, and the outer vectors get their
  // full size here, so the threads need no lock for their results.
  std::vector<std::vector<Bytes>> controlFrames(threadCount);
  std::vector<std::vector<Bytes>> mediaPackets(threadCount);
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < framesPerThread; ++i) {
        controlFrames[t].push_back(host.encryptControl(bytesOf("frame")));
        // Gives every packet its own number, for example 2 * 300 + 5 = 605 for thread 2, round 5.
        // As it serves as frame ID and sequence, no two packets share a nonce.
        const auto sequence = static_cast<std::uint32_t>(t * framesPerThread + i);
        mediaPackets[t].push_back(host.encryptMedia(mediaPacket(sequence, 0, sequence, 300)));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::uint64_t> counters;
  for (const auto& frames : controlFrames) {
    for (const Bytes& frame : frames) counters.insert(BigEndian::read64(frame.data()));
  }
  // 1,200 distinct values with 1 as the lowest and 1,200 as the highest can only be 1 to 1,200
  // without a gap: no counter was given out twice and none was skipped.
  EXPECT_EQ(counters.size(), static_cast<std::size_t>(threadCount * framesPerThread));
  EXPECT_EQ(*counters.begin(), 1u);
  EXPECT_EQ(*counters.rbegin(), static_cast<std::uint64_t>(threadCount * framesPerThread));

  // Open on as many threads; every packet must authenticate.
  std::atomic<int> opened{0};
  // The old threads have been joined, so dropping them is allowed; destroying a thread that is
  // still joinable would end the program.
  threads.clear();
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      for (const Bytes& packet : mediaPackets[t]) {
        if (client.decryptMedia(packet).size() == packet.size() - 16) ++opened;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(opened.load(), threadCount * framesPerThread);
}

TEST_F(CryptoSessionPairTest, OneFrameOpenedOnSeveralThreadsAtOnceIsAcceptedOnce) {
  constexpr int threadCount = 4;
  constexpr int rounds = 200;
  int acceptedMoreThanOnce = 0;
  for (int round = 0; round < rounds; ++round) {
    const Bytes frame = host.encryptControl(bytesOf("only once"));
    std::atomic<int> ready{0};
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([&] {
        // Each thread reports in and then waits for the others, so the four calls to
        // decryptControl start as close together as possible. Without this, the first thread could
        // be done before the last one exists.
        ++ready;
        while (ready.load() < threadCount) std::this_thread::yield();
        try {
          client.decryptControl(frame);
          // Reached only if the frame was accepted. The threads that lose get a KelvarinError,
          // which must be caught here because an exception leaving a thread function ends the
          // program.
          ++accepted;
        } catch (const KelvarinError&) {
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_GE(accepted.load(), 1);
    // Counted over the rounds and checked once at the end, so that a failure tells how many of the
    // 200 rounds were affected.
    if (accepted.load() > 1) ++acceptedMoreThanOnce;
  }
  EXPECT_EQ(acceptedMoreThanOnce, 0);
}

// MARK: Media packets

TEST_F(CryptoSessionPairTest, EncryptMediaFillsOnlyAZeroSessionIDAndSetsTheFlag) {
  struct Case { std::uint32_t given; std::uint32_t expected; };
  for (const Case& c : {Case{0, sessionID}, Case{0x01020304, 0x01020304}}) {
    const Bytes packet = mediaPacket(42, 1, 77, 500, c.given);
    const Bytes sealed = host.encryptMedia(packet);
    EXPECT_EQ(sealed.size(), packet.size() + 16);
    // The header stays readable in a sealed packet, since only the payload is encrypted, so it can
    // be decoded without a key.
    const auto header = VideoPacketHeader::decode(sealed);
    ASSERT_TRUE(header);
    EXPECT_TRUE(header->isEncrypted());
    EXPECT_TRUE(header->isKeyframe() && header->isEndOfFrame());
    EXPECT_EQ(header->sessionID, c.expected);
    EXPECT_EQ(header->frameID, 42u);
    EXPECT_EQ(header->packetSequence, 77u);

    const Bytes opened = client.decryptMedia(sealed);
    const auto openedHeader = VideoPacketHeader::decode(opened);
    ASSERT_TRUE(openedHeader);
    EXPECT_FALSE(openedHeader->isEncrypted());
    EXPECT_EQ(openedHeader->sessionID, c.expected);
    // Compares from byte 28 on, because in the first case the header differs from the input by the
    // session ID that was filled in.
    EXPECT_TRUE(std::equal(opened.begin() + 28, opened.end(), packet.begin() + 28, packet.end()));
  }
}

TEST_F(CryptoSessionPairTest, ChangingAnyHeaderByteOfASealedPacketFails) {
  const Bytes sealed = host.encryptMedia(mediaPacket(1000, 3, 4000, 256));
  for (std::size_t i = 0; i < 28; ++i) {
    Bytes tampered = sealed;
    // For byte 3, the flags, this bit must not be the encrypted one: a packet with that flag
    // cleared would be passed through as plain media and never reach the tag.
    tampered[i] ^= 0x01;
    const std::string text = failureOf([&] { client.decryptMedia(tampered); });
    // Magic and version bytes make the header undecodable; every other byte breaks the tag.
    const std::string expected = i < 3 ? "invalid media header" : "media AES-GCM authentication failed: authentication tag mismatch";
    EXPECT_EQ(text, expected) << "header byte " << i;
  }
  // The untouched packet still opens after 28 refused variants, so they left nothing behind that
  // blocks it.
  EXPECT_NO_THROW(client.decryptMedia(sealed));
}

TEST_F(CryptoSessionPairTest, SmallestSealedMediaPacketIs44Bytes) {
  const Bytes headerOnly = mediaPacket(8, 0, 8, 0);
  const Bytes sealed = host.encryptMedia(headerOnly);
  ASSERT_EQ(sealed.size(), 44u);
  const Bytes opened = client.decryptMedia(sealed);
  ASSERT_EQ(opened.size(), 28u);
  EXPECT_FALSE(VideoPacketHeader::decode(opened)->isEncrypted());
  // The keys are in place this time, so the length test stands on its own and does not depend on a
  // missing key.
  EXPECT_EQ(failureOf([&] { client.decryptMedia(ByteView(sealed).first(43)); }), "encrypted media packet too short");
}

// MARK: Handshake helpers

TEST(CryptoSessionTest, AccessCodeProofVerifiesOnlyForTheExactInputs) {
  const std::string code = "042917";
  const Bytes nonce = CryptoSession::randomNonce(32);
  const Bytes clientKey = CryptoSession(PeerRole::controller).publicKeyData();
  const Bytes hostKey = CryptoSession(PeerRole::controlled).publicKeyData();
  const Bytes proof = CryptoSession::computeAccessCodeProof(code, nonce, clientKey, hostKey);
  ASSERT_EQ(proof.size(), 32u);
  EXPECT_TRUE(CryptoSession::verifyAccessCodeProof(proof, code, nonce, clientKey, hostKey));

  // Takes the bytes by value, so the original stays intact for the other rows.
  auto flipped = [](Bytes bytes, std::size_t index) {
    bytes[index] ^= 0x01;
    return bytes;
  };
  // Each row departs from the valid set in one respect. Swapping the two public keys must fail as
  // well, which shows that their order is part of the proof, and a proof of the wrong length must
  // give false and not an error.
  struct Case { const char* name; Bytes proof; std::string code; Bytes nonce, clientKey, hostKey; };
  const std::vector<Case> cases = {
      {"code digit", proof, "042918", nonce, clientKey, hostKey},
      {"code shorter", proof, "04291", nonce, clientKey, hostKey},
      {"nonce first byte", proof, code, flipped(nonce, 0), clientKey, hostKey},
      {"nonce last byte", proof, code, flipped(nonce, 31), clientKey, hostKey},
      {"client key byte", proof, code, nonce, flipped(clientKey, 17), hostKey},
      {"host key byte", proof, code, nonce, clientKey, flipped(hostKey, 31)},
      {"keys swapped", proof, code, nonce, hostKey, clientKey},
      {"proof byte", flipped(proof, 5), code, nonce, clientKey, hostKey},
      {"proof shortened", Bytes(proof.begin(), proof.end() - 1), code, nonce, clientKey, hostKey},
      {"proof lengthened", [&] { Bytes p = proof; p.push_back(0); return p; }(), code, nonce, clientKey, hostKey},
      {"proof empty", Bytes{}, code, nonce, clientKey, hostKey},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(CryptoSession::verifyAccessCodeProof(c.proof, c.code, c.nonce, c.clientKey, c.hostKey)) << c.name;
  }
}

TEST(CryptoSessionTest, AccessCodeProofIsHmacSha256OverNonceClientKeyHostKey) {
  // RFC 4231 test case 2, with its message cut across the three inputs in order.
  EXPECT_EQ(CryptoSession::computeAccessCodeProof("Jefe", bytesOf("what do ya "), bytesOf("want for "),
                                                  bytesOf("nothing?")),
            hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  // An empty code is still a valid HMAC key.
  const Bytes empty = CryptoSession::computeAccessCodeProof("", Bytes{}, Bytes{}, Bytes{});
  EXPECT_EQ(empty, hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
  EXPECT_TRUE(CryptoSession::verifyAccessCodeProof(empty, "", Bytes{}, Bytes{}, Bytes{}));
}

TEST(CryptoSessionTest, AccessCodesHaveClampedLengthAndUniformDigits) {
  struct Case { int requested; std::size_t length; };
  // Requested lengths are clamped to 4 through 12: -5 and 2 both give 4, and 20 gives 12.
  for (const Case& c : {Case{2, 4}, Case{-5, 4}, Case{4, 4}, Case{6, 6}, Case{12, 12}, Case{20, 12}}) {
    const std::string code = CryptoSession::generateAccessCode(c.requested);
    EXPECT_EQ(code.size(), c.length) << c.requested;
    EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) << code;
  }
  EXPECT_EQ(CryptoSession::generateAccessCode().size(), 6u);

  // 1,500 four-digit codes: leading zeros must show up (P(none) = 0.9^1500), and each digit's share
  // must be near 1/10 (600 expected per digit, σ ≈ 23; the bound is five σ).
  std::array<int, 10> counts{};
  int leadingZeros = 0;
  for (int i = 0; i < 1500; ++i) {
    const std::string code = CryptoSession::generateAccessCode(4);
    if (code[0] == '0') ++leadingZeros;
    // Turns the character into an index, '7' into 7. This relies on the codes holding digits only,
    // as the loop above checks.
    for (char ch : code) ++counts[static_cast<std::size_t>(ch - '0')];
  }
  EXPECT_GT(leadingZeros, 0);
  for (int digit = 0; digit < 10; ++digit) EXPECT_NEAR(counts[digit], 600, 120) << "digit " << digit;
}

TEST(CryptoSessionTest, RandomNoncesAndSessionIDs) {
  EXPECT_EQ(CryptoSession::randomNonce(32).size(), 32u);
  EXPECT_TRUE(CryptoSession::randomNonce(0).empty());
  EXPECT_NE(CryptoSession::randomNonce(32), CryptoSession::randomNonce(32));

  std::set<std::uint32_t> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::uint32_t id = CryptoSession::generateSessionID();
    // Zero has to stay out of the range, because encryptMedia takes a session ID of 0 in a header
    // as not set and fills it in.
    EXPECT_NE(id, 0u);
    ids.insert(id);
  }
  EXPECT_GT(ids.size(), 990u);  // 1,000 uniform 32-bit draws collide with probability ~1e-4
}

}  // namespace
}  // namespace kelvarin
