#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinHost/HostUIState.h"
#include "KelvarinHost/PermissionGuide.h"
#include "KelvarinPlatform/Pasteboard.h"
#include "KelvarinPlatform/TaskScheduler.h"

namespace kelvarin {

// The palette roles the control window's texts take; the view maps them to brand colours.
enum class HostTone { lime, amber, coral, muted };

// What the control window shows, as functions of the state, so the live window, the preview and the
// tests draw from the same answers.
namespace popover {

struct StatusPill {
  std::string text;
  HostTone tone;
  bool operator==(const StatusPill&) const = default;
};
StatusPill statusPill(const HostUIFields& fields);

// The access code in clear, or one bullet per character and at least six.
std::string accessCodeText(const std::string& code, bool revealed);

std::string transportLabel(TransportPath path);
std::string accessLabel(AccessMode mode);
// "直连 · H264 · 60Hz"
std::string viewerDetailLine(const ViewerSummary& viewer, VideoCodec codec, std::int64_t frameRate);
// The access a viewer row's button asks for: the other one.
AccessMode toggledAccess(AccessMode mode);
bool showsDisconnectAll(const HostUIFields& fields);

struct TransferRow {
  std::string id;
  std::string name;
  std::string statusText;  // "完成" or the whole percentage
  HostTone statusTone;
  bool showsProgressBar;
  double progress;
  bool operator==(const TransferRow&) const = default;
};
constexpr std::size_t maxTransferRows = 4;
std::vector<TransferRow> transferRows(const HostUIFields& fields);

struct Sections {
  bool viewers;
  bool transfers;
  bool permissions;
};
Sections sections(const HostUIFields& fields);

// One switch of the switches card. A switch that writes its field shows its new position at once;
// the others wait for the agent to write it.
struct SwitchRow {
  std::string title;
  bool isOn;
  bool HostUIFields::*field;
  std::function<void(bool)> HostUIState::*callback;
  bool writesField;
};
std::vector<SwitchRow> switchRows(const HostUIFields& fields, bool showMore);
// A switch turned by the user: writes the field when the row does, then calls its callback if set.
void flip(HostUIState& state, const SwitchRow& row, bool value);

struct PermissionRow {
  std::string title;
  PermissionGuide::Permission permission;
  bool operator==(const PermissionRow&) const = default;
};
std::vector<PermissionRow> permissionRows(const HostUIFields& fields);

}  // namespace popover

// Which of the two codes was copied last ("id" or "code"); each copy keeps its tag for its own 1.5 s.
class HostPopoverCopyTags : public std::enable_shared_from_this<HostPopoverCopyTags> {
 public:
  static constexpr auto shownFor = std::chrono::milliseconds(1500);

  HostPopoverCopyTags(platform::Pasteboard& pasteboard, TaskScheduler& scheduler,
                      std::shared_ptr<SerialQueue> mainQueue);

  void copy(const std::string& text, const std::string& tag);
  const std::optional<std::string>& copied() const { return copied_; }
  // "已复制" while this tag is the one copied last, else "复制".
  std::string buttonLabel(const std::string& tag) const;
  std::uint64_t version() const { return version_; }

 private:
  platform::Pasteboard& pasteboard_;
  TaskScheduler& scheduler_;
  const std::shared_ptr<SerialQueue> mainQueue_;
  std::optional<std::string> copied_;
  std::uint64_t version_ = 0;
};

}  // namespace kelvarin
