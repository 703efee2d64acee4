/*
 * Turns the host's UI fields into the texts, tones and rows a popover shows, and carries a flipped
 * switch back to the state. The functions in the popover namespace keep nothing between calls, so
 * a caller asks again after the fields change. HostPopoverCopyTags is the stateful part: it writes
 * text to the pasteboard and remembers for a while which button was used, counting each change in
 * a version number.
 */
#include "KelvarinHost/HostPopoverModel.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace kelvarin {

namespace popover {

namespace {

// Counts code points, not bytes: an "é" stored as C3 A9 gives 1, because C3 starts a character and
// A9 continues it. Counting bytes would give a non-ASCII code too many bullets.
std::size_t characterCount(const std::string& text) {
  // UTF-8: every byte that does not continue a sequence starts a character.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

constexpr std::size_t minimumBullets = 6;
constexpr const char* bullet = "\u2022";

}  // namespace

// The first match wins: connected viewers outrank a missing permission, and a missing permission
// outranks listening.
StatusPill statusPill(const HostUIFields& fields) {
  if (!fields.viewers.empty()) return {std::to_string(fields.viewers.size()) + " 人正在连接", HostTone::lime};
  if (!fields.hasScreenRecording) return {"缺少权限", HostTone::amber};
  if (fields.isListening) return {"可被连接", HostTone::lime};
  return {"未启动", HostTone::amber};
}

std::string accessCodeText(const std::string& code, bool revealed) {
  if (revealed) return code;
  std::string masked;
  // A code of 4 characters shows 6 bullets and one of 9 shows 9, so the mask hides the length of
  // codes shorter than six, the empty one included.
  for (std::size_t i = 0; i < std::max(characterCount(code), minimumBullets); ++i) masked += bullet;
  return masked;
}

std::string transportLabel(TransportPath path) {
  switch (path) {
    case TransportPath::directUDP:
      return "直连";
    case TransportPath::relayUDP:
      return "中继";
    case TransportPath::tcpFallback:
      return "TCP";
  }
  return "";
}

std::string accessLabel(AccessMode mode) { return mode == AccessMode::fullControl ? "可控" : "只读"; }

std::string viewerDetailLine(const ViewerSummary& viewer, VideoCodec codec, std::int64_t frameRate) {
  std::string codecName(toString(codec));
  std::transform(codecName.begin(), codecName.end(), codecName.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return transportLabel(viewer.transportPath) + " \u00B7 " + codecName + " \u00B7 " + std::to_string(frameRate) + "Hz";
}

AccessMode toggledAccess(AccessMode mode) {
  return mode == AccessMode::fullControl ? AccessMode::viewOnly : AccessMode::fullControl;
}

bool showsDisconnectAll(const HostUIFields& fields) { return fields.viewers.size() >= 2; }

std::vector<TransferRow> transferRows(const HostUIFields& fields) {
  std::vector<TransferRow> rows;
  for (const auto& item : fields.transfers) {
    if (rows.size() == maxTransferRows) break;
    const bool completed = item.status == TransferItem::Status::completed;
    const double progress = item.progress();
    // The percentage is cut, not rounded: a progress of 0.999 gives "99%", not "100%".
    rows.push_back({.id = item.id,
                    .name = item.shownName(),
                    .statusText = completed ? "完成" : std::to_string(static_cast<int>(std::trunc(progress * 100))) + "%",
                    .statusTone = completed ? HostTone::lime : HostTone::muted,
                    .showsProgressBar = item.status == TransferItem::Status::transferring,
                    .progress = progress});
  }
  return rows;
}

Sections sections(const HostUIFields& fields) {
  return {.viewers = !fields.viewers.empty(),
          .transfers = !fields.transfers.empty(),
          .permissions = !(fields.hasScreenRecording && fields.hasAccessibility)};
}

// Each row pairs a label and value with pointers to the field and callback that flip uses. The
// last value says whether flip writes the field itself; launch at login and the virtual display
// have false, so there only the callback runs. The extra rows follow the first three, whose
// positions stay the same.
std::vector<SwitchRow> switchRows(const HostUIFields& fields, bool showMore) {
  std::vector<SwitchRow> rows = {
      {"开机后自动运行", fields.launchAtLoginInstalled, &HostUIFields::launchAtLoginInstalled,
       &HostUIState::onToggleLaunchAtLogin, false},
      {"有人连接时先问我", fields.requireConfirmation, &HostUIFields::requireConfirmation,
       &HostUIState::onToggleRequireConfirmation, true},
      {"远程时本机黑屏（防窥）", fields.privacyScreenEnabled, &HostUIFields::privacyScreenEnabled,
       &HostUIState::onTogglePrivacyScreen, true},
  };
  if (!showMore) return rows;
  rows.push_back({"默认只允许观看", fields.defaultViewOnly, &HostUIFields::defaultViewOnly,
                  &HostUIState::onToggleViewOnly, true});
  rows.push_back({"把电脑声音传过去", fields.audioEnabled, &HostUIFields::audioEnabled, &HostUIState::onToggleAudio, true});
  rows.push_back({"剪贴板双向同步", fields.clipboardSyncEnabled, &HostUIFields::clipboardSyncEnabled,
                  &HostUIState::onToggleClipboard, true});
  rows.push_back({"虚拟显示器（没接显示器时用）", fields.virtualDisplayActive, &HostUIFields::virtualDisplayActive,
                  &HostUIState::onToggleVirtualDisplay, false});
  return rows;
}

void flip(HostUIState& state, const SwitchRow& row, bool value) {
  // The field is written first, so the callback runs with the write already made. An unset
  // callback is skipped.
  if (row.writesField) state.write(row.field, value);
  if (const auto& callback = state.*row.callback) callback(value);
}

std::vector<PermissionRow> permissionRows(const HostUIFields& fields) {
  std::vector<PermissionRow> rows;
  if (!fields.hasScreenRecording) {
    rows.push_back({"屏幕录制：手机看不到画面", PermissionGuide::Permission::screenRecording});
  }
  if (!fields.hasAccessibility) {
    rows.push_back({"辅助功能：手机不能点击和打字", PermissionGuide::Permission::accessibility});
  }
  return rows;
}

}  // namespace popover

HostPopoverCopyTags::HostPopoverCopyTags(platform::Pasteboard& pasteboard, TaskScheduler& scheduler,
                                         std::shared_ptr<SerialQueue> mainQueue)
    : pasteboard_(pasteboard), scheduler_(scheduler), mainQueue_(std::move(mainQueue)) {}

void HostPopoverCopyTags::copy(const std::string& text, const std::string& tag) {
  pasteboard_.write({{.type = platform::PasteboardType::string, .data = {text.begin(), text.end()}}});
  copied_ = tag;
  ++version_;
  // The weak pointer lets this object go before the timer fires. The tag check keeps an older
  // timer from clearing a different button: copy A, then B, and A's timer finds B and does
  // nothing.
  scheduler_.after(mainQueue_, shownFor, [weak = weak_from_this(), tag] {
    auto self = weak.lock();
    if (!self || self->copied_ != tag) return;
    self->copied_.reset();
    ++self->version_;
  });
}

std::string HostPopoverCopyTags::buttonLabel(const std::string& tag) const {
  // With nothing copied the empty optional equals no tag, not even an empty one.
  return copied_ == tag ? "已复制" : "复制";
}

}  // namespace kelvarin
