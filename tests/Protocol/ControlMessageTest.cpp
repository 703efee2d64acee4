/*
 * Checks how control messages are written as JSON and read back: an object with a type name and,
 * for kinds that carry one, a payload. One parameterised suite sends a sample of each kind through
 * writing and reading, and another feeds fixed JSON texts that must be accepted or refused. The
 * remaining tests cover kind numbers, equality, error details and values JSON can't hold. A kind's
 * enum value also serves as its index in the Payload variant and as the test parameter, so the
 * casts between them depend on both orders agreeing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <typeindex>

#include "KelvarinProtocol/ControlMessage.h"
#include "Protocol/SampleValues.h"

namespace kelvarin {
namespace {

using samples::Fill;

// Kinds listed here are written without a payload key. A new kind without a payload has to be
// added, or the round-trip test will expect the key.
constexpr bool carriesPayload(ControlKind kind) {
  return kind != ControlKind::stopStream && kind != ControlKind::requestWindowList;
}

// ---- every kind round-trips, one row per kind of the table ----------------------------------------

class ControlMessageKindTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  ControlKind kind() const { return static_cast<ControlKind>(GetParam()); }
};

// The full sample has its optional fields set and the minimal one leaves them out, so a field that
// is dropped or invented on the way shows up in one of the two passes.
TEST_P(ControlMessageKindTest, RoundTripsWithEveryOptionalPresentAndAbsent) {
  for (const Fill fill : {Fill::full, Fill::minimal}) {
    SCOPED_TRACE(fill == Fill::full ? "full" : "minimal");
    const ControlMessage message = samples::sampleMessage(kind(), fill);
    ASSERT_EQ(message.kind(), kind());

    const std::string text = message.toJson();
    const Json written = Json::parse(text);
    ASSERT_TRUE(written.is_object()) << text;
    EXPECT_EQ(written.at("type"), std::string(toString(kind())));
    EXPECT_EQ(written.contains("payload"), carriesPayload(kind())) << text;
    // The exact size rules out extra top-level keys: type and payload make 2, type alone makes 1.
    EXPECT_EQ(written.size(), carriesPayload(kind()) ? 2u : 1u) << text;

    const ControlMessage read = ControlMessage::fromJson(text);
    EXPECT_EQ(read.kind(), kind());
    EXPECT_EQ(read, message) << text;
    // Equality alone is not enough, since texts that differ in bytes can compare equal. Writing
    // the message again must give the same text.
    EXPECT_EQ(read.toJson(), text);
  }
}

// Range leaves out its end, so the parameters run from 0 to 54. The wire name becomes the test
// name, which GoogleTest requires to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(AllKinds, ControlMessageKindTest, ::testing::Range<std::size_t>(0, controlKindCount),
                         [](const auto& info) { return std::string(toString(static_cast<ControlKind>(info.param))); });

// The checked positions are spread over the enum, so a kind inserted or moved in between shifts a
// later number and fails here. Changing the count stops the build at the static_assert.
TEST(ControlMessageTest, CatalogueHasFiftyFiveKindsInWireOrder) {
  static_assert(controlKindCount == 55);
  EXPECT_EQ(toString(ControlKind::hello), "hello");
  EXPECT_EQ(static_cast<int>(ControlKind::stopStream), 14);
  EXPECT_EQ(static_cast<int>(ControlKind::usbDeviceList), 31);
  EXPECT_EQ(static_cast<int>(ControlKind::requestWindowList), 39);
  EXPECT_EQ(static_cast<int>(ControlKind::deviceScreenStatus), 48);
  EXPECT_EQ(static_cast<int>(ControlKind::error), 54);
}

// ---- kinds that share a payload type stay different messages --------------------------------------

template <std::size_t... I>
std::array<std::type_index, sizeof...(I)> payloadTypes(std::index_sequence<I...>) {
  return {std::type_index(typeid(std::variant_alternative_t<I, ControlMessage::Payload>))...};
}

TEST(ControlMessageTest, KindsSharingAPayloadTypeAreDistinct) {
  const auto types = payloadTypes(std::make_index_sequence<controlKindCount>{});
  // Counting the pairs keeps the test from passing when the loops find no shared types. Three
  // kinds with one type give 3 * 2 / 2 = 3 pairs, and the total is 6.
  int pairs = 0;
  for (std::size_t i = 0; i < controlKindCount; ++i) {
    // Starting at i + 1 visits each pair once and never compares a kind with itself.
    for (std::size_t j = i + 1; j < controlKindCount; ++j) {
      if (types[i] != types[j]) continue;
      ++pairs;
      const auto a = samples::sampleMessage(static_cast<ControlKind>(i), Fill::full);
      const auto b = samples::sampleMessage(static_cast<ControlKind>(j), Fill::full);
      SCOPED_TRACE(std::string(a.typeName()) + " / " + std::string(b.typeName()));
      EXPECT_NE(a, b);
      // The payload type can't tell the two kinds apart, so the kind read back has to come from
      // the type name.
      EXPECT_EQ(ControlMessage::fromJson(b.toJson()).kind(), static_cast<ControlKind>(j));
    }
  }
  // ping/pong, audioConfig/micAudioConfig, the three text kinds, the two payload-less kinds.
  EXPECT_EQ(pairs, 1 + 1 + 3 + 1);
}

TEST(ControlMessageTest, NamedConstructorsPickTheirKind) {
  const TimingProbe probe{7, 1000, std::nullopt};
  EXPECT_EQ(ControlMessage::ping(probe).kind(), ControlKind::ping);
  EXPECT_EQ(ControlMessage::pong(probe).kind(), ControlKind::pong);
  EXPECT_NE(ControlMessage::ping(probe), ControlMessage::pong(probe));
  EXPECT_EQ(ControlMessage::ping(probe).get<ControlKind::ping>(), probe);
  // Ping and pong hold the same payload type, yet asking for the other kind gives nullptr: access
  // goes by kind, not by type.
  EXPECT_EQ(ControlMessage::ping(probe).getIf<ControlKind::pong>(), nullptr);
  EXPECT_EQ(ControlMessage::usbAttach("1-1").get<ControlKind::usbAttach>(), "1-1");
  EXPECT_EQ(ControlMessage::stopStream().toJson(), R"({"type":"stopStream"})");
}

// ---- the envelope's reading rules -----------------------------------------------------------------

struct ReadCase {
  // Used as the test name, so it must be unique and contain letters, digits or underscores only.
  const char* name;
  const char* json;
  bool ok;
  // Refused cases hold nullptr here; the test returns before it would read the field.
  const char* rewritten;  // the expected JSON written back, when ok (compared as JSON values)
};

// A null payload counts as a missing one: fine for stopStream, an error for hello. Numbers are
// judged by the field they land in: 100000000000000000000 is 1e20, which a double scrollY can hold
// but an integer keyCode can't, while 1e400 is beyond the largest double, about 1.8e308.
const ReadCase kReadCases[] = {
    {"stopStreamBare", R"({"type":"stopStream"})", true, R"({"type":"stopStream"})"},
    {"stopStreamNullPayload", R"({"type":"stopStream","payload":null})", true, R"({"type":"stopStream"})"},
    {"payloadLessIgnoresPayload", R"({"type":"requestWindowList","payload":{"x":1}})", true,
     R"({"type":"requestWindowList"})"},
    {"helloWithoutPayload", R"({"type":"hello"})", false, nullptr},
    {"helloNullPayload", R"({"type":"hello","payload":null})", false, nullptr},
    {"typeLetterCase", R"({"type":"Hello","payload":{"role":"controller"}})", false, nullptr},
    {"unknownType", R"({"type":"teleport","payload":{}})", false, nullptr},
    {"missingType", R"({"payload":{}})", false, nullptr},
    {"nullType", R"({"type":null})", false, nullptr},
    {"typeNotText", R"({"type":14})", false, nullptr},
    {"notAnObject", R"(["stopStream"])", false, nullptr},
    {"notJson", R"({"type":"stopStream")", false, nullptr},
    {"extraTopLevelKey", R"({"type":"ping","payload":{"sequence":1,"sentAtMicros":2},"v":3})", true,
     R"({"type":"ping","payload":{"sequence":1,"sentAtMicros":2}})"},
    {"usbAttachText", R"({"type":"usbAttach","payload":"1-1.2"})", true, R"({"type":"usbAttach","payload":"1-1.2"})"},
    {"usbAttachObject", R"({"type":"usbAttach","payload":{"busID":"1-1"}})", false, nullptr},
    {"mediaTunnelBase64", R"({"type":"mediaTunnel","payload":"AAEC"})", true,
     R"({"type":"mediaTunnel","payload":"AAEC"})"},
    {"mediaTunnelBadBase64", R"({"type":"mediaTunnel","payload":"AAE*"})", false, nullptr},
    {"usbDeviceListEmpty", R"({"type":"usbDeviceList","payload":[]})", true, R"({"type":"usbDeviceList","payload":[]})"},
    {"usbDeviceListObject", R"({"type":"usbDeviceList","payload":{}})", false, nullptr},
    {"payloadOfWrongShape", R"({"type":"input","payload":[]})", false, nullptr},
    {"inputKindOnly", R"({"type":"input","payload":{"kind":"mouseMove"}})", true,
     R"({"type":"input","payload":{"kind":"mouseMove"}})"},
    {"numberTooLargeForDouble", R"({"type":"input","payload":{"kind":"scroll","scrollY":1e400}})", false, nullptr},
    // Documents only the reference JSON reader takes: a byte-order mark, an integer beyond 64 bits.
    {"byteOrderMark", "\xEF\xBB\xBF{\"type\":\"stopStream\"}", true, R"({"type":"stopStream"})"},
    {"hugeIntegerInFloatField", R"({"type":"input","payload":{"kind":"scroll","scrollY":100000000000000000000}})", true,
     R"({"type":"input","payload":{"kind":"scroll","scrollY":1e20}})"},
    {"hugeIntegerInIntegerField", R"({"type":"input","payload":{"kind":"keyUp","keyCode":100000000000000000000}})",
     false, nullptr},
    {"repeatedKeyLastWins", R"({"type":"error","payload":"a","payload":"b"})", true, R"({"type":"error","payload":"b"})"},
    {"errorText", R"({"type":"error","payload":"找不到这个 App"})", true, R"({"type":"error","payload":"找不到这个 App"})"},
};

class ControlMessageReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ControlMessageReadTest, ReadsOrFails) {
  const ReadCase& c = GetParam();
  if (!c.ok) {
    // Broken JSON, a bad envelope and a bad payload must all surface as DecodingError, so a caller
    // needs one catch for them.
    EXPECT_THROW(ControlMessage::fromJson(std::string_view(c.json)), DecodingError);
    return;
  }
  const ControlMessage message = ControlMessage::fromJson(std::string_view(c.json));
  // Writing the message again shows what reading kept: the ignored key "v" must be gone, and of
  // two payload keys only the last remains.
  EXPECT_EQ(Json::parse(message.toJson()), Json::parse(c.rewritten));
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlMessageReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ControlMessageTest, UnknownTypeIsDataCorrupted) {
  try {
    ControlMessage::fromJson(std::string_view(R"({"type":"teleport","payload":{}})"));
    // Without this line the test would pass when nothing is thrown.
    FAIL() << "no error";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_NE(std::string(e.what()).find("teleport"), std::string::npos);
  }
}

TEST(ControlMessageTest, PayloadErrorsNameTheirPath) {
  try {
    ControlMessage::fromJson(std::string_view(R"({"type":"displayList","payload":{"displays":[{}],"activeDisplayID":1}})"));
    FAIL() << "no error";
  } catch (const DecodingError& e) {
    // The path starts at the envelope and includes the array index, so it points to the first
    // display, the empty object that lacks its displayID.
    EXPECT_EQ(e.path(), "payload.displays[0].displayID");
  }
}

TEST(ControlMessageTest, EqualityComparesEveryPayloadField) {
  // The two events differ only in flags, which is 0 in one and absent in the other. An optional
  // that is set to zero is not the same as one left out.
  InputEvent withFlags{.kind = InputEventKind::keyDown, .keyCode = 12, .flags = 0};
  InputEvent withoutFlags{.kind = InputEventKind::keyDown, .keyCode = 12};
  EXPECT_NE(ControlMessage::input(withFlags), ControlMessage::input(withoutFlags));

  // Texts compare by canonical equivalence: precomposed and decomposed accents are the same text.
  EXPECT_EQ(ControlMessage::error("caf\xC3\xA9"), ControlMessage::error("cafe\xCC\x81"));

  // NaN equals nothing, not even itself.
  InputEvent nan{.kind = InputEventKind::mouseMove, .x = std::numeric_limits<double>::quiet_NaN()};
  EXPECT_NE(ControlMessage::input(nan), ControlMessage::input(nan));
}

TEST(ControlMessageTest, NonFinitePayloadFailsTheWholeMessage) {
  InputEvent event{.kind = InputEventKind::mouseMove, .x = std::numeric_limits<double>::infinity(), .y = 0.5};
  // A message can be built around such a value, as the NaN comparison above does; it is toJson
  // that throws. JSON has no number for infinity or NaN, and the finite y doesn't save the
  // message.
  EXPECT_THROW(ControlMessage::input(event).toJson(), EncodingError);
  GamepadState pad{};
  // The same rule for a float field in another payload type, with the rest of the state left at
  // zero.
  pad.leftTrigger = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THROW(ControlMessage::gamepad(pad).toJson(), EncodingError);
}

}  // namespace
}  // namespace kelvarin
