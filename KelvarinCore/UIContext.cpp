/*
 * Runs one window's interface as a series of ImGui frames. Each frame takes one scripted step or,
 * with the script empty, the queued pointer input, copies the resulting pointer state into ImGui's
 * io and draws. A drawing pass has the content callback build a view, places it over the whole
 * window, renders, and then runs the actions the view deferred. If the pass met glyphs the atlas
 * lacks, a second one follows the rebuild. ImGui works on whichever context is current, so the
 * private helpers rely on the frame call having made this one current.
 */
#include "KelvarinCore/UIContext.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

namespace kelvarin::ui {

namespace {

constexpr double kPointsPerInch = 96;
// A frame that met new glyphs is drawn again after the rebuild; a second miss is not worth a third pass.
constexpr int kMaxPassesPerFrame = 2;
// ImGui needs a positive time step; the first frame and two frames in the same microsecond get this one.
constexpr float kMinimumDeltaSeconds = 1.0f / 1000.0f;

ImGuiKey imguiKey(UIKey key) {
  switch (key) {
    case UIKey::enter: return ImGuiKey_Enter;
    case UIKey::escape: return ImGuiKey_Escape;
    case UIKey::tab: return ImGuiKey_Tab;
    case UIKey::backspace: return ImGuiKey_Backspace;
    case UIKey::leftArrow: return ImGuiKey_LeftArrow;
    case UIKey::rightArrow: return ImGuiKey_RightArrow;
    case UIKey::upArrow: return ImGuiKey_UpArrow;
    case UIKey::downArrow: return ImGuiKey_DownArrow;
  }
  return ImGuiKey_Enter;
}

ImVec4 vec(const BrandColor& color) { return ImVec4(color.red, color.green, color.blue, color.alpha); }

}  // namespace

int uiScaleForDPI(std::optional<double> dpi) {
  if (!dpi || !std::isfinite(*dpi) || *dpi <= 0) return 1;
  // Rounds to the nearest whole step: 144 dpi is 1.5 steps and gives 2, 120 is 1.25 and gives 1,
  // and 40 rounds to 0, which the maximum lifts to 1.
  return std::max(1, static_cast<int>(std::lround(*dpi / kPointsPerInch)));
}

void applyZeroedStyle(double scale) {
  ImGuiStyle& style = ImGui::GetStyle();
  // Starting from a fresh style keeps anything changed since the last pass from carrying over, so
  // the result depends on the scale alone.
  style = ImGuiStyle();
  style.WindowPadding = style.FramePadding = style.ItemSpacing = style.ItemInnerSpacing = ImVec2(0, 0);
  style.CellPadding = style.TouchExtraPadding = style.DisplayWindowPadding = style.DisplaySafeAreaPadding = ImVec2(0, 0);
  style.WindowRounding = style.ChildRounding = style.FrameRounding = style.PopupRounding = 0;
  style.ScrollbarRounding = style.GrabRounding = style.TabRounding = 0;
  style.WindowBorderSize = style.ChildBorderSize = style.PopupBorderSize = style.FrameBorderSize = 0;
  style.TabBorderSize = 0;
  style.IndentSpacing = style.ColumnsMinSpacing = 0;
  // ImGui asserts that the minimum window size is at least 1, so this one can't be zero.
  style.WindowMinSize = ImVec2(1, 1);
  // Six points in pixels, so 12 at scale 2.
  style.ScrollbarSize = static_cast<float>(6 * scale);
  style.GrabMinSize = static_cast<float>(6 * scale);
  style.AntiAliasedLines = style.AntiAliasedFill = true;
  // Everything is made transparent first, so a widget colour that isn't set below draws nothing.
  for (auto& color : style.Colors) color = ImVec4(0, 0, 0, 0);
  style.Colors[ImGuiCol_Text] = vec(MacBrand::paper);
  style.Colors[ImGuiCol_TextDisabled] = vec(MacBrand::muted);
  style.Colors[ImGuiCol_TextSelectedBg] = vec(MacBrand::lime.opacity(0.35f));
  style.Colors[ImGuiCol_PopupBg] = vec(MacBrand::panel);
  style.Colors[ImGuiCol_Border] = vec(MacBrand::line);
  style.Colors[ImGuiCol_ScrollbarGrab] = vec(MacBrand::dim);
  style.Colors[ImGuiCol_ScrollbarGrabHovered] = vec(MacBrand::muted);
  style.Colors[ImGuiCol_ScrollbarGrabActive] = vec(MacBrand::soft);
  style.Colors[ImGuiCol_ModalWindowDimBg] = vec(MacBrand::ink.opacity(0.6f));
}

UIContext::UIContext(UIFontLibrary& fonts, const Clock& clock)
    : fonts_(fonts), clock_(clock), tweens_(clock), pointerX_(-FLT_MAX), pointerY_(-FLT_MAX) {
  // Creating a window's context leaves the one that was current in place; only when there was none
  // does the new one stay current.
  ImGuiContext* previous = ImGui::GetCurrentContext();
  context_ = ImGui::CreateContext(&fonts_.atlas());
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigInputTextCursorBlink = false;
  // Scripted keys use ImGui's own key numbers; a window back end installs its own map.
  for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
  ImGui::SetCurrentContext(previous != nullptr ? previous : context_);
}

UIContext::~UIContext() {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(context_);
  if (onDestroy_) onDestroy_();
  ImGui::DestroyContext(context_);
  // When this context was itself the current one, none is left current, since the pointer now
  // refers to a destroyed context.
  ImGui::SetCurrentContext(previous != context_ ? previous : nullptr);
}

void UIContext::makeCurrent() const { ImGui::SetCurrentContext(context_); }

ImDrawData* UIContext::drawData() const {
  makeCurrent();
  return ImGui::GetDrawData();
}

void UIContext::scriptMouseMove(float x, float y) { script_.push_back({Step::Kind::move, x, y, {}, UIKey::enter}); }

void UIContext::scriptClick(float x, float y, int button) {
  // Three steps take three frames, so ImGui sees the pointer arrive, the button go down and the
  // button come up as separate changes.
  script_.push_back({Step::Kind::move, x, y, {}, UIKey::enter, button});
  script_.push_back({Step::Kind::press, x, y, {}, UIKey::enter, button});
  script_.push_back({Step::Kind::release, x, y, {}, UIKey::enter, button});
}

void UIContext::scriptWheel(float x, float y, float notches) {
  script_.push_back({Step::Kind::move, x, y, {}, UIKey::enter});
  script_.push_back({Step::Kind::wheel, x, y, {}, UIKey::enter, 0, notches});
}

void UIContext::scriptText(std::string utf8) { script_.push_back({Step::Kind::text, 0, 0, std::move(utf8), UIKey::enter}); }

void UIContext::scriptKey(UIKey key) { script_.push_back({Step::Kind::key, 0, 0, {}, key}); }

// Lets go of the keys that scripted steps pressed for the previous frame. Keys a window back end
// holds down aren't in the list and stay as they are.
void UIContext::releaseKeys() {
  ImGuiIO& io = ImGui::GetIO();
  for (int key : keysHeld_) io.KeysDown[key] = false;
  keysHeld_.clear();
}

void UIContext::applyStep(const Step& step) {
  ImGuiIO& io = ImGui::GetIO();
  switch (step.kind) {
    case Step::Kind::move:
      applyPointer({.kind = platform::PointerInput::Kind::moved, .x = step.x, .y = step.y});
      break;
    case Step::Kind::press:
    case Step::Kind::release:
      applyPointer({.kind = platform::PointerInput::Kind::button, .x = step.x, .y = step.y, .button = step.button,
                    .down = step.kind == Step::Kind::press});
      break;
    case Step::Kind::text: io.AddInputCharactersUTF8(step.text.c_str()); break;
    case Step::Kind::wheel: applyPointer({.kind = platform::PointerInput::Kind::wheel, .wheelY = step.notches}); break;
    case Step::Kind::key: {
      // The slot is looked up through the map because a back end may have installed its own
      // numbering. The slot itself is remembered, so the release clears exactly what was set here.
      const int index = io.KeyMap[imguiKey(step.key)];
      io.KeysDown[index] = true;
      keysHeld_.push_back(index);
      break;
    }
  }
}

void UIContext::applyPointer(const platform::PointerInput& input) {
  using Kind = platform::PointerInput::Kind;
  switch (input.kind) {
    case Kind::moved:
      pointerX_ = input.x;
      pointerY_ = input.y;
      break;
    case Kind::left:
      // ImGui reads this position as no mouse at all, so nothing stays hovered after the pointer
      // has left. Button states are kept.
      pointerX_ = pointerY_ = -FLT_MAX;
      break;
    case Kind::button:
      pointerX_ = input.x;
      pointerY_ = input.y;
      // A button number outside 0 to 4 still moves the pointer but is otherwise ignored, which
      // keeps the index inside the array.
      if (input.button >= 0 && input.button < kPointerButtons) buttonsDown_[input.button] = input.down;
      break;
    case Kind::wheel:
      // Turns add up until a frame takes them: events of 1 and 0.5 before the same frame scroll by
      // 1.5.
      wheelX_ += input.wheelX;
      wheelY_ += input.wheelY;
      break;
  }
}

bool UIContext::drawOnce(int width, int height, double scale, const Content& content) {
  // The rebuild has to come before NewFrame, because ImGui locks the atlas while a frame is open.
  // Glyphs found missing during a pass therefore wait for the next one.
  if (fonts_.needsRebuild()) fonts_.rebuild();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
  const std::uint64_t now = clock_.nowMicros();
  // Microseconds become seconds: a gap of 16,000 gives 0.016, while a gap of 400 would give 0.0004
  // and is raised to 0.001 below.
  const float delta = lastFrameMicros_ == 0 || now <= lastFrameMicros_
                          ? kMinimumDeltaSeconds
                          : static_cast<float>(now - lastFrameMicros_) / 1e6f;
  io.DeltaTime = std::max(delta, kMinimumDeltaSeconds);
  lastFrameMicros_ = now;
  applyZeroedStyle(scale);

  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  constexpr ImGuiWindowFlags kRootFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                          ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                          ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav |
                                          ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoFocusOnAppearing;
  ImGui::Begin("##window", nullptr, kRootFlags);
  // Cleared on every pass, so after a redraw the map holds the rectangles of the last pass only.
  hitMap_.clear();
  Frame frame(fonts_, tweens_, hitMap_, clock_, scale, true);
  const View root = content(frame);
  if (root) {
    const float points = static_cast<float>(scale);
    // Layout works in points: a window 800 pixels wide at scale 2 is laid out 400 points wide.
    frame.place(*root, Rect{0, 0, static_cast<float>(width) / points, static_cast<float>(height) / points});
  }
  ImGui::End();
  ImGui::Render();
  tweens_.sweep();
  wantsFrame_ = frame.wantsFrame() || tweens_.running();
  frameAfter_ = frame.frameAfter();
  // Actions wait until the frame is closed and rendered, so they can change the state that the
  // view was built from without disturbing the layout in progress. If a second pass follows, its
  // view is built after they ran.
  for (auto& action : frame.takeDeferred()) action();
  return fonts_.needsRebuild();
}

void UIContext::frame(int width, int height, double scale, const Content& content) {
  makeCurrent();
  releaseKeys();
  bool tookInput = false;
  // The script goes first: while it has steps, queued pointer input stays in its queue for a later
  // frame.
  if (!script_.empty()) {
    applyStep(script_.front());
    script_.pop_front();
    tookInput = true;
  } else {
    const auto inputs = pointerInput_.takeFrame();
    for (const auto& input : inputs) applyPointer(input);
    tookInput = !inputs.empty();
  }
  // The pointer as this context saw it, over whatever a window back end read from the system.
  ImGuiIO& io = ImGui::GetIO();
  // Keys and text the window back end handed to ImGui since the last frame.
  if (io.InputQueueCharacters.Size > 0) tookInput = true;
  // Compares each key with what the previous frame saw, so a release counts as input just as a
  // press does, while a key that is merely held doesn't.
  for (std::size_t key = 0; key < keysSeen_.size(); ++key) {
    if (keysSeen_[key] != io.KeysDown[key]) tookInput = true;
    keysSeen_[key] = io.KeysDown[key];
  }
  io.MousePos = ImVec2(pointerX_, pointerY_);
  for (int button = 0; button < kPointerButtons; ++button) io.MouseDown[button] = buttonsDown_[button];
  // Reading the wheel also resets it, so one turn isn't applied again by the next frame.
  io.MouseWheel = std::exchange(wheelY_, 0.0f);
  io.MouseWheelH = std::exchange(wheelX_, 0.0f);
  if (io.MouseWheel != 0 || io.MouseWheelH != 0) tookInput = true;
  for (int pass = 0; pass < kMaxPassesPerFrame; ++pass) {
    // Usually ends after the first pass. If the second also meets missing glyphs, the loop stops
    // anyway and the next frame begins with the rebuild.
    if (!drawOnce(width, height, scale, content)) break;
    // Typed text was consumed by the first pass; the second sees the same mouse, so nothing acts twice.
  }
  // What input did (a control that acted, a menu that opened and shows only from its second frame) is
  // drawn by the frame after it: a window draws until its input is used up, and once more.
  if (tookInput) wantsFrame_ = true;
}

void UIContext::runScript(int width, int height, double scale, const Content& content) {
  while (!script_.empty()) frame(width, height, scale, content);
  // Runs with the script empty, so it shows what the last step caused and releases a key that step
  // pressed. A scripted click of three steps thus draws four frames, and an empty script draws
  // one.
  frame(width, height, scale, content);
}

}  // namespace kelvarin::ui
