/*
 * Drives the launcher window: it turns a typed device code or a saved host into client options and
 * hands them, with an access code, to the connect callback. Control goes from start() or a saved
 * entry into connect(), which looks for a kept access code and otherwise asks through a prompt;
 * both ways end in launch(). Methods that change what the window shows call publish(), which
 * builds the whole view state anew. Settings are written at each change and read back from the
 * preferences at launch, so the two sides share no object. Answers that come late are matched by
 * request ID and dropped when they no longer apply.
 */
#include "KelvarinClient/LauncherController.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <random>

#include "KelvarinCore/WakeOnLan.h"
#include "KelvarinProtocol/RelayCodec.h"
#include "KelvarinProtocol/Text.h"

namespace kelvarin {
namespace {

// The user-perceived characters of `text` (grapheme clusters), as UTF-8 pieces.
std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  // ICU finds breaks in UTF-16, so the offsets below count UTF-16 units, not bytes of `text`.
  // Ill-formed UTF-8 becomes U+FFFD here, so the pieces need not add up to the input bytes.
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !iterator) {
    // No break data: one code point per character.
    for (std::int32_t i = 0; i < unicode.length();) {
      // Steps over a surrogate pair as a whole, so no piece holds half a character.
      const std::int32_t next = unicode.moveIndex32(i, 1);
      std::string piece;
      unicode.tempSubStringBetween(i, next).toUTF8String(piece);
      out.push_back(std::move(piece));
      i = next;
    }
    return out;
  }
  iterator->setText(unicode);
  std::int32_t start = iterator->first();
  // Each boundary ends one piece and starts the next: "e" followed by a combining accent has
  // boundaries 0 and 2, which gives one piece.
  for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
    std::string piece;
    unicode.tempSubStringBetween(start, end).toUTF8String(piece);
    out.push_back(std::move(piece));
  }
  return out;
}

// A character that Unicode counts as a number (digits of any script, other numerals too), judged by
// its first code point.
bool isNumeric(const std::string& character) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(character.data());
  const auto length = static_cast<std::int32_t>(character.size());
  if (length == 0) return false;
  std::int32_t i = 0;
  UChar32 c;
  // Ill-formed bytes leave `c` negative, which the test below turns into "not a number" before the
  // property lookup.
  U8_NEXT(bytes, i, length, c);
  return c >= 0 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// A random version 4 UUID in upper-case text. It only has to differ from one request to the next,
// so that a late answer can be told from the current one.
std::string newRequestID() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  // The standard defines this distribution for short and wider integers, not for 8-bit types,
  // hence the 32-bit draw and the cast.
  std::uniform_int_distribution<std::uint32_t> byte(0, 255);
  std::uint8_t b[16];
  for (auto& value : b) value = static_cast<std::uint8_t>(byte(generator));
  // The high half of byte 6 holds the version, 4: 0xA7 becomes 0x47. The next line sets the top
  // two bits of byte 8 to 10, the variant: 0xFF becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  // 32 hexadecimal digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// The one accepted shape is "123-456-789": 11 bytes, hyphens at 3 and 7, ASCII digits elsewhere.
// Digits of other scripts fail here.
bool isCanonicalDeviceCode(std::string_view code) {
  if (code.size() != 11 || code[3] != '-' || code[7] != '-') return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i == 3 || i == 7) continue;
    if (code[i] < '0' || code[i] > '9') return false;
  }
  return true;
}

}  // namespace

// MARK: - Settings

LauncherSettings LauncherSettings::load(const PreferencesFile& preferences) {
  // Starts from the struct's defaults and passes each one as the fallback for its own key.
  LauncherSettings s;
  s.codecPref = preferences.stringValue(codecKey, s.codecPref);
  s.text444 = preferences.boolValue(text444Key, s.text444);
  s.hdr = preferences.boolValue(hdrKey, s.hdr);
  s.fps = preferences.integerValue(fpsKey, s.fps);
  s.bitrateMbps = preferences.integerValue(bitrateKey, s.bitrateMbps);
  s.audio = preferences.boolValue(audioKey, s.audio);
  s.localCursor = preferences.boolValue(localCursorKey, s.localCursor);
  s.viewOnly = preferences.boolValue(viewOnlyKey, s.viewOnly);
  s.customRelay = preferences.stringValue(customRelayKey, s.customRelay);
  s.customRelaySecret = preferences.stringValue(customRelaySecretKey, s.customRelaySecret);
  return s;
}

const std::vector<LauncherSettingsModel::Choice>& LauncherSettingsModel::codecChoices() {
  // Built at the first call and kept for the program's life, so callers may hold on to the
  // reference.
  static const std::vector<Choice> choices = {
      {"auto", "自动优选 (AV1/HEVC/H.264)"},
      {"av1", "强制 AV1 (硬件)"},
      {"h265", "强制 HEVC (H.265)"},
      {"h264", "强制 H.264"},
  };
  return choices;
}

const std::vector<LauncherSettingsModel::Choice>& LauncherSettingsModel::frameRateChoices() {
  // The raw values are text because the choice type is shared with the codecs; setFPS() and
  // setBitrateMbps() take the number.
  static const std::vector<Choice> choices = {{"30", "30"}, {"60", "60"}, {"120", "120（高刷）"}};
  return choices;
}

const std::vector<LauncherSettingsModel::Choice>& LauncherSettingsModel::bitrateChoices() {
  static const std::vector<Choice> choices = {
      {"8", "8 Mbps"}, {"12", "12 Mbps"}, {"20", "20 Mbps"}, {"35", "35 Mbps"}};
  return choices;
}

LauncherSettingsModel::LauncherSettingsModel(PreferencesFile& preferences, WakeDestination wake)
    : preferences_(preferences), wake_(std::move(wake)), values_(LauncherSettings::load(preferences)) {}

// The setters all go through here. The preference is written before onChange runs, because the
// launcher answers onChange by loading the settings from the preferences again; in the other order
// its relay warning would follow the old value.
template <class T>
void LauncherSettingsModel::store(T LauncherSettings::*member, std::string_view key, const T& value) {
  values_.*member = value;
  preferences_.setValue(key, value);
  if (onChange) onChange();
}

void LauncherSettingsModel::setCodecPref(const std::string& raw) {
  store(&LauncherSettings::codecPref, LauncherSettings::codecKey, raw);
}
void LauncherSettingsModel::setFPS(std::int64_t fps) { store(&LauncherSettings::fps, LauncherSettings::fpsKey, fps); }
void LauncherSettingsModel::setBitrateMbps(std::int64_t mbps) {
  store(&LauncherSettings::bitrateMbps, LauncherSettings::bitrateKey, mbps);
}
void LauncherSettingsModel::setText444(bool on) { store(&LauncherSettings::text444, LauncherSettings::text444Key, on); }
void LauncherSettingsModel::setHDR(bool on) { store(&LauncherSettings::hdr, LauncherSettings::hdrKey, on); }
void LauncherSettingsModel::setLocalCursor(bool on) {
  store(&LauncherSettings::localCursor, LauncherSettings::localCursorKey, on);
}
void LauncherSettingsModel::setAudio(bool on) { store(&LauncherSettings::audio, LauncherSettings::audioKey, on); }
void LauncherSettingsModel::setViewOnly(bool on) {
  store(&LauncherSettings::viewOnly, LauncherSettings::viewOnlyKey, on);
}
void LauncherSettingsModel::setCustomRelay(const std::string& text) {
  store(&LauncherSettings::customRelay, LauncherSettings::customRelayKey, text);
}
void LauncherSettingsModel::setCustomRelaySecret(const std::string& text) {
  store(&LauncherSettings::customRelaySecret, LauncherSettings::customRelaySecretKey, text);
}

// "AA:BB:CC:DD:EE:FF" counts as 17 characters, the same address without colons as 12.
bool LauncherSettingsModel::canSendWake() const {
  // Separators count: the field's characters, not its hexadecimal digits.
  return characters(trimmedSpaces(wolMAC)).size() >= minWakeFieldLength;
}

// Success and a WakeOnLan error both end as feedback text and one onChange; another kind of
// exception would pass to the caller. Neither the address nor the feedback goes into the
// preferences here.
void LauncherSettingsModel::sendWake() {
  if (!canSendWake()) return;
  try {
    WakeOnLan::sendMagicPacket(wolMAC, wake_.broadcastHost, wake_.port);
    wolFeedback = "已发送";
  } catch (const WakeOnLan::Error& error) {
    wolFeedback = "失败：" + error.description();
  }
  if (onChange) onChange();
}

// MARK: - Access-code prompt

AccessCodePrompt::AccessCodePrompt(std::string title, std::string subtitle, bool keepsCode,
                                   std::function<void(const std::string&)> onConnect, std::function<void()> onCancel)
    : title_(std::move(title)),
      subtitle_(std::move(subtitle)),
      keepsCode_(keepsCode),
      onConnect_(std::move(onConnect)),
      onCancel_(std::move(onCancel)) {}

bool AccessCodePrompt::canSubmit() const { return !trimmedSpaces(code).empty(); }

void AccessCodePrompt::submit() {
  const std::string trimmed(trimmedWhitespace(code));
  if (trimmed.empty()) return;
  // The trimmed code is sent, while the field keeps what was typed. The callback may move this
  // prompt to another owner as it runs, so nothing of the prompt is used after the call.
  if (onConnect_) onConnect_(trimmed);
}

void AccessCodePrompt::cancel() {
  if (onCancel_) onCancel_();
}

// MARK: - Launcher

LauncherController::LauncherController(Environment environment, ConnectCallback onConnect)
    : environment_(std::move(environment)), onConnect_(std::move(onConnect)) {
  reloadRecentHosts();
  if (environment_.loadLocalHost) local_ = environment_.loadLocalHost();
}

// The timer's block holds a bare `this`, so it must not outlive the controller. Reads of stored
// codes are not cancelled here; their callback checks `alive_` instead.
LauncherController::~LauncherController() { refresh_.cancel(); }

void LauncherController::show() {
  // A second call while shown would start a second timer.
  if (shown_) return;
  shown_ = true;
  if (environment_.scheduler && environment_.mainQueue) {
    // The first refresh comes one full interval after showing; until then the window has the local
    // host as last read.
    refresh_ = environment_.scheduler->repeating(environment_.mainQueue, localRefreshInterval, localRefreshInterval,
                                                 [this] { refreshLocalHost(); });
  }
  if (environment_.presenter) environment_.presenter->show(*this, viewState());
}

void LauncherController::hide() {
  if (!shown_) return;
  shown_ = false;
  // Without this a stored code arriving after the launcher is hidden would still start a session
  // or open a prompt.
  reading_.reset();
  refresh_.cancel();
  if (environment_.presenter) environment_.presenter->hide();
}

// For a window that is already closing: the same clean-up as hide(), but it tells onWindowClosed
// instead of the presenter. After hide() `shown_` is false, so a close notice that follows it does
// nothing.
void LauncherController::windowDidClose() {
  if (!shown_) return;
  shown_ = false;
  reading_.reset();
  refresh_.cancel();
  if (onWindowClosed) onWindowClosed();
}

// Changes made while hidden are not sent; show() passes the complete state when the window
// returns.
void LauncherController::publish() {
  if (shown_ && environment_.presenter) environment_.presenter->update(viewState());
}

double LauncherController::now() const {
  const auto time = environment_.wallClock ? environment_.wallClock->now() : std::chrono::system_clock::now();
  return secondsSinceReferenceDate(time);
}

void LauncherController::reloadRecentHosts() {
  recentHosts_.clear();
  if (!environment_.recentHosts) return;
  for (auto& entry : environment_.recentHosts->load()) {
    // Entries of other modes stay in the store but get no card, and start() does not find them.
    if (entry.mode == ConnectionMode::relay) recentHosts_.push_back(std::move(entry));
  }
}

LauncherViewState LauncherController::viewState() const {
  LauncherViewState state;
  state.input = input_;
  state.target = target();
  state.connectEnabled = state.target.has_value();
  // Only a complete code without a relay warns; in that same case start() opens the settings
  // instead of connecting.
  state.showsRelayWarning = state.target && !relayEndpoint();
  for (const SavedHostEntry& entry : recentHosts_) {
    LauncherDeviceCardState card;
    card.entry = entry;
    card.title = dotted(entry.deviceID);
    card.subtitle = "跨网络";
    card.showsWake = entry.macAddress && !entry.macAddress->empty();
    if (card.showsWake) card.wakeHelp = "发送局域网开机信号（" + *entry.macAddress + "）";
    state.devices.push_back(std::move(card));
  }
  state.feedback = feedback_;
  state.local = local_;
  state.localStatusText = local_.running ? "这台电脑可被连接" : "这台电脑未开放";
  if (local_.deviceID) state.localDeviceCode = dotted(*local_.deviceID);
  if (local_.accessCode) {
    if (revealLocalCode_) {
      state.localAccessCodeText = *local_.accessCode;
    } else {
      std::string bullets;
      // At least six bullets, so a shorter code does not show its length: 4 characters give 6
      // bullets, 8 give 8.
      const std::size_t count = std::max<std::size_t>(characters(*local_.accessCode).size(), 6);
      for (std::size_t i = 0; i < count; ++i) bullets += "•";
      state.localAccessCodeText = bullets;
    }
  }
  state.revealLocalCode = revealLocalCode_;
  state.revealButtonTitle = revealLocalCode_ ? "隐藏" : "显示";
  state.localFooterText = local_.running
                              ? "托盘里的 Kelvarin 正在待命。有人连上时，那里会显示是谁，并能一键断开。"
                              : "这台电脑现在不接受连接。打开托盘里的 Kelvarin 就能让手机和其他电脑连进来。";
  state.pending = pending_;
  state.showSettings = showSettings_;
  state.readingStoredCode = reading_.has_value();
  return state;
}

// Loads the preferences at every call, so an edit in the open settings sheet counts at once.
std::optional<LauncherRelayEndpoint> LauncherController::relayEndpoint() const {
  const LauncherSettings settings =
      environment_.preferences ? LauncherSettings::load(*environment_.preferences) : LauncherSettings{};
  return relayEndpoint(settings, local_);
}

// The custom relay wins as a whole. With a custom URL and an empty secret field the endpoint has
// no secret; the local host's secret is not borrowed, as it belongs to the local host's relay.
std::optional<LauncherRelayEndpoint> LauncherController::relayEndpoint(const LauncherSettings& settings,
                                                                       const LocalHostInfo& local) {
  const std::string_view custom = trimmedWhitespace(settings.customRelay);
  if (!custom.empty()) {
    LauncherRelayEndpoint endpoint{.url = std::string(custom)};
    if (!settings.customRelaySecret.empty()) endpoint.secret = settings.customRelaySecret;
    return endpoint;
  }
  if (local.relayURL && !local.relayURL->empty()) {
    return LauncherRelayEndpoint{.url = *local.relayURL, .secret = local.relaySecret};
  }
  return std::nullopt;
}

// Regroups the whole text at each change and publishes it, so the field shows the grouped form:
// "1234" comes back as "123 4".
void LauncherController::setInput(const std::string& typed) {
  input_ = format(typed);
  publish();
}

void LauncherController::start() {
  const auto code = target();
  // An incomplete code does nothing, just as viewState() leaves the connect button disabled for
  // it.
  if (!code) return;
  const auto endpoint = relayEndpoint();
  if (!endpoint) {
    openSettings();
    return;
  }
  SavedHostEntry entry;
  entry.mode = ConnectionMode::relay;
  // A label equal to the device code marks a device without a name; ask() tests for this when it
  // picks the title.
  entry.label = *code;
  entry.host = "";
  entry.controlPort = relayControlPort;
  entry.mediaPort = relayMediaPort;
  entry.relayHost = endpoint->url;
  entry.relayPort = relayServerPort;
  entry.relaySecret = endpoint->secret;
  entry.deviceID = *code;
  entry.lastConnected = now();
  // A device already saved connects as saved: its label, relay and MAC address win.
  const std::string id = entry.id();
  const auto saved =
      std::find_if(recentHosts_.begin(), recentHosts_.end(), [&](const SavedHostEntry& e) { return e.id() == id; });
  connect(saved != recentHosts_.end() ? *saved : entry);
}

// Looks up the kept code first and launches with it, or asks when there is none. Without a code
// store it asks at once. Calling this again replaces the read in progress.
void LauncherController::connect(const SavedHostEntry& entry) {
  // A prompt kept past its own callback is released here.
  closedPrompt_.reset();
  if (!environment_.accessCodes) {
    ask(entry);
    return;
  }
  const StoredCodeRead read{.id = newRequestID(), .account = entry.id()};
  // Set before load(), so that an answer given from inside that call already finds its request.
  reading_ = read;
  environment_.accessCodes->load(read.account, [this, alive = std::weak_ptr<bool>(alive_), id = read.id,
                                                entry](std::optional<std::string> stored) {
    // `alive_` is tested first because the other tests go through `this`. If device A is clicked
    // and then B, `reading_` holds B's ID, so A's answer ends here and only B goes on.
    if (!alive.lock() || !reading_ || reading_->id != id) return;
    // Cleared before going on, so the state that launch() or ask() publishes no longer says a code
    // is being read.
    reading_.reset();
    if (stored) {
      // `true` records that the code came from the store and was not typed just now.
      launch(entry, *stored, true);
    } else {
      ask(entry);
    }
  });
  publish();
}

// The load itself runs on; with `reading_` empty its answer is ignored.
void LauncherController::stopReadingStoredCode() {
  if (!reading_) return;
  reading_.reset();
  publish();
}

void LauncherController::ask(const SavedHostEntry& entry) {
  PendingConnect request;
  request.id = newRequestID();
  // A named device shows its name, an unnamed one its grouped code; the subtitle is the grouped
  // code either way.
  request.title = entry.label == entry.deviceID ? "设备 " + dotted(entry.deviceID) : entry.label;
  request.subtitle = dotted(entry.deviceID);
  request.entry = entry;
  pending_ = request;
  // The prompt's callbacks carry the ID by value, so a prompt that is no longer the current one
  // cannot act on a newer request.
  const std::string requestID = request.id;
  prompt_ = std::make_unique<AccessCodePrompt>(
      request.title, request.subtitle, environment_.accessCodes && environment_.accessCodes->canKeep(),
      [this, requestID](const std::string& code) {
        if (!pending_ || pending_->id != requestID) return;
        // Copied out first, because resetting `pending_` destroys the entry that launch() still
        // needs.
        const SavedHostEntry waiting = pending_->entry;
        pending_.reset();
        // The prompt is still running this callback: it closes now and goes at the next request.
        closedPrompt_ = std::move(prompt_);
        launch(waiting, code);
      },
      [this, requestID] {
        if (!pending_ || pending_->id != requestID) return;
        pending_.reset();
        // Moved, not destroyed, for the same reason as above: this lambda belongs to the prompt.
        closedPrompt_ = std::move(prompt_);
        publish();
      });
  publish();
}

// Builds the session's options from the entry, the code and the settings alone; it reads no
// preferences itself.
ClientOptions LauncherController::options(const SavedHostEntry& entry, const std::string& accessCode,
                                          const LauncherSettings& settings) {
  ClientOptions o;
  o.host = entry.host;
  o.controlPort = entry.controlPort;
  o.mediaPort = entry.mediaPort;
  o.relayHost = entry.relayHost;
  o.relayPort = entry.relayPort;
  o.relaySecret = entry.relaySecret;
  o.relayInsecureTLS = false;
  o.deviceID = RelayCodec::normalizeDeviceID(entry.deviceID);
  o.accessCode = accessCode;
  o.maxWidth = 2560;
  o.maxHeight = 1600;
  o.deviceScreen.reset();
  // The setting has 64 bits and the option is an int, so the clamp keeps the cast from changing
  // the value's meaning by wrapping.
  o.frameRate = static_cast<int>(std::clamp<std::int64_t>(settings.fps, std::numeric_limits<int>::min(),
                                                          std::numeric_limits<int>::max()));
  // A stored ceiling outside 1…1000 Mbit/s is brought inside it (a huge one would overflow).
  o.bitrate = std::clamp<std::int64_t>(settings.bitrateMbps, 1, maxBitrateMbps) * 1'000'000;
  o.preferredCodec.reset();
  // Stored text that names no known codec counts as automatic, which leaves the preferred codec
  // unset.
  switch (codecPreferenceFromRaw(settings.codecPref).value_or(CodecPreference::automatic)) {
    case CodecPreference::av1: o.preferredCodec = VideoCodec::av1; break;
    case CodecPreference::h265: o.preferredCodec = VideoCodec::h265; break;
    case CodecPreference::h264: o.preferredCodec = VideoCodec::h264; break;
    case CodecPreference::automatic: break;
  }
  // HDR overrides the 4:4:4 setting: with both on, the session asks for 4:2:0 with HDR10.
  if (settings.hdr) {
    o.colorMode = VideoColorMode::yuv420;
    o.dynamicRange = VideoDynamicRange::hdr10;
  } else {
    o.colorMode = settings.text444 ? VideoColorMode::yuv444 : VideoColorMode::yuv420;
    o.dynamicRange = VideoDynamicRange::sdr8;
  }
  o.enableAudio = settings.audio;
  o.localCursorEnabled = settings.localCursor;
  o.requestViewOnly = settings.viewOnly;
  o.fullscreen = false;
  o.wolMAC.reset();
  return o;
}

// Records the host, refreshes the cards and only then calls out, so the launcher's own state is
// complete if the callback comes back into it.
void LauncherController::launch(const SavedHostEntry& entry, const std::string& accessCode, bool kept) {
  const LauncherSettings settings =
      environment_.preferences ? LauncherSettings::load(*environment_.preferences) : LauncherSettings{};
  const ClientOptions sessionOptions = options(entry, accessCode, settings);
  // A copy gets the new time; the entry passed in stays as it was.
  SavedHostEntry recorded = entry;
  recorded.lastConnected = now();
  if (environment_.recentHosts) environment_.recentHosts->record(recorded);
  // The code is not stored here: the coordinator stores it once the host has accepted it, so a
  // mistyped code is not offered again at the next click; and forgets a kept one the host refuses as wrong,
  // so the next click asks instead of sending it again.
  reloadRecentHosts();
  publish();
  // The account is the same entry.id() that connect() reads by, so a code stored under it is found
  // at the next click.
  if (onConnect_) onConnect_(sessionOptions, AccessCodeToSave{.account = entry.id(), .code = accessCode, .kept = kept});
}

// The outcome goes to the launcher's feedback line, unlike the settings sheet's own wake, which
// keeps a separate one.
void LauncherController::wake(const std::string& mac, const std::string& label) {
  try {
    WakeOnLan::sendMagicPacket(mac, environment_.wake.broadcastHost, environment_.wake.port);
    feedback_ = "已发送开机信号给 " + label;
  } catch (const WakeOnLan::Error& error) {
    feedback_ = "唤醒失败：" + error.description();
  }
  publish();
}

void LauncherController::wake(const SavedHostEntry& entry) {
  if (entry.macAddress && !entry.macAddress->empty()) wake(*entry.macAddress, entry.label);
}

void LauncherController::connectWithNewCode(const SavedHostEntry& entry) {
  // Removed before connect() reads the store; in the other order the read could find the old code
  // and launch with it.
  if (environment_.accessCodes) environment_.accessCodes->remove(entry.id());
  connect(entry);
}

void LauncherController::forget(const SavedHostEntry& entry) {
  // An answer still on its way would lead to launch(), which records the host again just after it
  // was forgotten. A read for another device goes on.
  if (reading_ && reading_->account == entry.id()) reading_.reset();
  if (environment_.accessCodes) environment_.accessCodes->remove(entry.id());
  if (environment_.recentHosts) environment_.recentHosts->remove(entry);
  reloadRecentHosts();
  publish();
}

void LauncherController::openSettings() {
  // Drops a read in progress, so no session starts by itself behind the sheet.
  reading_.reset();
  // A new model each time, so the fields start from the stored values and old wake feedback is
  // gone.
  settings_ = std::make_unique<LauncherSettingsModel>(*environment_.preferences, environment_.wake);
  // The connect bar's relay warning follows the relay fields.
  settings_->onChange = [this] { publish(); };
  showSettings_ = true;
  publish();
}

// There is nothing to save or undo here: each edit was stored as it was made.
void LauncherController::closeSettings() {
  showSettings_ = false;
  settings_.reset();
  publish();
}

void LauncherController::toggleRevealLocalCode() {
  revealLocalCode_ = !revealLocalCode_;
  publish();
}

void LauncherController::refreshLocalHost() {
  if (!environment_.loadLocalHost) return;
  LocalHostInfo fresh = environment_.loadLocalHost();
  // The timer calls this at every interval; comparing first keeps an unchanged host from causing a
  // new view state each time.
  if (fresh == local_) return;
  local_ = std::move(fresh);
  publish();
}

// MARK: - Text rules

std::string LauncherController::format(std::string_view text) {
  const auto chars = characters(text);
  // Points into `chars`, which must stay unchanged until the text is built.
  std::vector<const std::string*> numerals;
  for (const std::string& c : chars) {
    if (isNumeric(c)) {
      numerals.push_back(&c);
    } else if (c != " " && c != "-") {
      // Any other character returns the whole text as typed, so nothing the user enters is lost.
      // "·" is among them: "123·456·789" stays as it is, though parseTarget() accepts it.
      return std::string(text);
    }
  }
  std::string out;
  // Numerals after the ninth are dropped. The space goes before the 4th and 7th, so none trails:
  // "1234-5678" becomes "123 456 78", "123" stays "123".
  for (std::size_t i = 0; i < numerals.size() && i < 9; ++i) {
    if (i > 0 && i % 3 == 0) out += ' ';
    out += *numerals[i];
  }
  return out;
}

std::optional<std::string> LauncherController::parseTarget(std::string_view input) {
  const std::string_view trimmed = trimmedWhitespace(input);
  if (trimmed.empty()) return std::nullopt;
  std::string digits;
  std::size_t count = 0;
  for (const std::string& c : characters(trimmed)) {
    if (isNumeric(c)) {
      digits += c;
      ++count;
    } else if (c != " " && c != "-" && c != "·") {
      return std::nullopt;
    }
  }
  // Counts characters, not bytes: a full-width digit takes three bytes in `digits` but is one of
  // the nine.
  if (count != 9) return std::nullopt;
  // Numerals that are not decimal digits (fractions, CJK numerals) cannot form a device code.
  std::string code = RelayCodec::normalizeDeviceID(digits);
  if (!isCanonicalDeviceCode(code)) return std::nullopt;
  return code;
}

// For display only: "123-456-789" becomes "123·456·789". Text without exactly nine numerals comes
// back unchanged, so a name or a partial code is not cut.
std::string LauncherController::dotted(std::string_view code) {
  std::vector<std::string> numerals;
  for (std::string& c : characters(code)) {
    if (isNumeric(c)) numerals.push_back(std::move(c));
  }
  if (numerals.size() != 9) return std::string(code);
  std::string out;
  for (std::size_t i = 0; i < 9; ++i) {
    if (i > 0 && i % 3 == 0) out += "·";
    out += numerals[i];
  }
  return out;
}

}  // namespace kelvarin
