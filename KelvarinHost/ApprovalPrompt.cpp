/*
 * Builds the text and buttons of a connection request, and queues requests so that one prompt
 * shows at a time. A request waits in the queue until the presenter is free; the button index it
 * reports is turned into an access mode, handed to the caller's completion, and then the next
 * request is shown. Button order and the meaning of an index both hang on the same flag.
 */
#include "KelvarinHost/ApprovalPrompt.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <utility>

#include "KelvarinHost/HostUIState.h"

namespace kelvarin {

namespace {

constexpr const char* viewOnlyLabel = "仅允许观看（只读）";
constexpr const char* fullControlLabel = "允许完全控制";
constexpr const char* refuseLabel = "拒绝";

// Line and paragraph separators have Unicode categories of their own, so testing for control
// characters alone would let them break the line.
bool isBreakOrControl(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

}  // namespace

std::string ApprovalPromptContent::displayText(const std::string& announced) {
  std::string shown;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(announced.data());
  const auto length = static_cast<std::int32_t>(announced.size());
  std::int32_t offset = 0;
  std::size_t characters = 0;
  // The limit counts code points, not bytes, so a multi-byte character is never cut in half.
  while (offset < length && characters < maxDisplayCharacters) {
    UChar32 c = 0;
    // Advances `offset` past the character read and yields a negative value for an ill-formed
    // sequence.
    U8_NEXT(bytes, offset, length, c);
    if (c < 0) c = 0xFFFD;  // a broken sequence shows as the replacement character
    if (isBreakOrControl(c)) c = ' ';
    char buffer[U8_MAX_LENGTH];
    std::int32_t written = 0;
    UBool failed = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), written, U8_MAX_LENGTH, c, failed);
    (void)failed;  // the buffer always has room for one character
    shown.append(buffer, static_cast<std::size_t>(written));
    ++characters;
  }
  return shown;
}

ApprovalPromptContent ApprovalPromptContent::make(const std::string& peerName, const std::string& platform,
                                                  const std::string& remote, AccessMode requestedAccess,
                                                  std::size_t activeCount, bool defaultViewOnly) {
  ApprovalPromptContent content;
  content.title = "允许“" + displayText(peerName) + "”远程连接此电脑？";
  const std::string requested = requestedAccess == AccessMode::viewOnly ? "仅请求观看屏幕" : "请求完全键鼠控制";
  const std::string crowd = activeCount < 1 ? std::string()
                                            : "\n（当前已有 " + std::to_string(activeCount) +
                                                  " 位在线观看/控制者，批准后将开启多人共享画面）";
  content.informativeText = "设备平台：" + displayText(platform) + "\n连接来源：" + remote + "\n请求权限：" + requested +
                            crowd + "\n（访问码已验证，连接将使用 AES-GCM-256 端到端加密）";
  // Either the request or the host's own setting is enough to put view-only first, making it the
  // default button.
  content.viewOnlyFirst = requestedAccess == AccessMode::viewOnly || defaultViewOnly;
  content.buttons = content.viewOnlyFirst
                        ? std::vector<std::string>{viewOnlyLabel, fullControlLabel, refuseLabel}
                        : std::vector<std::string>{fullControlLabel, viewOnlyLabel, refuseLabel};
  return content;
}

std::optional<AccessMode> ApprovalPromptContent::accessFor(std::optional<std::size_t> buttonIndex) const {
  // An empty optional equals no index, so a dismissed prompt falls through to the refusal, as does
  // index 2. With viewOnlyFirst set, 0 grants viewing and 1 full control; otherwise they swap,
  // matching the button order from make().
  if (buttonIndex == 0) return viewOnlyFirst ? AccessMode::viewOnly : AccessMode::fullControl;
  if (buttonIndex == 1) return viewOnlyFirst ? AccessMode::fullControl : AccessMode::viewOnly;
  return std::nullopt;
}

ApprovalPrompt::ApprovalPrompt(std::shared_ptr<ApprovalPresenter> presenter, std::shared_ptr<const HostUIState> state)
    : presenter_(std::move(presenter)), state_(std::move(state)) {}

void ApprovalPrompt::promptApproval(const std::string& peerName, const std::string& platform,
                                    const std::string& remote, AccessMode requestedAccess, std::size_t activeCount,
                                    std::function<void(std::optional<AccessMode>)> completion) {
  // Read when the request arrives, so a later change of the setting leaves prompts already waiting
  // as they are. Without a state object the setting counts as off.
  const bool defaultViewOnly = state_ && state_->fields().defaultViewOnly;
  waiting_.push_back({ApprovalPromptContent::make(peerName, platform, remote, requestedAccess, activeCount,
                                                  defaultViewOnly),
                      std::move(completion)});
  if (!showing_) showNext();
}

void ApprovalPrompt::showNext() {
  if (waiting_.empty()) return;
  // Set before presenting, so that an answer given from inside present() can clear it again
  // without being overwritten.
  showing_ = true;
  // Shared because std::function needs a copyable callable; all copies of the answer callback then
  // see the same completion, which the first answer takes away.
  auto request = std::make_shared<Request>(std::move(waiting_.front()));
  waiting_.pop_front();
  const auto content = request->content;
  presenter_->present(content, [weak = weak_from_this(), request](std::optional<std::size_t> buttonIndex) {
    // A presenter that reports twice still completes once.
    auto completion = std::exchange(request->completion, nullptr);
    if (!completion) return;
    // Runs while showing_ is still true, so a new request made from inside the completion joins
    // the queue rather than jumping ahead of those waiting.
    completion(request->content.accessFor(buttonIndex));
    // The weak pointer lets the prompt object go away while a question is open; the completion has
    // still been called, and just the queue stops.
    if (auto self = weak.lock()) {
      self->showing_ = false;
      self->showNext();
    }
  });
}

}  // namespace kelvarin
