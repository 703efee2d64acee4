/*
 * Adds behaviour to views the UI library draws: an action for Return, an eased turn, a timed
 * redraw, and a padded card. The first three wrap their content in a node that measures exactly
 * like it, so wrapping leaves the layout alone, and do their extra work in draw(). The nodes
 * change none of their own members; what must last between frames is kept by the frame or behind
 * the caller's callbacks.
 */
#include "KelvarinHost/HostUIViewsSupport.h"

#include <imgui.h>

#include "KelvarinCore/UIFrame.h"

namespace kelvarin::hostui {

using namespace ui;

namespace {

// A wrapper that lays its content out unchanged and does something extra while drawing.
class WrapperNode : public Node {
 public:
  explicit WrapperNode(View content) : content_(std::move(content)) {}
  Size measure(Frame& frame, Proposal proposal) override { return frame.measure(*content_, proposal); }
  bool fillsWidth() const override { return content_->fillsWidth(); }
  bool fillsHeight() const override { return content_->fillsHeight(); }
  bool canShrinkWidth() const override { return content_->canShrinkWidth(); }

 protected:
  View content_;
};

class DefaultActionNode final : public WrapperNode {
 public:
  DefaultActionNode(View content, std::function<void()> action) : WrapperNode(std::move(content)), action_(std::move(action)) {}
  void draw(Frame& frame, const Rect& rect) override {
    frame.place(*content_, rect);
    // A pass that does not draw must not run the action, or one key press could count more than
    // once.
    if (!frame.isDrawing() || !action_) return;
    // A text field that has the keyboard takes its own Return.
    if (ImGui::GetIO().WantTextInput) return;
    // The false argument turns key repeat off, so holding Return runs the action once.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
        ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false)) {
      // Deferred because the action may close the window whose views are still being drawn.
      frame.defer(action_);
    }
  }

 private:
  std::function<void()> action_;
};

class EasedRotationNode final : public WrapperNode {
 public:
  EasedRotationNode(View content, std::string key, float radians)
      : WrapperNode(std::move(content)), key_(std::move(key)), radians_(radians) {}
  void draw(Frame& frame, const Rect& rect) override {
    // The view tree is rebuilt for every frame, so the progress of the turn is kept by the frame
    // under key_ and not in this node.
    const auto angle = static_cast<float>(frame.animate(key_, radians_, Animation::switchEaseOut()));
    // At angle zero the content is placed as it is. Any other angle turns only the drawing:
    // measure() still reports the unturned size.
    View turned = angle == 0 ? content_ : rotation(content_, angle);
    frame.place(*turned, rect);
  }

 private:
  std::string key_;
  float radians_;
};

class RedrawWhileNode final : public WrapperNode {
 public:
  RedrawWhileNode(View content, std::function<bool()> pending, std::chrono::microseconds interval)
      : WrapperNode(std::move(content)), pending_(std::move(pending)), interval_(interval) {}
  void draw(Frame& frame, const Rect& rect) override {
    frame.place(*content_, rect);
    // Each frame asks for just one more, so the redraws end by themselves. With a 100 ms interval
    // and 250 ms left to run, frames follow at about 100, 200 and 300 ms, and the last one finds
    // nothing pending.
    if (pending_ && pending_()) frame.requestFrameAfter(interval_);
  }

 private:
  std::function<bool()> pending_;
  std::chrono::microseconds interval_;
};

}  // namespace

View card(View content, BrandColor fillColor, float radius, Insets insets, std::optional<BrandColor> outline) {
  // The fill goes in first so that the outline lies over it.
  std::vector<View> layers{fill(Shape::rounded(radius), fillColor)};
  if (outline) layers.push_back(stroke(Shape::rounded(radius), *outline, 1, true));
  // Padding is applied before the background, so the fill covers the insets too: content 100
  // points wide with 12 on each side gives a card 124 wide.
  return background(padding(std::move(content), insets), zstack(Alignment::center(), std::move(layers)));
}

View defaultAction(View content, std::function<void()> action) {
  return std::make_shared<DefaultActionNode>(std::move(content), std::move(action));
}

View easedRotation(View content, std::string key, float radians) {
  return std::make_shared<EasedRotationNode>(std::move(content), std::move(key), radians);
}

View redrawWhile(View content, std::function<bool()> pending, std::chrono::microseconds interval) {
  return std::make_shared<RedrawWhileNode>(std::move(content), std::move(pending), interval);
}

}  // namespace kelvarin::hostui
