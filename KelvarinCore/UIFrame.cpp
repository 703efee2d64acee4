/*
 * Answers layout questions in points for one frame, using fonts that are baked in pixels. Text
 * measurement goes through the font library, which also notes the glyphs it is asked about, so
 * measuring alone can make a rebuild necessary. Sizes of nodes are cached for the life of the
 * frame, while animations and delays only record a wish for a later frame.
 */
#include "KelvarinCore/UIFrame.h"

#include <imgui.h>

#include <cmath>

#include "KelvarinCore/UIView.h"

namespace kelvarin::ui {

Frame::Frame(UIFontLibrary& fonts, Tweens& tweens, HitMap& hitMap, const Clock& clock, double scale, bool drawing)
    : fonts_(fonts), tweens_(tweens), hitMap_(hitMap), clock_(clock), scale_(scale), drawing_(drawing) {}

UIFontLibrary::Resolved Frame::font(const FontRequest& request, std::string_view text) {
  return fonts_.font(request, scale_, text);
}

float Frame::lineHeight(const FontRequest& request) {
  const auto resolved = font(request, {});
  if (resolved.font == nullptr || resolved.font->FontSize <= 0) return static_cast<float>(request.size);
  const float factor = resolved.pixelSize / resolved.font->FontSize;
  return (resolved.font->Ascent - resolved.font->Descent) * factor / static_cast<float>(scale_);
}

float Frame::textWidth(const FontRequest& request, std::string_view text, float tracking) {
  const auto resolved = font(request, text);
  if (resolved.font == nullptr) return 0;
  const float factor = resolved.pixelSize / resolved.font->FontSize / static_cast<float>(scale_);
  float width = 0;
  int count = 0;
  forEachCodePoint(text, [&](char32_t c) {
    // Glyphs are 16-bit here, so a code point above 0xFFFF is measured as the replacement
    // character.
    width += resolved.font->GetCharAdvance(static_cast<ImWchar>(c <= 0xFFFF ? c : 0xFFFD)) * factor;
    ++count;
  });
  if (count > 1) width += tracking * static_cast<float>(count - 1);
  return width;
}

double Frame::animate(std::string_view key, double target, Animation animation) {
  const double value = tweens_.value(key, target, animation);
  // Frames keep being requested until the tween returns exactly the target.
  if (value != target) requestFrame();
  return value;
}

void Frame::requestFrameAfter(std::chrono::microseconds delay) {
  // The shortest delay wins: after 500 and then 200, a later 300 changes nothing.
  if (!frameAfter_ || delay < *frameAfter_) frameAfter_ = delay;
}

ImDrawList& Frame::drawList() { return *ImGui::GetWindowDrawList(); }

Size Frame::measure(Node& node, Proposal proposal) {
  // Absent dimensions key as a negative width, which no proposal has. An element made during the frame
  // where one measured before it was freed is measured anew.
  constexpr float absent = -1;
  const auto key = std::make_tuple(node.identity(), proposal.width.value_or(absent),
                                   proposal.height.value_or(absent));
  if (auto it = measured_.find(key); it != measured_.end()) return it->second;
  const Size size = node.measure(*this, proposal);
  measured_.emplace(key, size);
  return size;
}

void Frame::place(Node& node, const Rect& rect) { node.draw(*this, rect); }

}  // namespace kelvarin::ui
