#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinCore/MacBrand.h"
#include "KelvarinCore/UIFontLibrary.h"
#include "KelvarinCore/UIFrame.h"
#include "KelvarinCore/UIHitMap.h"
#include "KelvarinCore/UITween.h"
#include "KelvarinCore/UIView.h"
#include "KelvarinPlatform/PointerInputQueue.h"

struct ImGuiContext;
struct ImDrawData;

namespace kelvarin::ui {

// The interface scale of a screen: whole pixels per point from the X resource Xft.dpi (96 per scale step),
// at least 1. An absent or unreadable value gives 1.
int uiScaleForDPI(std::optional<double> dpi);

// Keys that scripted input and the window back ends send, independent of any keyboard layout.
enum class UIKey { enter, escape, tab, backspace, leftArrow, rightArrow, upArrow, downArrow };

// One window's interface: its own ImGui context over the one shared font atlas, a zeroed style whose
// colours come only from the palette, the tweens, and the hit map of the last frame. Each frame lays a view
// (built anew from the state it shows) over the whole window. Pointer input comes from the window back end
// through `pointerInput()` (each press and release in a frame of its own) or, in tests, from the scripted
// queue, one step per frame; keys and text from the window back end or the script. Main thread.
class UIContext {
 public:
  using Content = std::function<View(Frame&)>;

  UIContext(UIFontLibrary& fonts, const Clock& clock);
  ~UIContext();
  UIContext(const UIContext&) = delete;
  UIContext& operator=(const UIContext&) = delete;

  ImGuiContext* imgui() const { return context_; }
  UIFontLibrary& fonts() { return fonts_; }
  // Makes this window's context the current one (every ImGui call goes to the current context).
  void makeCurrent() const;

  // Lays out and draws one frame of `content` over a window of `width` × `height` pixels at `scale`
  // pixels per point; controls clicked in it act afterwards. Leaves the draw data for the renderer
  // (`drawData`) until the next frame. When the frame met glyphs the atlas lacks, the atlas is rebuilt
  // and the frame drawn once more, so no frame is shown with missing text.
  void frame(int width, int height, double scale, const Content& content);
  ImDrawData* drawData() const;
  const HitMap& hitMap() const { return hitMap_; }
  // Whether the last frame asked for another (a tween running, an input step pending), or after how long.
  bool wantsFrame() const { return wantsFrame_ || !script_.empty() || !pointerInput_.empty(); }
  std::optional<std::chrono::microseconds> frameAfter() const { return frameAfter_; }

  // The window back end's pointer input: each frame takes what it sees from here.
  platform::PointerInputQueue& pointerInput() { return pointerInput_; }

  // Scripted input, fed to ImGui one step per frame.
  void scriptMouseMove(float x, float y);
  // A press and release of `button` (0 primary, 1 secondary) at (x, y).
  void scriptClick(float x, float y, int button = 0);
  // A click in the middle of a rectangle of the hit map.
  void scriptClick(const Rect& pixels) { scriptClick(pixels.midX(), pixels.midY()); }
  // `notches` turns of the wheel (positive away from the user: the content moves down) with the pointer at (x, y).
  void scriptWheel(float x, float y, float notches);
  void scriptText(std::string utf8);
  void scriptKey(UIKey key);
  bool scriptPending() const { return !script_.empty(); }
  // Draws frames of `content` until the scripted input is used up, plus one to show the outcome.
  void runScript(int width, int height, double scale, const Content& content);

  // Called before the context is destroyed, while it is current (the renderer's per-context clean-up).
  void setOnDestroy(std::function<void()> action) { onDestroy_ = std::move(action); }
  // The atlas generation whose texture the renderer made for this context.
  std::uint64_t textureGeneration = 0;

 private:
  struct Step {
    enum class Kind { move, press, release, text, key, wheel } kind;
    float x = 0;
    float y = 0;
    std::string text;
    UIKey key = UIKey::enter;
    int button = 0;
    float notches = 0;
  };
  void applyStep(const Step& step);
  void applyPointer(const platform::PointerInput& input);
  void releaseKeys();
  bool drawOnce(int width, int height, double scale, const Content& content);

  UIFontLibrary& fonts_;
  const Clock& clock_;
  ImGuiContext* context_ = nullptr;
  Tweens tweens_;
  HitMap hitMap_;
  std::deque<Step> script_;
  platform::PointerInputQueue pointerInput_;
  // The pointer as this context's frames see it, whatever a window back end reads from the system.
  static constexpr int kPointerButtons = 5;
  float pointerX_;
  float pointerY_;
  bool buttonsDown_[kPointerButtons] = {};
  float wheelX_ = 0;
  float wheelY_ = 0;
  std::vector<int> keysHeld_;
  // The keys down as the last frame saw them: a change is input that frame took.
  std::array<bool, 512> keysSeen_ = {};
  bool wantsFrame_ = false;
  std::optional<std::chrono::microseconds> frameAfter_;
  std::uint64_t lastFrameMicros_ = 0;
  std::function<void()> onDestroy_;
};

// Sets every ImGui style value to zero and every colour to transparent, then gives the few colours ImGui's
// own widgets draw (text, selection, caret, pop-ups) their palette values.
void applyZeroedStyle(double scale);

}  // namespace kelvarin::ui
