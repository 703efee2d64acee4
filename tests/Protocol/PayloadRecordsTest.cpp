/*
 * Runs JSON texts through the payload records, checks what is accepted, refused and written back,
 * and then tests rules of the record types themselves. Each table row carries a pointer to its own
 * rewrite<T>, so a single parameterised test covers many unrelated records: it calls the pointer
 * on the input and expects either a DecodingError or a text that parses to the expected JSON. The
 * plain tests after the table build their records in C++ and look at equality, ids, the clipboard
 * kind and the set operations on gamepad buttons.
 */
#include <gtest/gtest.h>

#include "KelvarinProtocol/ControlMessage.h"

namespace kelvarin {
namespace {

// ---- JSON rules of the payload records, one table ---------------------------------------------------

using Rewrite = std::string (*)(std::string_view);

// Decodes the text as a T and encodes the result at once, so one call covers both directions. Only
// what T holds survives the trip: a null optional comes back as no key at all, as when
// {"windowID":null} turns into {}.
template <class T>
std::string rewrite(std::string_view text) {
  // decode runs first, so for a refused text its exception leaves from here and nothing is
  // encoded.
  return json::encode(json::decode<T>(text));
}

// One input text, the record type to read it as, and the expected outcome. The type is present
// only through the function pointer: rewrite<DisplayList> and rewrite<InputEvent> are different
// functions with the same signature, which lets all the records share one array.
struct RecordCase {
  // Becomes part of the test's name, so it has to be unique in the table and made of letters and
  // digits, as GoogleTest requires of parameter names.
  const char* name;
  Rewrite rewrite;
  // The strings are literals, so copying a row copies pointers that stay valid for the whole run.
  const char* json;
  const char* rewritten;  // nullptr: reading must fail
};

// Rows on integer ranges put the edge beside its neighbour: displayID 4294967295 fills 32 unsigned
// bits and comes back unchanged, while 4294967296 is refused, as are -1, 2.5 and true. Rows on
// required keys leave one out, such as chunkSize in an offer, and expect a refusal; an optional
// key such as reason may be missing and stays missing. Floating-point fields accept whole numbers,
// so a scaleFactor of 2 is fine. One bad element, such as a display with nothing but an ID, fails
// the whole list.
const RecordCase kRecordCases[] = {
    // Displays
    {"privacyNoReason", rewrite<PrivacyScreenState>, R"({"enabled":true})", R"({"enabled":true})"},
    {"privacyNullReason", rewrite<PrivacyScreenState>, R"({"enabled":true,"reason":null})", R"({"enabled":true})"},
    {"virtualStatusOnlyActive", rewrite<VirtualDisplayStatus>, R"({"active":false})", R"({"active":false})"},
    {"virtualStatusWithoutActive", rewrite<VirtualDisplayStatus>, R"({"displayID":3})", nullptr},
    {"virtualRequestCapitalAction", rewrite<VirtualDisplayRequest>,
     R"({"action":"Create","width":1920,"height":1080,"refreshRate":60,"hiDPI":false})", nullptr},
    {"virtualRequestWithoutName", rewrite<VirtualDisplayRequest>,
     R"({"action":"destroy","width":1920,"height":1080,"refreshRate":60,"hiDPI":true})",
     R"({"action":"destroy","width":1920,"height":1080,"refreshRate":60,"hiDPI":true})"},
    {"displayListEmpty", rewrite<DisplayList>, R"({"displays":[],"activeDisplayID":1})",
     R"({"displays":[],"activeDisplayID":1})"},
    {"displayListWithoutDisplays", rewrite<DisplayList>, R"({"activeDisplayID":1})", nullptr},
    {"displayListBadElement", rewrite<DisplayList>, R"({"displays":[{"displayID":1}],"activeDisplayID":1})", nullptr},
    {"switchDisplayMaxID", rewrite<SwitchDisplayRequest>, R"({"displayID":4294967295})", R"({"displayID":4294967295})"},
    {"switchDisplayNegative", rewrite<SwitchDisplayRequest>, R"({"displayID":-1})", nullptr},
    {"switchDisplayTooLarge", rewrite<SwitchDisplayRequest>, R"({"displayID":4294967296})", nullptr},
    {"switchDisplayFraction", rewrite<SwitchDisplayRequest>, R"({"displayID":2.5})", nullptr},
    {"switchDisplayBoolean", rewrite<SwitchDisplayRequest>, R"({"displayID":true})", nullptr},
    {"descriptorIntegerScale", rewrite<DisplayDescriptor>,
     R"({"displayID":1,"name":"Main Display","width":1512,"height":982,"scaleFactor":2,"originX":0,"originY":-982.5,"isMain":true})",
     R"({"displayID":1,"name":"Main Display","width":1512,"height":982,"scaleFactor":2.0,"originX":0.0,"originY":-982.5,"isMain":true})"},
    // Input
    {"inputKindOnly", rewrite<InputEvent>, R"({"kind":"mouseMove"})", R"({"kind":"mouseMove"})"},
    {"inputKindLetterCase", rewrite<InputEvent>, R"({"kind":"MouseMove"})", nullptr},
    {"inputUnknownKind", rewrite<InputEvent>, R"({"kind":"hover"})", nullptr},
    {"inputWithoutKind", rewrite<InputEvent>, R"({"x":0.5})", nullptr},
    {"inputNullScroll", rewrite<InputEvent>, R"({"kind":"scroll","scrollY":null})", R"({"kind":"scroll"})"},
    {"inputMaxKeyCode", rewrite<InputEvent>, R"({"kind":"keyDown","keyCode":4294967295})",
     R"({"kind":"keyDown","keyCode":4294967295})"},
    {"inputNegativeKeyCode", rewrite<InputEvent>, R"({"kind":"keyDown","keyCode":-1})", nullptr},
    {"inputKeyCodeTooLarge", rewrite<InputEvent>, R"({"kind":"keyDown","keyCode":4294967296})", nullptr},
    {"inputFractionalKeyCode", rewrite<InputEvent>, R"({"kind":"keyDown","keyCode":12.5})", nullptr},
    {"inputMaxFlags", rewrite<InputEvent>, R"({"kind":"flagsChanged","flags":18446744073709551615})",
     R"({"kind":"flagsChanged","flags":18446744073709551615})"},
    {"inputNegativeFlags", rewrite<InputEvent>, R"({"kind":"flagsChanged","flags":-1})", nullptr},
    {"inputTextAsNumber", rewrite<InputEvent>, R"({"kind":"text","text":5})", nullptr},
    {"gamepadButtons", rewrite<GamepadState>,
     R"({"controllerIndex":0,"buttons":67,"leftThumbX":-1,"leftThumbY":0.5,"rightThumbX":0,"rightThumbY":0,"leftTrigger":0,"rightTrigger":0.25})",
     R"({"controllerIndex":0,"buttons":67,"leftThumbX":-1.0,"leftThumbY":0.5,"rightThumbX":0.0,"rightThumbY":0.0,"leftTrigger":0.0,"rightTrigger":0.25})"},
    {"gamepadWithoutTrigger", rewrite<GamepadState>,
     R"({"controllerIndex":0,"buttons":0,"leftThumbX":0,"leftThumbY":0,"rightThumbX":0,"rightThumbY":0,"leftTrigger":0})",
     nullptr},
    // A number that fits a double but not a 32-bit float must not turn into infinity.
    {"gamepadFloatOverflow", rewrite<GamepadState>,
     R"({"controllerIndex":0,"buttons":0,"leftThumbX":1e39,"leftThumbY":0,"rightThumbX":0,"rightThumbY":0,"leftTrigger":0,"rightTrigger":0})",
     nullptr},
    // The largest finite floats, as our writer writes them (3.4028235e+38 is just above FLT_MAX as a
    // double, but rounds to it): a record we write must read back.
    {"gamepadFloatLimits", rewrite<GamepadState>,
     R"({"controllerIndex":0,"buttons":0,"leftThumbX":3.4028235e+38,"leftThumbY":-3.4028235e+38,"rightThumbX":3.4028234663852886e38,"rightThumbY":0,"leftTrigger":0,"rightTrigger":0})",
     R"({"controllerIndex":0,"buttons":0,"leftThumbX":3.4028235e+38,"leftThumbY":-3.4028235e+38,"rightThumbX":3.4028235e+38,"rightThumbY":0.0,"leftTrigger":0.0,"rightTrigger":0.0})"},
    // Halfway to the next power of two rounds to infinity: refused.
    {"gamepadFloatRoundsToInfinity", rewrite<GamepadState>,
     R"({"controllerIndex":0,"buttons":0,"leftThumbX":3.4028235677973366e38,"leftThumbY":0,"rightThumbX":0,"rightThumbY":0,"leftTrigger":0,"rightTrigger":0})",
     nullptr},
    {"gamepadNegativeButtons", rewrite<GamepadState>,
     R"({"controllerIndex":0,"buttons":-1,"leftThumbX":0,"leftThumbY":0,"rightThumbX":0,"rightThumbY":0,"leftTrigger":0,"rightTrigger":0})",
     nullptr},
    // Clipboard, cursor, system commands
    {"clipboardWithoutKind", rewrite<ClipboardPayload>,
     R"({"text":"hi","sha256Hex":"ab","sourceRole":"controller","timestampMicros":5})",
     R"({"text":"hi","sha256Hex":"ab","sourceRole":"controller","timestampMicros":5})"},
    {"clipboardBadBase64", rewrite<ClipboardPayload>,
     R"({"kind":"pngImage","text":"","binaryData":"iVBOR w==","sha256Hex":"ab","sourceRole":"controlled","timestampMicros":5})",
     nullptr},
    {"clipboardNegativeTimestamp", rewrite<ClipboardPayload>,
     R"({"text":"","sha256Hex":"","sourceRole":"controller","timestampMicros":-5})", nullptr},
    {"clipboardUnknownRole", rewrite<ClipboardPayload>,
     R"({"text":"","sha256Hex":"","sourceRole":"host","timestampMicros":5})", nullptr},
    {"systemReboot", rewrite<SystemCommand>, R"({"action":"reboot"})", R"({"action":"reboot"})"},
    {"systemLetterCase", rewrite<SystemCommand>, R"({"action":"Reboot"})", nullptr},
    {"systemEmpty", rewrite<SystemCommand>, R"({})", nullptr},
    {"cursorMinimal", rewrite<CursorShape>,
     R"({"hash":"h","width":16,"height":16,"hotSpotX":1,"hotSpotY":2,"isHidden":false})",
     R"({"hash":"h","width":16.0,"height":16.0,"hotSpotX":1.0,"hotSpotY":2.0,"isHidden":false})"},
    {"cursorWithoutHidden", rewrite<CursorShape>, R"({"hash":"h","width":16,"height":16,"hotSpotX":1,"hotSpotY":2})",
     nullptr},
    // File transfer
    {"offerWithoutPath", rewrite<FileTransferOffer>,
     R"({"transferID":"t","fileName":"a.txt","fileSize":18446744073709551615,"sha256Hex":"ab","chunkSize":65536})",
     R"({"transferID":"t","fileName":"a.txt","fileSize":18446744073709551615,"sha256Hex":"ab","chunkSize":65536})"},
    {"offerWithoutChunkSize", rewrite<FileTransferOffer>,
     R"({"transferID":"t","fileName":"a.txt","fileSize":1,"sha256Hex":"ab"})", nullptr},
    {"offerNegativeSize", rewrite<FileTransferOffer>,
     R"({"transferID":"t","fileName":"a.txt","fileSize":-1,"sha256Hex":"ab","chunkSize":1})", nullptr},
    {"acceptRefusal", rewrite<FileTransferAccept>,
     R"({"transferID":"t","accepted":false,"resumeOffset":0,"reason":"file exceeds size limit"})",
     R"({"transferID":"t","accepted":false,"resumeOffset":0,"reason":"file exceeds size limit"})"},
    {"chunkEmptyLast", rewrite<FileTransferChunk>, R"({"transferID":"t","offset":0,"data":"","isLast":true})",
     R"({"transferID":"t","offset":0,"data":"","isLast":true})"},
    {"chunkBadBase64", rewrite<FileTransferChunk>, R"({"transferID":"t","offset":0,"data":"AAE","isLast":true})",
     nullptr},
    {"completeMismatch", rewrite<FileTransferComplete>,
     R"({"transferID":"t","success":false,"sha256Hex":"cd","error":"SHA-256 checksum mismatch"})",
     R"({"transferID":"t","success":false,"sha256Hex":"cd","error":"SHA-256 checksum mismatch"})"},
    {"cancelWithoutReason", rewrite<FileTransferCancel>, R"({"transferID":"t"})", nullptr},
    // USB and print
    {"usbDescriptorLimits", rewrite<USBDeviceDescriptor>,
     R"({"busID":"1-1","vendorID":65535,"productID":0,"manufacturer":"m","product":"p","deviceClass":255,"attached":false})",
     R"({"busID":"1-1","vendorID":65535,"productID":0,"manufacturer":"m","product":"p","deviceClass":255,"attached":false})"},
    {"usbDeviceClassTooLarge", rewrite<USBDeviceDescriptor>,
     R"({"busID":"1-1","vendorID":1,"productID":0,"manufacturer":"m","product":"p","deviceClass":256,"attached":false})",
     nullptr},
    {"usbVendorNegative", rewrite<USBDeviceDescriptor>,
     R"({"busID":"1-1","vendorID":-1,"productID":0,"manufacturer":"m","product":"p","deviceClass":0,"attached":false})",
     nullptr},
    {"tunnelEmptyPayload", rewrite<USBTunnelPacket>, R"({"busID":"1-1","sequence":4294967295,"payload":""})",
     R"({"busID":"1-1","sequence":4294967295,"payload":""})"},
    {"tunnelSequenceTooLarge", rewrite<USBTunnelPacket>, R"({"busID":"1-1","sequence":4294967296,"payload":""})",
     nullptr},
    {"printZeroCopies", rewrite<PrintJobRequest>,
     R"({"jobID":"j","documentName":"d.pdf","mimeType":"application/pdf","copies":0,"duplex":false,"data":"JVBERg=="})",
     R"({"jobID":"j","documentName":"d.pdf","mimeType":"application/pdf","copies":0,"duplex":false,"data":"JVBERg=="})"},
    {"printWithoutDuplex", rewrite<PrintJobRequest>,
     R"({"jobID":"j","documentName":"d","mimeType":"text/plain","copies":1,"data":""})", nullptr},
    {"printResultAccepted", rewrite<PrintJobResult>, R"({"jobID":"j","accepted":true,"printerName":"Office"})",
     R"({"jobID":"j","accepted":true,"printerName":"Office"})"},
    // Resolution and window share
    {"selectWindowNone", rewrite<SelectShareWindowRequest>, R"({})", R"({})"},
    {"selectWindowNull", rewrite<SelectShareWindowRequest>, R"({"windowID":null})", R"({})"},
    {"selectWindowMax", rewrite<SelectShareWindowRequest>, R"({"windowID":4294967295})", R"({"windowID":4294967295})"},
    {"selectWindowNegative", rewrite<SelectShareWindowRequest>, R"({"windowID":-1})", nullptr},
    {"selectWindowTooLarge", rewrite<SelectShareWindowRequest>, R"({"windowID":4294967296})", nullptr},
    {"resolutionRestore", rewrite<ResolutionChangeRequest>,
     R"({"restoreOriginal":true,"targetHeight":0,"targetWidth":0})",
     R"({"targetWidth":0,"targetHeight":0,"restoreOriginal":true})"},
    {"resolutionStatusWithoutMessage", rewrite<ResolutionStatusPayload>,
     R"({"applied":false,"width":1,"height":1,"restored":false})", nullptr},
    {"resolutionStatusWithoutOriginal", rewrite<ResolutionStatusPayload>,
     R"({"applied":true,"width":1512,"height":982,"restored":false,"message":"ok"})",
     R"({"applied":true,"width":1512,"height":982,"restored":false,"message":"ok"})"},
    {"windowListEmpty", rewrite<WindowListPayload>, R"({"windows":[]})", R"({"windows":[]})"},
    {"windowListWithoutWindows", rewrite<WindowListPayload>, R"({"activeWindowID":2})", nullptr},
    // App catalogue
    {"appListRequestSubscribe", rewrite<AppListRequest>, R"({"subscribe":true})", R"({"subscribe":true})"},
    {"appActionUnknown", rewrite<AppActionRequest>, R"({"action":"explode","appID":"a"})", nullptr},
    {"appActionWindow", rewrite<AppActionRequest>, R"({"action":"closeWindow","appID":"a","windowID":9})",
     R"({"action":"closeWindow","appID":"a","windowID":9})"},
    {"textFocusInactive", rewrite<TextFocusPayload>, R"({"active":false})", R"({"active":false})"},
    {"textFocusCaret", rewrite<TextFocusPayload>,
     R"({"active":true,"caret":{"x":0,"y":0,"width":1,"height":1},"isSecure":true})",
     R"({"active":true,"caret":{"x":0.0,"y":0.0,"width":1.0,"height":1.0},"isSecure":true})"},
    {"textFocusCaretIncomplete", rewrite<TextFocusPayload>, R"({"active":true,"caret":{"x":0,"y":0,"width":1}})",
     nullptr},
    {"appInfoPidRange", rewrite<RemoteAppInfo>,
     R"({"appID":"pid:1","name":"App","pid":-2147483648,"isRunning":true,"windows":[]})",
     R"({"appID":"pid:1","name":"App","pid":-2147483648,"isRunning":true,"windows":[]})"},
    {"appInfoPidTooLarge", rewrite<RemoteAppInfo>,
     R"({"appID":"a","name":"App","pid":2147483648,"isRunning":true,"windows":[]})", nullptr},
    {"appListBadWindow", rewrite<AppListPayload>,
     R"({"apps":[{"appID":"a","name":"A","isRunning":true,"windows":[{"title":"t"}]}]})", nullptr},
    {"appIconBadPng", rewrite<AppIconPayload>, R"({"appID":"a","png":"!!!!"})", nullptr},
    {"appIconRequest", rewrite<AppIconRequest>, R"({"appIDs":["a","b"],"size":10})", R"({"appIDs":["a","b"],"size":10})"},
    {"appIconRequestNotTexts", rewrite<AppIconRequest>, R"({"appIDs":[1]})", nullptr},
};

// Holds no state and exists to give TEST_P its parameter type. The instantiation registers its
// tests under Cases/PayloadRecordTest, so the plain TESTs named PayloadRecordTest further down
// form a suite of their own.
class PayloadRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(PayloadRecordTest, ReadsAndWritesBack) {
  const RecordCase& c = GetParam();
  // A null expectation marks a row that must be refused. This has to be settled first, because the
  // comparison below would otherwise parse a null pointer.
  if (c.rewritten == nullptr) {
    // The exception type matters as much as the refusal: a wrong enumeration name, broken Base64
    // and a number out of range must all surface as DecodingError, so that a caller needs one
    // handler.
    EXPECT_THROW(c.rewrite(c.json), DecodingError);
    return;
  }
  const std::string written = c.rewrite(c.json);
  // Comparing parsed trees leaves the writer free in its formatting but still catches a lost or
  // added key: {"enabled":true,"reason":null} is not equal to {"enabled":true}. It also catches
  // lost digits, as for flags of 18446744073709551615, which a double cannot hold exactly. The raw
  // text is printed when the comparison fails.
  EXPECT_EQ(Json::parse(written), Json::parse(c.rewritten)) << written;
}

// Names each test after its row instead of its index, so a failure points straight at the case and
// stays stable when rows are inserted.
INSTANTIATE_TEST_SUITE_P(Cases, PayloadRecordTest, ::testing::ValuesIn(kRecordCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- rules beyond the JSON form ----------------------------------------------------------------------

TEST(PayloadRecordTest, AbsentOptionalDiffersFromPresentValue) {
  // Members that are not named here keep their defaults, which leaves isVirtual without a value.
  DisplayDescriptor plain{.displayID = 1, .name = "Main Display", .width = 1, .height = 1, .scaleFactor = 2};
  DisplayDescriptor notVirtual = plain;
  // An explicit false is information that an absent value does not carry, so the two descriptors
  // must not compare equal.
  notVirtual.isVirtual = false;
  EXPECT_NE(plain, notVirtual);
  EXPECT_EQ(plain.id(), 1u);

  // kind is left unset on purpose, as in the table's clipboardWithoutKind row, where the written
  // text has no kind either.
  ClipboardPayload bare{.text = "hi", .sha256Hex = "ab", .sourceRole = PeerRole::controller, .timestampMicros = 1};
  ClipboardPayload typed = bare;
  typed.kind = ClipboardKind::text;
  // Without a stored kind the payload counts as text. The fallback is worked out on request and is
  // not stored, so bare itself stays without a kind.
  EXPECT_EQ(bare.resolvedKind(), ClipboardKind::text);
  // Equality looks at the stored kind, not the resolved one: both payloads resolve to text, yet
  // one says so and the other does not.
  EXPECT_NE(bare, typed);
  typed.kind = ClipboardKind::rtf;
  // A kind that is present takes precedence over the text fallback.
  EXPECT_EQ(typed.resolvedKind(), ClipboardKind::rtf);
}

TEST(PayloadRecordTest, ListsCompareInOrder) {
  const ShareableWindowInfo a{.windowID = 1, .title = "a", .appName = "A", .width = 200, .height = 200};
  const ShareableWindowInfo b{.windowID = 2, .title = "b", .appName = "B", .width = 200, .height = 200};
  // The same two windows in another order make a different list; equality does not treat the
  // windows as a set.
  EXPECT_NE((WindowListPayload{{a, b}, std::nullopt}), (WindowListPayload{{b, a}, std::nullopt}));
  // The second member is the optional active window ID, filled here and empty in the check above.
  EXPECT_EQ((WindowListPayload{{a, b}, 1u}), (WindowListPayload{{a, b}, 1u}));

  const USBDeviceDescriptor d1{.busID = "1-1", .vendorID = 1};
  const USBDeviceDescriptor d2{.busID = "1-1", .vendorID = 2};
  // The id comes from the bus ID, which both share, and ignores the vendor. Equal ids therefore do
  // not mean equal descriptors, as the next check shows.
  EXPECT_EQ(d1.id(), d2.id());
  EXPECT_NE(d1, d2);
}

TEST(PayloadRecordTest, GamepadStatesCompareByValue) {
  GamepadState rest{};
  GamepadState pressed = rest;
  // A tiny step is enough, because the comparison has no tolerance: 0.001 on one trigger already
  // makes a different state.
  pressed.rightTrigger = 0.001f;
  EXPECT_NE(rest, pressed);
  // Value-initialised states start out the same, so an untouched one can stand for a controller at
  // rest.
  EXPECT_EQ(rest, GamepadState{});
}

TEST(GamepadButtonsTest, SetOperations) {
  using B = GamepadButtons;
  // 67 is 64 + 2 + 1: each button has one bit, and the raw value is their union.
  EXPECT_EQ((B{B::a, B::b, B::dpadUp}).rawValue(), 67u);
  // A repeated button is merged, not added; a sum would give 2.
  EXPECT_EQ((B{B::a, B::a}).rawValue(), 1u);
  EXPECT_TRUE(B{}.isEmpty());

  // The following calls work on this one set in sequence, so their order matters: it goes from {a}
  // to {a, menu}, back to {a}, and ends as {a, y}.
  B set{B::a};
  // Removing a button that is not in the set reports nullopt and leaves the set as it was.
  EXPECT_EQ(set.remove(B::b), std::nullopt);
  EXPECT_EQ(set.rawValue(), 1u);
  // The first part of insert's result tells whether the button was new, so it is false for one
  // already held.
  EXPECT_FALSE(set.insert(B::a).first);
  EXPECT_TRUE(set.insert(B::menu).first);
  // Only what was really taken out is returned: menu was in the set and x was not, so the answer
  // is menu alone.
  EXPECT_EQ(set.remove(B{B::menu, B::x}), B::menu);
  // update reports the member that was already there, or nullopt if there was none. In the second
  // case the button is still added, which the contains check confirms for y.
  EXPECT_EQ(set.update(B::a), B::a);
  EXPECT_EQ(set.update(B::y), std::nullopt);
  EXPECT_TRUE(set.contains(B::y));

  // The two sets share leftThumb and differ in their direction button, so each operation below
  // gives a different result.
  const B left{B::dpadLeft, B::leftThumb};
  const B right{B::dpadRight, B::leftThumb};
  EXPECT_EQ(left.unionWith(right), (B{B::dpadLeft, B::dpadRight, B::leftThumb}));
  EXPECT_EQ(left.intersection(right), B::leftThumb);
  // The shared leftThumb drops out here, while the union above keeps it once.
  EXPECT_EQ(left.symmetricDifference(right), (B{B::dpadLeft, B::dpadRight}));
  EXPECT_EQ(left.subtracting(right), B::dpadLeft);
  EXPECT_TRUE(B(B::leftThumb).isSubset(left));
  // dpadLeft is missing from right, and one missing member is enough to rule out a subset.
  EXPECT_FALSE(left.isSubset(right));
  EXPECT_TRUE(B(B::a).isDisjoint(left));
  // A button set is written as a bare number, not as an object or list: 4352 is 4096 + 256, one
  // bit for each of the two buttons.
  EXPECT_EQ(json::encode(left), "4352");
  // Reading takes the same bare number, 67, that the gamepadButtons row of the table carries in
  // its buttons field.
  EXPECT_EQ(json::decode<GamepadButtons>("67"), (B{B::a, B::b, B::dpadUp}));
}

}  // namespace
}  // namespace kelvarin
