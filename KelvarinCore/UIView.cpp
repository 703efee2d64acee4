/*
 * Builds the interface as a tree of nodes and draws it through Dear ImGui. The factory functions
 * at the end wrap content in the private node classes; a parent measures a child against a
 * proposal, where an unset length asks for the ideal one, and then places it in a rectangle.
 * Layout uses unscaled units, which become pixels when a node draws or enters itself in the hit
 * map. A walk can also run while the frame is not drawing, and then the controls make no ImGui
 * calls. Callbacks are handed to the frame's `defer` instead of being run in the middle of the
 * walk.
 */
#include "KelvarinCore/UIView.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numeric>

#include "KelvarinCore/UISymbols.h"

namespace kelvarin::ui {

// Numbers the nodes from 0 across the whole process. Relaxed ordering is enough because only the
// uniqueness of the number matters, not its order against other memory.
Node::Node() {
  static std::atomic<std::uint64_t> made{0};
  identity_ = made.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// How long the pointer rests on a control before its tooltip shows.
constexpr std::chrono::milliseconds kTooltipDelay{500};
constexpr float kTooltipPadding = 6;
constexpr float kTooltipGap = 6;
constexpr std::string_view kEllipsis = "\u2026";


Rect toPixels(const Frame& frame, const Rect& rect) { return rect.scaled(static_cast<float>(frame.scale())); }

// Characters between which a line may break although no space separates them.
bool breaksAround(char32_t c) { return c >= 0x2E80 && !(c >= 0xF000 && c <= 0xF3FF); }

struct Line {
  std::string content;
  float width = 0;
};

// Wraps its text in `measure` and again in `draw`, so the lines drawn follow the width finally
// given, which may differ from the one that was proposed.
class TextNode final : public Node {
 public:
  TextNode(std::string content, FontRequest font, BrandColor color, TextOptions options)
      : content_(std::move(content)), font_(std::move(font)), color_(color), options_(options) {}

  // Reports the widest line rather than the offered width, so short text takes only the room it
  // needs. Empty text still keeps the height of one line.
  Size measure(Frame& frame, Proposal proposal) override {
    const auto lines = layoutLines(frame, proposal.width);
    float width = 0;
    for (const auto& line : lines) width = std::max(width, line.width);
    return {width, frame.lineHeight(font_) * static_cast<float>(std::max<std::size_t>(lines.size(), 1))};
  }

  void draw(Frame& frame, const Rect& rect) override {
    const auto lines = layoutLines(frame, rect.width);
    const auto resolved = frame.font(font_, content_);
    const float lineHeight = frame.lineHeight(font_);
    ImDrawList& list = frame.drawList();
    const unsigned color = packedColor(color_);
    float y = rect.y;
    for (const auto& line : lines) {
      float x = rect.x;
      if (options_.alignment == HorizontalAlignment::center) x += (rect.width - line.width) / 2;
      if (options_.alignment == HorizontalAlignment::trailing) x += rect.width - line.width;
      // Positions are rounded only here, while y itself stays exact, so the rounding does not add
      // up: with a line height of 13.3 at scale 1 the lines start at 0, 13, 27 and 40.
      drawLine(frame, list, resolved, line.content, std::round(frame.px(x)), std::round(frame.px(y)), color);
      y += lineHeight;
    }
    // Records the full text even when the drawn lines were cut short, so it can still be found by
    // its label.
    frame.hitMap().add({HitMap::Kind::text, {}, content_, toPixels(frame, rect)});
  }

  bool canShrinkWidth() const override { return true; }

 private:
  void drawLine(Frame& frame, ImDrawList& list, const UIFontLibrary::Resolved& resolved, const std::string& line,
                float x, float y, unsigned color) const {
    if (resolved.font == nullptr || line.empty()) return;
    if (options_.tracking == 0) {
      list.AddText(resolved.font, resolved.pixelSize, ImVec2(x, y), color, line.data(), line.data() + line.size());
      return;
    }
    // Tracking: every glyph on its own, the extra space after each.
    const float factor = resolved.pixelSize / resolved.font->FontSize;
    const float extra = frame.px(options_.tracking);
    std::size_t offset = 0;
    forEachCodePoint(line, [&](char32_t c) {
      // ImWchar can be 16 bits wide, where U+1F600 would be cut down to the unrelated U+F600.
      // Characters beyond U+FFFF therefore become the replacement character.
      const ImWchar glyph = static_cast<ImWchar>(c <= 0xFFFF ? c : 0xFFFD);
      // Room for the longest UTF-8 sequence, four bytes, and the terminator by which AddText finds
      // the end.
      char encoded[5] = {};
      ImTextCharToUtf8(encoded, glyph);
      list.AddText(resolved.font, resolved.pixelSize, ImVec2(std::round(x), y), color, encoded);
      // The advance is given at the font's own size and the factor converts it: 8 in a font of
      // size 16 is 6 when drawn at 12. x is kept unrounded so that errors do not build up along
      // the line.
      x += resolved.font->GetCharAdvance(glyph) * factor + extra;
      ++offset;
    });
  }

  // Splits the text at its newlines, wraps each paragraph and then applies the line limit, where 0
  // or less means no limit. The search continues behind a final newline, so "a\n" gives two lines,
  // "a" and an empty one.
  std::vector<Line> layoutLines(Frame& frame, std::optional<float> maxWidth) const {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = content_.find('\n', start);
      wrapParagraph(frame, std::string_view(content_).substr(start, end == std::string::npos ? std::string::npos : end - start),
                    maxWidth, lines);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (options_.lineLimit > 0 && lines.size() > static_cast<std::size_t>(options_.lineLimit)) {
      lines.resize(static_cast<std::size_t>(options_.lineLimit));
      // Text was dropped below this line, so it gets an ellipsis even if it had room to spare.
      // Characters go from its end until line and ellipsis fit together; when the ellipsis alone
      // is too wide, the loop stops at the empty string and the ellipsis stays.
      Line& last = lines.back();
      const float limit = maxWidth.value_or(kInfinity);
      std::string cut = last.content;
      while (!cut.empty() && frame.textWidth(font_, cut + std::string(kEllipsis), options_.tracking) > limit) popCodePoint(cut);
      last.content = cut + std::string(kEllipsis);
      last.width = frame.textWidth(font_, last.content, options_.tracking);
    }
    return lines;
  }

  // Removes one whole character: continuation bytes go until the lead byte has gone too, so no
  // half sequence is left behind. For "é" (C3 A9) that is A9, then C3.
  static void popCodePoint(std::string& text) {
    while (!text.empty()) {
      const auto byte = static_cast<unsigned char>(text.back());
      text.pop_back();
      if ((byte & 0xC0) != 0x80) break;
    }
  }

  // Greedy wrapping: as many characters on a line as fit; a line breaks after a space or next to a CJK
  // character when it can, else before the character that does not fit.
  void wrapParagraph(Frame& frame, std::string_view paragraph, std::optional<float> maxWidth,
                     std::vector<Line>& lines) const {
    const float fullWidth = frame.textWidth(font_, paragraph, options_.tracking);
    // Without a width nothing wraps. The hundredth absorbs float rounding, so that text given back
    // the very width it measured does not break in two.
    if (!maxWidth || fullWidth <= *maxWidth + 0.01f) {
      lines.push_back({std::string(paragraph), fullWidth});
      return;
    }
    struct Glyph {
      std::size_t begin;
      std::size_t end;
      char32_t c;
    };
    std::vector<Glyph> glyphs;
    std::size_t position = 0;
    forEachCodePoint(paragraph, [&](char32_t c) {
      // The callback receives only the decoded character, so its byte length is found again from
      // the lead byte: E2 means three. The length is capped at what the paragraph has left, for a
      // sequence that is broken off at the end.
      std::size_t length = 1;
      const auto lead = static_cast<unsigned char>(paragraph[position]);
      if (lead >= 0xF0) length = 4;
      else if (lead >= 0xE0) length = 3;
      else if (lead >= 0xC0) length = 2;
      length = std::min(length, paragraph.size() - position);
      glyphs.push_back({position, position + length, c});
      position += length;
    });
    std::size_t lineStart = 0;
    while (lineStart < glyphs.size()) {
      // The index at which the next line would start if this one ended at the latest permitted
      // place. While it equals `lineStart`, no such place has been found.
      std::size_t lastBreak = lineStart;
      std::size_t i = lineStart;
      for (; i < glyphs.size(); ++i) {
        const auto candidate = paragraph.substr(glyphs[lineStart].begin, glyphs[i].end - glyphs[lineStart].begin);
        // The first character is accepted whatever its width. Each line thus consumes at least one
        // character, and the outer loop ends even when the width is 0.
        if (i > lineStart && frame.textWidth(font_, candidate, options_.tracking) > *maxWidth) break;
        if (glyphs[i].c == ' ' || breaksAround(glyphs[i].c)) lastBreak = i + 1;
        if (i + 1 < glyphs.size() && breaksAround(glyphs[i + 1].c)) lastBreak = i + 1;
      }
      // With room for 7 equally wide characters, "hello world" stops at i = 7. The space has set
      // `lastBreak` to 6, so the line is "hello" once its space is trimmed, and the next one
      // starts at the "w". A word without a break is cut at i, and a rest that fits is taken
      // whole.
      std::size_t lineEnd = i;
      if (i < glyphs.size() && lastBreak > lineStart) lineEnd = lastBreak;
      std::string_view content = paragraph.substr(glyphs[lineStart].begin, glyphs[lineEnd - 1].end - glyphs[lineStart].begin);
      while (!content.empty() && content.back() == ' ') content.remove_suffix(1);
      // Measured after trimming, so that centred and trailing lines are aligned by their visible
      // text.
      lines.push_back({std::string(content), frame.textWidth(font_, content, options_.tracking)});
      // Spaces at the break are skipped. The next line starts flush, and a paragraph that ends in
      // spaces gets no empty line for them.
      lineStart = lineEnd;
      while (lineStart < glyphs.size() && glyphs[lineStart].c == ' ') ++lineStart;
    }
  }

  std::string content_;
  FontRequest font_;
  BrandColor color_;
  TextOptions options_;
};

// Takes no room of its own, but in a stack it still counts as a child and has spacing around it,
// whereas a null view is dropped by the stack.
class EmptyNode final : public Node {
 public:
  Size measure(Frame&, Proposal) override { return {}; }
  void draw(Frame&, const Rect&) override {}
};

// A stack recognises a spacer by its `spacerLength` and sizes it without measuring. In other
// containers it takes whatever is offered, but no less than its minimum in both directions.
class SpacerNode final : public Node {
 public:
  explicit SpacerNode(float minLength) : minLength_(minLength) {}
  Size measure(Frame&, Proposal proposal) override {
    return {std::max(minLength_, proposal.width.value_or(0)), std::max(minLength_, proposal.height.value_or(0))};
  }
  void draw(Frame&, const Rect&) override {}
  std::optional<float> spacerLength() const override { return minLength_; }

 private:
  float minLength_;
};

// The stacks: one axis is the stack's (children side by side along it), the other is across.
class StackNode final : public Node {
 public:
  StackNode(bool horizontal, HorizontalAlignment hAlign, VerticalAlignment vAlign, float spacing,
            std::vector<View> children)
      : horizontal_(horizontal), hAlign_(hAlign), vAlign_(vAlign), spacing_(spacing), children_(std::move(children)) {
    // Null children go before any layout, so a caller can pass null for an optional part and no
    // gap is left in its place.
    children_.erase(std::remove(children_.begin(), children_.end(), nullptr), children_.end());
  }

  Size measure(Frame& frame, Proposal proposal) override {
    const auto sizes = layout(frame, proposal);
    return total(sizes, proposal);
  }

  // Lays out again for the final rectangle, because the flexible children share its real length.
  // Along the stack each child's area is exactly its own length, so alignment only has an effect
  // across it.
  void draw(Frame& frame, const Rect& rect) override {
    const auto sizes = layout(frame, Proposal{rect.width, rect.height});
    float along = horizontal_ ? rect.x : rect.y;
    for (std::size_t i = 0; i < children_.size(); ++i) {
      const Size size = sizes[i];
      Rect child;
      if (horizontal_) {
        Rect area{along, rect.y, size.width, rect.height};
        child = aligned(size, area, Alignment{HorizontalAlignment::leading, vAlign_});
        along += size.width + spacing_;
      } else {
        Rect area{rect.x, along, rect.width, size.height};
        child = aligned(size, area, Alignment{hAlign_, VerticalAlignment::top});
        along += size.height + spacing_;
      }
      frame.place(*children_[i], child);
    }
  }

  // A spacer makes the stack fill along its own axis only: a row with a spacer fills its width but
  // not, because of it, its height.
  bool fillsWidth() const override {
    return std::any_of(children_.begin(), children_.end(), [this](const View& child) {
      return child->fillsWidth() || (horizontal_ && child->spacerLength());
    });
  }
  bool fillsHeight() const override {
    return std::any_of(children_.begin(), children_.end(), [this](const View& child) {
      return child->fillsHeight() || (!horizontal_ && child->spacerLength());
    });
  }
  bool canShrinkWidth() const override {
    return std::any_of(children_.begin(), children_.end(), [](const View& child) { return child->canShrinkWidth(); });
  }

 private:
  float along(Size size) const { return horizontal_ ? size.width : size.height; }
  float across(Size size) const { return horizontal_ ? size.height : size.width; }
  // Decides which of the two passes in `layout` sizes a child. Both passes ask it, so its answer
  // must not change in between, or a child would be skipped or counted twice.
  bool flexible(const Node& node) const {
    return node.spacerLength().has_value() || (horizontal_ ? node.fillsWidth() : node.fillsHeight());
  }
  Proposal propose(std::optional<float> alongLength, std::optional<float> acrossLength) const {
    return horizontal_ ? Proposal{alongLength, acrossLength} : Proposal{acrossLength, alongLength};
  }

  // Each child's size: fixed children at their ideal length (shrinking ones cut down when they do not fit),
  // then the flexible ones (spacers, fillers) sharing what is left.
  std::vector<Size> layout(Frame& frame, Proposal proposal) {
    const std::optional<float> alongOffer = horizontal_ ? proposal.width : proposal.height;
    const std::optional<float> acrossOffer = horizontal_ ? proposal.height : proposal.width;
    std::vector<Size> sizes(children_.size());
    // The check for no children matters: `size() - 1` is unsigned and would wrap to a huge number.
    const float gaps = children_.empty() ? 0 : spacing_ * static_cast<float>(children_.size() - 1);
    float fixedTotal = 0;
    float flexibleMinimum = 0;
    int flexibleCount = 0;
    for (std::size_t i = 0; i < children_.size(); ++i) {
      Node& child = *children_[i];
      // Flexible children wait until the fixed ones are known. Spacers reserve their minimum now;
      // fillers reserve nothing and may end up with 0.
      if (flexible(child)) {
        ++flexibleCount;
        flexibleMinimum += child.spacerLength().value_or(0);
        continue;
      }
      // Across the stack a vertical stack offers its width; a horizontal one lets children be their height.
      sizes[i] = frame.measure(child, propose(std::nullopt, horizontal_ ? std::nullopt : acrossOffer));
      if (horizontal_ && acrossOffer) sizes[i] = frame.measure(child, propose(std::nullopt, acrossOffer));
      fixedTotal += along(sizes[i]);
    }
    // Only widths are cut down. A column that is too tall for its offer keeps its children's
    // heights and runs over.
    if (alongOffer && horizontal_) {
      const float deficit = fixedTotal + gaps + flexibleMinimum - *alongOffer;
      if (deficit > 0.01f) {
        float shrinkable = 0;
        for (std::size_t i = 0; i < children_.size(); ++i) {
          if (!flexible(*children_[i]) && children_[i]->canShrinkWidth()) shrinkable += along(sizes[i]);
        }
        if (shrinkable > 0) {
          for (std::size_t i = 0; i < children_.size(); ++i) {
            Node& child = *children_[i];
            if (flexible(child) || !child.canShrinkWidth()) continue;
            const float ideal = along(sizes[i]);
            // The shortage is spread in proportion to the ideal widths. With 100 offered, no gaps
            // and two texts of 90 and 30, the deficit is 20 and `shrinkable` is 120, so they are
            // offered 90 - 15 = 75 and 30 - 5 = 25. When the deficit exceeds what can shrink, the
            // offer stops at 0.
            const float offered = std::max(0.0f, ideal - deficit * ideal / shrinkable);
            const Size shrunk = frame.measure(child, propose(offered, acrossOffer));
            // The total follows the child's answer and not the offer: wrapped text is only as wide
            // as its longest line, and a single wide character may need more than it was offered.
            // What is left for the flexible children depends on this.
            fixedTotal += along(shrunk) - ideal;
            sizes[i] = shrunk;
          }
        }
      }
    }
    // With 200 offered, a spacing of 10, fixed children of 50 and 40 and a spacer of at least 8
    // between them, 200 - 90 - 20 - 8 = 82 remains. The spacer becomes 90 wide and the row is
    // exactly 200.
    const float remaining = alongOffer ? std::max(0.0f, *alongOffer - fixedTotal - gaps - flexibleMinimum) : 0;
    const float share = flexibleCount > 0 ? remaining / static_cast<float>(flexibleCount) : 0;
    for (std::size_t i = 0; i < children_.size(); ++i) {
      Node& child = *children_[i];
      if (!flexible(child)) continue;
      if (auto minimum = child.spacerLength()) {
        // A spacer has no extent across the stack, so it never makes a row taller or a column
        // wider.
        sizes[i] = horizontal_ ? Size{*minimum + share, 0} : Size{0, *minimum + share};
      } else {
        // When no length was offered there is nothing to share, and the filler is asked for its
        // ideal length instead of being given 0.
        sizes[i] = frame.measure(child, propose(alongOffer ? std::optional<float>(share) : std::nullopt, acrossOffer));
      }
    }
    return sizes;
  }

  Size total(const std::vector<Size>& sizes, Proposal proposal) const {
    float alongSum = children_.empty() ? 0 : spacing_ * static_cast<float>(children_.size() - 1);
    float acrossMax = 0;
    for (const Size& size : sizes) {
      alongSum += along(size);
      acrossMax = std::max(acrossMax, across(size));
    }
    const std::optional<float> acrossOffer = horizontal_ ? proposal.height : proposal.width;
    // When a child fills across the stack, the stack claims the whole offered length there, even
    // if the child measured less.
    if (acrossOffer && (horizontal_ ? fillsHeight() : fillsWidth())) acrossMax = std::max(acrossMax, *acrossOffer);
    return horizontal_ ? Size{alongSum, acrossMax} : Size{acrossMax, alongSum};
  }

  bool horizontal_;
  HorizontalAlignment hAlign_;
  VerticalAlignment vAlign_;
  float spacing_;
  std::vector<View> children_;
};

// Stacks its children in depth: later ones are drawn over earlier ones, each aligned on its own.
// Width and height are the largest found separately, so children of 100 by 20 and 30 by 80 make
// 100 by 80.
class LayersNode final : public Node {
 public:
  LayersNode(Alignment alignment, std::vector<View> children) : alignment_(alignment), children_(std::move(children)) {
    children_.erase(std::remove(children_.begin(), children_.end(), nullptr), children_.end());
  }
  Size measure(Frame& frame, Proposal proposal) override {
    Size result;
    for (const auto& child : children_) {
      const Size size = frame.measure(*child, proposal);
      result.width = std::max(result.width, size.width);
      result.height = std::max(result.height, size.height);
    }
    return result;
  }
  void draw(Frame& frame, const Rect& rect) override {
    for (const auto& child : children_) {
      frame.place(*child, aligned(frame.measure(*child, Proposal{rect.width, rect.height}), rect, alignment_));
    }
  }
  bool fillsWidth() const override {
    return std::any_of(children_.begin(), children_.end(), [](const View& c) { return c->fillsWidth(); });
  }
  bool fillsHeight() const override {
    return std::any_of(children_.begin(), children_.end(), [](const View& c) { return c->fillsHeight(); });
  }

 private:
  Alignment alignment_;
  std::vector<View> children_;
};

// Shapes in pixels, snapped so that edges fall on pixel boundaries.
void addShapePath(ImDrawList& list, const Shape& shape, const Rect& r) {
  // Only leaves a path in the draw list. The caller must finish it with a fill or a stroke, which
  // also clears it, or its points would run into the next shape. The corner radius is expected in
  // pixels, like the rectangle.
  switch (shape.kind) {
    case ShapeKind::rectangle: list.PathRect(ImVec2(r.x, r.y), ImVec2(r.maxX(), r.maxY())); break;
    case ShapeKind::roundedRectangle:
      // A corner radius above half the shorter side is cut down to it, so that the corners do not
      // overlap: 12 on a rectangle of 40 by 16 becomes 8.
      list.PathRect(ImVec2(r.x, r.y), ImVec2(r.maxX(), r.maxY()),
                    std::min({shape.cornerRadius, r.width / 2, r.height / 2}));
      break;
    case ShapeKind::capsule:
      list.PathRect(ImVec2(r.x, r.y), ImVec2(r.maxX(), r.maxY()), std::min(r.width, r.height) / 2);
      break;
    case ShapeKind::circle: {
      const float radius = std::min(r.width, r.height) / 2;
      // The number of segments grows with the circle so that large ones stay round: a radius of 10
      // gets the minimum of 24, a radius of 40 gets 60.
      list.PathArcTo(ImVec2(r.midX(), r.midY()), radius, 0, 2 * IM_PI, std::max(24, static_cast<int>(radius * 1.5f)));
      break;
    }
  }
}

// An unset line width means a filled shape. A shape has no size of its own: it takes what is
// offered, and 0 where nothing is.
class ShapeNode final : public Node {
 public:
  ShapeNode(Shape shape, BrandColor color, std::optional<float> lineWidth, bool inside)
      : shape_(shape), color_(color), lineWidth_(lineWidth), inside_(inside) {}
  Size measure(Frame&, Proposal proposal) override { return {proposal.width.value_or(0), proposal.height.value_or(0)}; }
  void draw(Frame& frame, const Rect& rect) override {
    Rect pixels = toPixels(frame, rect);
    // Rounds both edges and takes the size from their difference, so that shapes sharing an edge
    // still meet after rounding. From x = 10.4 with a width of 20.2 the edges become 10 and 31 and
    // the width 21.
    pixels = {std::round(pixels.x), std::round(pixels.y), std::round(pixels.maxX()) - std::round(pixels.x),
              std::round(pixels.maxY()) - std::round(pixels.y)};
    Shape shape = shape_;
    shape.cornerRadius = frame.px(shape.cornerRadius);
    ImDrawList& list = frame.drawList();
    if (!lineWidth_) {
      addShapePath(list, shape, pixels);
      list.PathFillConvex(packedColor(color_));
      return;
    }
    const float width = frame.px(*lineWidth_);
    // ImGui centres a stroke on its path. Moving the path in by half the line width puts the outer
    // edge of the line on the rectangle's edge, and the corner radius shrinks by the same amount
    // to keep the curve parallel: a radius of 8 with a line of 2 gives a path radius of 7.
    if (inside_) {
      pixels = {pixels.x + width / 2, pixels.y + width / 2, pixels.width - width, pixels.height - width};
      shape.cornerRadius = std::max(0.0f, shape.cornerRadius - width / 2);
    }
    addShapePath(list, shape, pixels);
    list.PathStroke(packedColor(color_), ImDrawFlags_Closed, width);
  }
  bool fillsWidth() const override { return true; }
  bool fillsHeight() const override { return true; }

 private:
  Shape shape_;
  BrandColor color_;
  std::optional<float> lineWidth_;
  bool inside_;
};

// Limits its content on each axis separately. `offer` decides what the content is told and
// `result` what the frame reports to its parent; a fixed length overrides both the bounds and the
// parent's offer. An infinite maximum means the frame wants all the room there is.
class FrameNode final : public Node {
 public:
  FrameNode(View content, FrameSpec spec) : content_(std::move(content)), spec_(spec) {}

  Size measure(Frame& frame, Proposal proposal) override {
    const Proposal inner{offer(proposal.width, spec_.width, spec_.minWidth, spec_.maxWidth),
                         offer(proposal.height, spec_.height, spec_.minHeight, spec_.maxHeight)};
    const Size child = frame.measure(*content_, inner);
    return {result(proposal.width, child.width, spec_.width, spec_.minWidth, spec_.maxWidth),
            result(proposal.height, child.height, spec_.height, spec_.minHeight, spec_.maxHeight)};
  }
  void draw(Frame& frame, const Rect& rect) override {
    const Proposal inner{offer(rect.width, spec_.width, spec_.minWidth, spec_.maxWidth),
                         offer(rect.height, spec_.height, spec_.minHeight, spec_.maxHeight)};
    Size child = frame.measure(*content_, inner);
    // A child that fills gets the whole frame.
    if (content_->fillsWidth()) child.width = rect.width;
    if (content_->fillsHeight()) child.height = rect.height;
    frame.place(*content_, aligned(child, rect, spec_.alignment));
  }
  // An infinite maximum makes the frame fill whatever its content does. With no maximum it fills
  // if the content fills, and a finite maximum or a fixed width stops that.
  bool fillsWidth() const override {
    return !spec_.width && ((spec_.maxWidth && std::isinf(*spec_.maxWidth)) || (!spec_.maxWidth && content_->fillsWidth()));
  }
  bool fillsHeight() const override {
    return !spec_.height &&
           ((spec_.maxHeight && std::isinf(*spec_.maxHeight)) || (!spec_.maxHeight && content_->fillsHeight()));
  }
  bool canShrinkWidth() const override { return !spec_.width && content_->canShrinkWidth(); }

 private:
  // The minimum is applied last and so wins over a smaller maximum. An unset offer stays unset
  // even when there are bounds: the content then answers with its ideal length, and `result`
  // applies the bounds to that.
  static std::optional<float> offer(std::optional<float> offered, std::optional<float> fixed,
                                    std::optional<float> minimum, std::optional<float> maximum) {
    if (fixed) return fixed;
    if (!offered) return std::nullopt;
    float value = *offered;
    if (maximum) value = std::min(value, *maximum);
    if (minimum) value = std::max(value, *minimum);
    return value;
  }
  // A child of 40 in an offer of 300 reports 300 under an infinite maximum, but 40 under a maximum
  // of 200, because a finite maximum only caps. Without an offer an infinite maximum leaves the
  // child's length as it is.
  static float result(std::optional<float> offered, float child, std::optional<float> fixed,
                      std::optional<float> minimum, std::optional<float> maximum) {
    if (fixed) return *fixed;
    float value = child;
    if (maximum && std::isinf(*maximum) && offered) value = std::max(value, *offered);
    if (maximum) value = std::min(value, *maximum);
    if (minimum) value = std::max(value, *minimum);
    return value;
  }

  View content_;
  FrameSpec spec_;
};

// Takes the insets off the proposal and adds them to the content's answer. If they exceed the
// room, the content is offered 0, yet the insets still count in full: 8 on both sides in a width
// of 10 reports at least 16.
class PaddingNode final : public Node {
 public:
  PaddingNode(View content, Insets insets) : content_(std::move(content)), insets_(insets) {}
  Size measure(Frame& frame, Proposal proposal) override {
    const Size child = frame.measure(*content_, inner(proposal));
    return {child.width + insets_.leading + insets_.trailing, child.height + insets_.top + insets_.bottom};
  }
  void draw(Frame& frame, const Rect& rect) override {
    frame.place(*content_, {rect.x + insets_.leading, rect.y + insets_.top,
                            std::max(0.0f, rect.width - insets_.leading - insets_.trailing),
                            std::max(0.0f, rect.height - insets_.top - insets_.bottom)});
  }
  bool fillsWidth() const override { return content_->fillsWidth(); }
  bool fillsHeight() const override { return content_->fillsHeight(); }
  bool canShrinkWidth() const override { return content_->canShrinkWidth(); }

 private:
  Proposal inner(Proposal proposal) const {
    if (proposal.width) proposal.width = std::max(0.0f, *proposal.width - insets_.leading - insets_.trailing);
    if (proposal.height) proposal.height = std::max(0.0f, *proposal.height - insets_.top - insets_.bottom);
    return proposal;
  }
  View content_;
  Insets insets_;
};

// Background and overlay: a second view drawn at the content's size, behind or in front of it.
class DecoratedNode final : public Node {
 public:
  DecoratedNode(View content, View decoration, bool inFront, Alignment alignment)
      : content_(std::move(content)), decoration_(std::move(decoration)), inFront_(inFront), alignment_(alignment) {}
  // Size and filling come from the content alone; the decoration adapts to it and never affects
  // the layout around it.
  Size measure(Frame& frame, Proposal proposal) override { return frame.measure(*content_, proposal); }
  void draw(Frame& frame, const Rect& rect) override {
    if (!inFront_) placeDecoration(frame, rect);
    frame.place(*content_, rect);
    if (inFront_) placeDecoration(frame, rect);
  }
  bool fillsWidth() const override { return content_->fillsWidth(); }
  bool fillsHeight() const override { return content_->fillsHeight(); }
  bool canShrinkWidth() const override { return content_->canShrinkWidth(); }

 private:
  void placeDecoration(Frame& frame, const Rect& rect) {
    Size size = frame.measure(*decoration_, Proposal{rect.width, rect.height});
    if (decoration_->fillsWidth()) size.width = rect.width;
    if (decoration_->fillsHeight()) size.height = rect.height;
    frame.place(*decoration_, aligned(size, rect, alignment_));
  }
  View content_;
  View decoration_;
  bool inFront_;
  Alignment alignment_;
};

// Changes what the content drew, vertex by vertex, after it drew.
class VertexEffectNode final : public Node {
 public:
  enum class Effect { opacity, rotation };
  VertexEffectNode(View content, Effect effect, float amount)
      : content_(std::move(content)), effect_(effect), amount_(amount) {}
  Size measure(Frame& frame, Proposal proposal) override { return frame.measure(*content_, proposal); }
  void draw(Frame& frame, const Rect& rect) override {
    // Fully transparent content is not drawn at all, so its controls take no clicks and stay out
    // of the hit map. Its room in the layout remains.
    if (effect_ == Effect::opacity && amount_ <= 0) return;
    ImDrawList& list = frame.drawList();
    const int first = list.VtxBuffer.Size;
    frame.place(*content_, rect);
    // `first` is an index into this list only, so the effect is dropped if another list is current
    // once the content has drawn.
    if (&frame.drawList() != &list) return;
    if (effect_ == Effect::opacity) {
      for (int i = first; i < list.VtxBuffer.Size; ++i) {
        ImU32& color = list.VtxBuffer[i].col;
        // Only the alpha byte is scaled, and a factor above 1 changes nothing. Nested opacities
        // multiply, because the inner one has already altered the vertices: 255 at 0.5 becomes
        // 128, and at 0.5 again 64.
        const auto alpha = static_cast<float>((color >> IM_COL32_A_SHIFT) & 0xFF) * std::min(1.0f, amount_);
        color = (color & ~IM_COL32_A_MASK) | (static_cast<ImU32>(std::lround(alpha)) << IM_COL32_A_SHIFT);
      }
    } else {
      // Turns the vertices about the middle of the rectangle, clockwise for a positive angle since
      // y points down. Only the picture turns: controls inside keep their upright rectangles for
      // clicks and in the hit map.
      const ImVec2 centre(frame.px(rect.midX()), frame.px(rect.midY()));
      const float c = std::cos(amount_);
      const float s = std::sin(amount_);
      for (int i = first; i < list.VtxBuffer.Size; ++i) {
        ImVec2& p = list.VtxBuffer[i].pos;
        const float dx = p.x - centre.x;
        const float dy = p.y - centre.y;
        p = ImVec2(centre.x + dx * c - dy * s, centre.y + dx * s + dy * c);
      }
    }
  }
  bool fillsWidth() const override { return content_->fillsWidth(); }
  bool fillsHeight() const override { return content_->fillsHeight(); }
  bool canShrinkWidth() const override { return content_->canShrinkWidth(); }

 private:
  View content_;
  Effect effect_;
  float amount_;
};

// Shifts the content when it is drawn, along with the places where it takes clicks. `measure`
// knows nothing of the shift, so neighbours make no room for it.
class OffsetNode final : public Node {
 public:
  OffsetNode(View content, float dx, float dy) : content_(std::move(content)), dx_(dx), dy_(dy) {}
  Size measure(Frame& frame, Proposal proposal) override { return frame.measure(*content_, proposal); }
  void draw(Frame& frame, const Rect& rect) override {
    frame.place(*content_, {rect.x + dx_, rect.y + dy_, rect.width, rect.height});
  }
  bool fillsWidth() const override { return content_->fillsWidth(); }
  bool fillsHeight() const override { return content_->fillsHeight(); }
  bool canShrinkWidth() const override { return content_->canShrinkWidth(); }

 private:
  View content_;
  float dx_;
  float dy_;
};

// The help of the control at `control` (pixels), once the pointer has rested on it for the usual delay. It
// hangs below the control (above it at the window's bottom edge), so it never covers the controls beside it.
void showTooltip(Frame& frame, const std::string& help, const Rect& control) {
  // ImGui's internal count of the seconds the current item has been hovered; it starts again when
  // the pointer reaches another item.
  const float hovered = ImGui::GetCurrentContext()->HoveredIdTimer;
  const float delay = std::chrono::duration<float>(kTooltipDelay).count();
  if (hovered < delay) {
    // A resting pointer sends no events, so a frame is requested for the moment the delay is over.
    // The extra millisecond puts that frame past the limit: after 0.2 s of hovering it is asked
    // for in about 301 ms.
    frame.requestFrameAfter(std::chrono::microseconds(static_cast<long>((delay - hovered) * 1e6f) + 1000));
    return;
  }
  const FontRequest font = MacBrand::system(11);
  const auto resolved = frame.font(font, help);
  const ImVec2 padding(frame.px(kTooltipPadding), frame.px(kTooltipPadding / 2));
  if (resolved.font != nullptr) {
    // The position depends on the size, so the size is worked out before the window exists. It has
    // to use the same padding as the style pushed below.
    const ImVec2 text = resolved.font->CalcTextSizeA(resolved.font->FontSize, FLT_MAX, 0, help.c_str());
    const ImVec2 size(text.x + 2 * padding.x, text.y + 2 * padding.y);
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float gap = frame.px(kTooltipGap);
    // The inner `max` keeps the upper bound from falling below 0, for which `clamp` is undefined.
    // A tooltip wider than the window then starts at its left edge.
    const float x = std::clamp(control.x, 0.0f, std::max(0.0f, display.x - size.x));
    const float below = control.maxY() + gap;
    const float y = below + size.y <= display.y ? below : std::max(0.0f, control.y - gap - size.y);
    ImGui::SetNextWindowPos(ImVec2(x, y));
  }
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, frame.px(1));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, frame.px(5));
  ImGui::BeginTooltip();
  if (resolved.font != nullptr) {
    ImGui::PushFont(resolved.font);
    ImGui::PushStyleColor(ImGuiCol_Text, packedColor(MacBrand::paper));
    ImGui::TextUnformatted(help.c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  // Must be read before EndTooltip, while the tooltip is still ImGui's current window.
  const ImVec2 position = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  frame.hitMap().add({HitMap::Kind::text, "tooltip", help, Rect{position.x, position.y, size.x, size.y}});
  ImGui::EndTooltip();
  ImGui::PopStyleVar(3);
}

// An invisible ImGui button takes the input, and the look for the current state is drawn over its
// place as ordinary views. The idle look is built once and answers all questions of size, so
// hovering does not shift the layout around the button.
class ButtonNode final : public Node {
 public:
  ButtonNode(ButtonOptions options, std::function<View(const ButtonState&)> body, std::function<void()> action)
      : options_(std::move(options)), body_(std::move(body)), action_(std::move(action)) {
    idle_ = body_(ButtonState{false, false, options_.enabled});
  }
  Size measure(Frame& frame, Proposal proposal) override { return frame.measure(*idle_, proposal); }
  void draw(Frame& frame, const Rect& rect) override {
    const Rect pixels = toPixels(frame, rect);
    ButtonState state{false, false, options_.enabled};
    bool clicked = false;
    const std::function<void()>* action = &action_;
    // Without a drawing pass the button shows its idle look and cannot be clicked, but it still
    // enters the hit map below.
    if (frame.isDrawing()) {
      ImGui::SetCursorScreenPos(ImVec2(pixels.x, pixels.y));
      ImGui::BeginDisabled(!options_.enabled);
      // ImGui asserts that an invisible button has a size other than 0, hence at least one pixel
      // each way.
      clicked = ImGui::InvisibleButton(options_.id.c_str(), ImVec2(std::max(1.0f, pixels.width), std::max(1.0f, pixels.height)));
      state.hovered = ImGui::IsItemHovered();
      // The pressed look lasts only while the pointer is on the button. Dragging off it returns to
      // the idle look, and a release out there is no click.
      state.pressed = ImGui::IsItemActive() && state.hovered;
      // Has to follow the button directly, since `notePress` asks ImGui about the last item.
      const Press press = options_.doubleAction ? notePress() : Press::single;
      ImGui::EndDisabled();
      // ImGui recognises a double click by time and distance, not by control. When the first press
      // went to a neighbour, the second one triggers neither action here.
      if (clicked && press == Press::secondOfAnother) clicked = false;
      // A double click runs `action_` at the first release and `doubleAction` at the second, so
      // the single action must be harmless as a first step.
      if (clicked && press == Press::double_) action = &options_.doubleAction;
    }
    View body = (state.pressed || state.hovered) ? body_(state) : idle_;
    // The hovered or pressed look may have another size than the idle one; it is measured for
    // itself and centred in the same rectangle.
    Size size = frame.measure(*body, Proposal{rect.width, rect.height});
    if (body->fillsWidth()) size.width = rect.width;
    if (body->fillsHeight()) size.height = rect.height;
    frame.place(*body, aligned(size, rect, Alignment::center()));
    frame.hitMap().add(
        {options_.kind, options_.id, options_.label.empty() ? options_.id : options_.label, pixels, options_.enabled});
    if (clicked && options_.enabled && *action) frame.defer(*action);
    if (state.hovered && !options_.help.empty()) showTooltip(frame, options_.help, pixels);
  }
  bool fillsWidth() const override { return idle_->fillsWidth(); }
  bool fillsHeight() const override { return idle_->fillsHeight(); }
  bool canShrinkWidth() const override { return idle_->canShrinkWidth(); }

 private:
  enum class Press { single, double_, secondOfAnother };
  // What the press that made the last drawn item active was, kept in the window's storage until its
  // release: the window remembers which double-clickable control each press went to.
  static Press notePress() {
    // Kept in ImGui's storage for the window instead of in the node, so the answer survives if the
    // node is built anew between press and release.
    ImGuiStorage& storage = *ImGui::GetStateStorage();
    const ImGuiID item = ImGui::GetItemID();
    const ImGuiID pressKey = ImHashStr("##press", 0, item);  // how this control was last pressed
    // True only in the frame where the press begins, which is also the only frame in which ImGui
    // reports a double click. The click itself comes with the release, often frames later, so the
    // result has to be stored.
    if (ImGui::IsItemActivated()) {
      const ImGuiID lastKey = ImHashStr("##lastPress");  // the control the window's last press went to
      const bool second = ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
      const bool sameControl = static_cast<ImGuiID>(storage.GetInt(lastKey, 0)) == item;
      storage.SetInt(lastKey, static_cast<int>(item));
      // Pressing A twice quickly gives `double_`. Pressing A and then B quickly gives
      // `secondOfAnother` for B, because the window's last press went to A.
      const Press press = !second ? Press::single : sameControl ? Press::double_ : Press::secondOfAnother;
      storage.SetInt(pressKey, static_cast<int>(press));
    }
    return static_cast<Press>(storage.GetInt(pressKey, static_cast<int>(Press::single)));
  }

  ButtonOptions options_;
  std::function<View(const ButtonState&)> body_;
  std::function<void()> action_;
  View idle_;
};

// Rewrites an edited field's text through its formatter inside ImGui's own buffer, so the field shows the
// formatted text while it is still being edited (ImGui ignores outside changes to an active field).
int formatEditedText(ImGuiInputTextCallbackData* data) {
  const auto& format = *static_cast<const std::function<std::string(std::string_view)>*>(data->UserData);
  const std::string_view current(data->Buf, static_cast<std::size_t>(data->BufTextLen));
  std::string formatted = format(current);
  if (formatted == current) return 0;
  if (formatted.size() >= static_cast<std::size_t>(data->BufSize)) return 0;  // would not fit: left as typed
  data->DeleteChars(0, data->BufTextLen);
  data->InsertChars(0, formatted.data(), formatted.data() + formatted.size());
  // Offsets into the old text mean nothing in the new one, so the cursor goes to the end and the
  // selection is dropped.
  data->CursorPos = data->SelectionStart = data->SelectionEnd = data->BufTextLen;
  return 0;
}

// Edits a string that the caller owns and that must outlive the node. Each drawing pass copies it
// into a buffer, lets ImGui edit that and writes the text back if it differs.
class TextFieldNode final : public Node {
 public:
  TextFieldNode(std::string* value, FontRequest font, BrandColor color, TextFieldOptions options)
      : value_(value), font_(std::move(font)), color_(color), options_(std::move(options)) {}
  Size measure(Frame& frame, Proposal proposal) override {
    return {proposal.width.value_or(frame.textWidth(font_, *value_)), frame.lineHeight(font_)};
  }
  bool fillsWidth() const override { return true; }
  void draw(Frame& frame, const Rect& rect) override {
    const Rect pixels = toPixels(frame, rect);
    // Recorded before the check for drawing, so other passes list the field too. The label is the
    // placeholder or else the id, not the typed text, so it does not change while someone types.
    frame.hitMap().add({HitMap::Kind::textField, options_.id, options_.placeholder.empty() ? options_.id : options_.placeholder, pixels});
    if (!frame.isDrawing()) return;
    const auto resolved = frame.font(font_, *value_ + options_.placeholder);
    if (resolved.font == nullptr) return;
    // One byte more than the limit and filled with zeros, so the text is terminated even at its
    // full length.
    std::vector<char> buffer(options_.maxBytes + 1, '\0');
    std::memcpy(buffer.data(), value_->data(), std::min(value_->size(), options_.maxBytes));
    ImGui::PushFont(resolved.font);
    ImGui::PushStyleColor(ImGuiCol_Text, packedColor(color_));
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, packedColor(options_.placeholderColor));
    const float fieldHeight = resolved.font->FontSize;
    ImGui::SetCursorScreenPos(ImVec2(pixels.x, std::round(pixels.y + (pixels.height - fieldHeight) / 2)));
    ImGui::SetNextItemWidth(std::max(1.0f, pixels.width));
    // The request applies to the next item, so nothing may be drawn between it and the field.
    // Clearing the caller's flag makes it count once.
    if (options_.focus != nullptr && *options_.focus) {
      ImGui::SetKeyboardFocusHere();
      *options_.focus = false;
      // The field takes the keyboard in the next frame: draw it now, or the first key typed would only make
      // that frame and be lost.
      frame.requestFrame();
    }
    // Makes InputText return true for Enter only and not for every edit. Edits are noticed below
    // by comparing the text.
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
    if (options_.secure) flags |= ImGuiInputTextFlags_Password;
    if (options_.format) flags |= ImGuiInputTextFlags_CallbackEdit;
    // "##": ImGui would draw a visible label after the field.
    const std::string label = "##" + options_.id;
    // Asked before the field runs: Escape makes ImGui deactivate the field within that call, and
    // afterwards it would no longer show that it had the keyboard.
    const bool wasActive = ImGui::GetActiveID() == ImGui::GetID(label.c_str());
    const bool submitted = ImGui::InputTextWithHint(label.c_str(), options_.placeholder.c_str(), buffer.data(),
                                                    buffer.size(), flags, options_.format ? formatEditedText : nullptr,
                                                    options_.format ? &options_.format : nullptr);
    const bool edited = ImGui::IsItemEdited();
    if (options_.onCancel && wasActive && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
      frame.defer(options_.onCancel);
    }
    ImGui::PopStyleColor(2);
    ImGui::PopFont();
    const std::string text(buffer.data());
    // The new text is stored before any callback is deferred, so `onChange` and `onSubmit` both
    // find it in the value. If both fall into one frame, `onChange` is handed over first.
    if (text != *value_) {
      frame.font(font_, text);  // glyphs just typed join the atlas
      *value_ = text;
      if (options_.onChange) frame.defer(options_.onChange);
    }
    (void)edited;
    if (submitted && options_.onSubmit) frame.defer(options_.onSubmit);
  }

 private:
  std::string* value_;
  FontRequest font_;
  BrandColor color_;
  TextFieldOptions options_;
};

// Scrolls vertically: the content gets the area's width but no height, so it answers with its full
// length, while the area itself takes the room it is offered.
class ScrollNode final : public Node {
 public:
  ScrollNode(std::string id, View content, bool indicators)
      : id_(std::move(id)), content_(std::move(content)), indicators_(indicators) {}
  Size measure(Frame& frame, Proposal proposal) override {
    const Size content = frame.measure(*content_, Proposal{proposal.width, std::nullopt});
    return {proposal.width.value_or(content.width), proposal.height.value_or(content.height)};
  }
  bool fillsWidth() const override { return true; }
  bool fillsHeight() const override { return true; }
  void draw(Frame& frame, const Rect& rect) override {
    const Size content = frame.measure(*content_, Proposal{rect.width, std::nullopt});
    if (!frame.isDrawing()) {
      frame.place(*content_, {rect.x, rect.y, rect.width, content.height});
      return;
    }
    const Rect pixels = toPixels(frame, rect);
    ImGui::SetCursorScreenPos(ImVec2(pixels.x, pixels.y));
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings;
    if (!indicators_) flags |= ImGuiWindowFlags_NoScrollbar;
    // The child window clips the content and ImGui keeps its scroll position under this id, so the
    // id must stay the same between frames. EndChild must follow whatever BeginChild returns.
    ImGui::BeginChild(id_.c_str(), ImVec2(pixels.width, pixels.height), false, flags);
    // ImGui scrolls in pixels and the layout does not: 60 pixels at scale 2 move the content up by
    // 30.
    const float scrolled = ImGui::GetScrollY() / static_cast<float>(frame.scale());
    frame.place(*content_, {rect.x, rect.y - scrolled, rect.width, content.height});
    // The content's extent, so the area knows how far it scrolls.
    ImGui::SetCursorPos(ImVec2(0, std::max(0.0f, frame.px(content.height) - 1)));
    // Drawing into a draw list does not enlarge the window's scrollable area, but an item does.
    // The cursor stands one pixel before the end, so for content of 500 pixels this item covers
    // the last one, 499 to 500.
    ImGui::Dummy(ImVec2(1, 1));
    ImGui::EndChild();
  }

 private:
  std::string id_;
  View content_;
  bool indicators_;
};

// Serves both kinds of menu. The caller opens the popup under the same name and calls this in
// every drawing pass, also while the menu is closed; then it only asks for the font, with the
// glyphs of all entries, and returns.
void drawMenuPopup(Frame& frame, const std::string& popup, const std::string& owner, const std::vector<MenuEntry>& entries,
                 const FontRequest& font, ImVec2 position) {
  std::string glyphs;
  for (const auto& entry : entries) glyphs += entry.text;
  const auto resolved = frame.font(font, glyphs + uiSymbolText("checkmark"));
  if (!ImGui::IsPopupOpen(popup.c_str())) return;
  // The position counts only when the menu appears. Otherwise a context menu, which passes the
  // current pointer position each time, would follow the pointer.
  ImGui::SetNextWindowPos(position, ImGuiCond_Appearing);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(frame.px(8), frame.px(6)));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(frame.px(8), frame.px(3)));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, frame.px(8));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, frame.px(1));
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, packedColor(MacBrand::lime.opacity(0.18f)));
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, packedColor(MacBrand::lime.opacity(0.3f)));
  ImGui::PushStyleColor(ImGuiCol_Separator, packedColor(MacBrand::line));
  // EndPopup belongs only to a BeginPopup that returned true, while the three colours and four
  // variables pushed above are popped in either case.
  if (ImGui::BeginPopup(popup.c_str())) {
    // Escape closes an open menu, as a click outside it does; the key goes no further.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) ImGui::CloseCurrentPopup();
    if (resolved.font != nullptr) ImGui::PushFont(resolved.font);
    int index = 0;
    for (const auto& entry : entries) {
      // Counts headers and dividers as well: in a menu of header, item, divider, item the items
      // are recorded as the owner's id with ".2" and ".4". Adding an entry shifts the ids of those
      // after it.
      ++index;
      switch (entry.kind) {
        case MenuEntry::Kind::header:
          ImGui::PushStyleColor(ImGuiCol_Text, packedColor(MacBrand::muted));
          ImGui::TextUnformatted(entry.text.c_str());
          ImGui::PopStyleColor();
          break;
        case MenuEntry::Kind::divider: ImGui::Separator(); break;
        case MenuEntry::Kind::item: {
          std::string label = entry.text;
          // A switch that is on shows the same mark as a chosen item.
          if (entry.checked || entry.toggle.value_or(false)) label += "  " + uiSymbolText("checkmark");
          // ImGui does not show what follows "##" but makes it part of the item's identity, so two
          // entries with the same text stay apart.
          label += "##" + std::to_string(index);
          // An item with nothing to do is shown, greyed, for what it says.
          const bool chosen =
              ImGui::Selectable(label.c_str(), false, entry.action ? 0 : ImGuiSelectableFlags_Disabled);
          // ImGui reports the item's rectangle in pixels already, so it is recorded without
          // scaling.
          const ImVec2 min = ImGui::GetItemRectMin();
          const ImVec2 max = ImGui::GetItemRectMax();
          frame.hitMap().add({HitMap::Kind::button, owner + "." + std::to_string(index), entry.text,
                              Rect{min.x, min.y, max.x - min.x, max.y - min.y}, static_cast<bool>(entry.action)});
          if (chosen && entry.action) frame.defer(entry.action);
          break;
        }
      }
    }
    if (resolved.font != nullptr) ImGui::PopFont();
    ImGui::EndPopup();
  }
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar(4);
}


// A button whose click opens a popup instead of running an action of its own. As with ButtonNode,
// the idle look determines the size, and the look for the state is drawn over an invisible button.
class MenuNode final : public Node {
 public:
  MenuNode(ButtonOptions options, std::function<View(const ButtonState&)> body, std::vector<MenuEntry> entries,
           FontRequest font)
      : options_(std::move(options)), body_(std::move(body)), entries_(std::move(entries)), font_(std::move(font)) {
    idle_ = body_(ButtonState{false, false, options_.enabled});
  }
  Size measure(Frame& frame, Proposal proposal) override { return frame.measure(*idle_, proposal); }
  void draw(Frame& frame, const Rect& rect) override {
    const Rect pixels = toPixels(frame, rect);
    ButtonState state{false, false, options_.enabled};
    const std::string popup = options_.id + ".menu";
    if (frame.isDrawing()) {
      ImGui::SetCursorScreenPos(ImVec2(pixels.x, pixels.y));
      if (ImGui::InvisibleButton(options_.id.c_str(), ImVec2(std::max(1.0f, pixels.width), std::max(1.0f, pixels.height)))) {
        ImGui::OpenPopup(popup.c_str());
      }
      state.hovered = ImGui::IsItemHovered();
      state.pressed = ImGui::IsItemActive() && state.hovered;
    }
    View body = (state.pressed || state.hovered) ? body_(state) : idle_;
    frame.place(*body, aligned(frame.measure(*body, Proposal{rect.width, rect.height}), rect, Alignment::center()));
    frame.hitMap().add(
        {options_.kind, options_.id, options_.label.empty() ? options_.id : options_.label, pixels, options_.enabled});
    if (!frame.isDrawing()) return;
    // The tooltip and the menu both hang below the control, so the tooltip is left out while the
    // menu is open.
    if (state.hovered && !options_.help.empty() && !ImGui::IsPopupOpen(popup.c_str())) {
      showTooltip(frame, options_.help, pixels);
    }
    drawMenuPopup(frame, popup, options_.id, entries_, font_, ImVec2(pixels.x, pixels.maxY() + frame.px(4)));
  }

 private:
  ButtonOptions options_;
  std::function<View(const ButtonState&)> body_;
  std::vector<MenuEntry> entries_;
  FontRequest font_;
  View idle_;
};

// Leaves the content's layout and input as they are and opens a menu at the pointer when the right
// button is released over its rectangle.
class ContextMenuNode final : public Node {
 public:
  ContextMenuNode(View content, std::string id, std::vector<MenuEntry> entries, FontRequest font)
      : content_(std::move(content)), id_(std::move(id)), entries_(std::move(entries)), font_(std::move(font)) {}
  Size measure(Frame& frame, Proposal proposal) override { return frame.measure(*content_, proposal); }
  bool fillsWidth() const override { return content_->fillsWidth(); }
  bool fillsHeight() const override { return content_->fillsHeight(); }
  void draw(Frame& frame, const Rect& rect) override {
    frame.place(*content_, rect);
    if (!frame.isDrawing()) return;
    const Rect pixels = toPixels(frame, rect);
    const std::string popup = id_ + ".menu";
    // Tests the rectangle and not an ImGui item, because the content may consist of several items
    // or none. The window must be hovered too, so a click on something lying above it does not
    // open this menu.
    if (ImGui::IsWindowHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Right) &&
        ImGui::IsMouseHoveringRect(ImVec2(pixels.x, pixels.y), ImVec2(pixels.maxX(), pixels.maxY()))) {
      ImGui::OpenPopup(popup.c_str());
    }
    drawMenuPopup(frame, popup, id_, entries_, font_, ImGui::GetIO().MousePos);
  }

 private:
  View content_;
  std::string id_;
  std::vector<MenuEntry> entries_;
  FontRequest font_;
};

// Arranges its children row by row in equally wide columns, as many as fit at the minimum width.
// `measure` and `draw` go through the same `layout`, so they agree on the cells. Unlike the stacks
// it does not drop null children, so none may be passed.
class GridNode final : public Node {
 public:
  GridNode(float minimumWidth, float spacing, std::vector<View> children)
      : minimumWidth_(minimumWidth), spacing_(spacing), children_(std::move(children)) {}
  Size measure(Frame& frame, Proposal proposal) override {
    const float width = proposal.width.value_or(minimumWidth_);
    float height = 0;
    // The height is the lowest cell edge and not the running y, so no spacing is counted after the
    // last row. Without children it is 0.
    layout(frame, width, [&](std::size_t, const Rect& cell) { height = std::max(height, cell.maxY()); });
    return {width, height};
  }
  bool fillsWidth() const override { return true; }
  void draw(Frame& frame, const Rect& rect) override {
    layout(frame, rect.width, [&](std::size_t i, const Rect& cell) {
      frame.place(*children_[i], {rect.x + cell.x, rect.y + cell.y, cell.width, cell.height});
    });
  }

 private:
  template <typename Visit>
  void layout(Frame& frame, float width, Visit&& visit) {
    // n columns need n minimum widths and n - 1 gaps, so one more spacing on the width makes the
    // division come out right. A width of 350 with a minimum of 100 and a spacing of 10 gives 360
    // / 110, so 3 columns, each (350 - 20) / 3 = 110 wide. A grid that is too narrow still has
    // one.
    const int columns = std::max(1, static_cast<int>((width + spacing_) / (minimumWidth_ + spacing_)));
    const float cellWidth = (width - spacing_ * static_cast<float>(columns - 1)) / static_cast<float>(columns);
    float y = 0;
    for (std::size_t start = 0; start < children_.size(); start += static_cast<std::size_t>(columns)) {
      const std::size_t end = std::min(children_.size(), start + static_cast<std::size_t>(columns));
      float rowHeight = 0;
      for (std::size_t i = start; i < end; ++i) {
        // The whole row is measured before its first cell is visited, since each cell gets the
        // height of the tallest.
        rowHeight = std::max(rowHeight, frame.measure(*children_[i], Proposal{cellWidth, std::nullopt}).height);
      }
      for (std::size_t i = start; i < end; ++i) {
        visit(i, Rect{static_cast<float>(i - start) * (cellWidth + spacing_), y, cellWidth, rowHeight});
      }
      y += rowHeight + spacing_;
    }
  }
  float minimumWidth_;
  float spacing_;
  std::vector<View> children_;
};

// Runs an action on Escape unless something inside has a better claim to the key. The layout is
// the content's own.
class CancelActionNode final : public Node {
 public:
  CancelActionNode(View content, std::function<void()> action) : content_(std::move(content)), action_(std::move(action)) {}
  Size measure(Frame& frame, Proposal proposal) override { return frame.measure(*content_, proposal); }
  bool fillsWidth() const override { return content_->fillsWidth(); }
  bool fillsHeight() const override { return content_->fillsHeight(); }
  void draw(Frame& frame, const Rect& rect) override {
    // Read before the content draws: a menu that Escape closes in this frame keeps the key for itself.
    const bool menuOpen = frame.isDrawing() && ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
    // A text field that has the keyboard takes its own Escape (it leaves the field).
    const bool editing = frame.isDrawing() && ImGui::GetIO().WantTextInput;
    frame.place(*content_, rect);
    if (!frame.isDrawing() || menuOpen || editing || !action_) return;
    // The `false` turns key repeat off, so holding Escape down runs the action once.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) frame.defer(action_);
  }

 private:
  View content_;
  std::function<void()> action_;
};

// Covers its rectangle with a dimmed window and centres the content in it. The id is the name of
// an ImGui window, so no other window may use it.
class ModalLayerNode final : public Node {
 public:
  ModalLayerNode(std::string id, View content, BrandColor dim) : id_(std::move(id)), content_(std::move(content)), dim_(dim) {}
  Size measure(Frame&, Proposal proposal) override { return {proposal.width.value_or(0), proposal.height.value_or(0)}; }
  bool fillsWidth() const override { return true; }
  bool fillsHeight() const override { return true; }
  void draw(Frame& frame, const Rect& rect) override {
    const Rect pixels = toPixels(frame, rect);
    // Nothing is offered, so the content takes its ideal size however large or small the layer is.
    const Size size = frame.measure(*content_, Proposal{std::nullopt, std::nullopt});
    const Rect inner = aligned(size, rect, Alignment::center());
    if (!frame.isDrawing()) {
      frame.place(*content_, inner);
      return;
    }
    // A window of its own above the one below: ImGui gives the pointer to the topmost window only.
    ImGui::SetNextWindowPos(ImVec2(pixels.x, pixels.y));
    ImGui::SetNextWindowSize(ImVec2(pixels.width, pixels.height));
    // Focused when it appears (and taken back if the window below got it); not every frame, which would
    // drop a text field's keyboard focus request, and not from its own scroll areas and menus (focusing
    // the layer would close a menu it opened). Appearing again counts too: the keyboard focus may still
    // name it from the last time it was shown, and then the first click would only focus it.
    ImGuiWindow* existing = ImGui::FindWindowByName(id_.c_str());
    ImGuiWindow* focused = GImGui->NavWindow;
    // `WasActive` speaks of the previous frame, so false means the layer is only now appearing.
    // The last argument of IsWindowChildOf makes popups count as children of the window that
    // opened them.
    if (existing == nullptr || !existing->WasActive || focused == nullptr ||
        !ImGui::IsWindowChildOf(focused, existing, true)) {
      ImGui::SetNextWindowFocus();
    }
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                        ImGuiWindowFlags_NoScrollWithMouse;
    ImGui::Begin(id_.c_str(), nullptr, kFlags);
    // Goes into the layer's own draw list before the content is placed, so the dimming lies under
    // the content and over the window below.
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(pixels.x, pixels.y), ImVec2(pixels.maxX(), pixels.maxY()),
                                              packedColor(dim_));
    frame.place(*content_, inner);
    ImGui::End();
  }

 private:
  std::string id_;
  View content_;
  BrandColor dim_;
};

// Leaves the drawing to a function that receives its rectangle in pixels and is called only in a
// drawing pass. An offered length is taken only on an axis the canvas was told to fill; otherwise
// the ideal one stands.
class CanvasNode final : public Node {
 public:
  CanvasNode(Size ideal, DrawFunction draw, bool fillsWidth, bool fillsHeight)
      : ideal_(ideal), draw_(std::move(draw)), fillsWidth_(fillsWidth), fillsHeight_(fillsHeight) {}
  Size measure(Frame&, Proposal proposal) override {
    return {fillsWidth_ && proposal.width ? *proposal.width : ideal_.width,
            fillsHeight_ && proposal.height ? *proposal.height : ideal_.height};
  }
  void draw(Frame& frame, const Rect& rect) override {
    if (frame.isDrawing() && draw_) draw_(frame, frame.drawList(), toPixels(frame, rect));
  }
  bool fillsWidth() const override { return fillsWidth_; }
  bool fillsHeight() const override { return fillsHeight_; }

 private:
  Size ideal_;
  DrawFunction draw_;
  bool fillsWidth_;
  bool fillsHeight_;
};

}  // namespace

// Turns components from 0 to 1 into ImGui's four packed bytes. Values outside that range are
// saturated, so 1.2 becomes 255.
unsigned packedColor(const BrandColor& color) {
  return ImGui::ColorConvertFloat4ToU32(ImVec4(color.red, color.green, color.blue, color.alpha));
}

View text(std::string content, FontRequest font, BrandColor color, TextOptions options) {
  return std::make_shared<TextNode>(std::move(content), std::move(font), color, options);
}

// A symbol is a text of one glyph and is laid out and aligned as such. An unknown name gives empty
// text, which draws nothing but keeps one line's height.
View symbol(std::string_view name, FontRequest font, BrandColor color) {
  return std::make_shared<TextNode>(uiSymbolText(name), std::move(font), color, TextOptions{});
}

View empty() { return std::make_shared<EmptyNode>(); }
View spacer(float minLength) { return std::make_shared<SpacerNode>(minLength); }

// The vertical alignment passed here is only a filler: a column reads its horizontal alignment
// alone, and for `hstack` it is the other way round.
View vstack(HorizontalAlignment alignment, float spacing, std::vector<View> children) {
  return std::make_shared<StackNode>(false, alignment, VerticalAlignment::center, spacing, std::move(children));
}

View hstack(VerticalAlignment alignment, float spacing, std::vector<View> children) {
  return std::make_shared<StackNode>(true, HorizontalAlignment::leading, alignment, spacing, std::move(children));
}

View zstack(Alignment alignment, std::vector<View> children) {
  return std::make_shared<LayersNode>(alignment, std::move(children));
}

View fill(Shape shape, BrandColor color) { return std::make_shared<ShapeNode>(shape, color, std::nullopt, false); }

View stroke(Shape shape, BrandColor color, float lineWidth, bool inside) {
  return std::make_shared<ShapeNode>(shape, color, lineWidth, inside);
}

View frame(View content, FrameSpec spec) { return std::make_shared<FrameNode>(std::move(content), spec); }
View padding(View content, Insets insets) { return std::make_shared<PaddingNode>(std::move(content), insets); }

View background(View content, View behind) {
  return std::make_shared<DecoratedNode>(std::move(content), std::move(behind), false, Alignment::center());
}

View overlay(View content, View inFront, Alignment alignment) {
  return std::make_shared<DecoratedNode>(std::move(content), std::move(inFront), true, alignment);
}

View opacity(View content, float factor) {
  return std::make_shared<VertexEffectNode>(std::move(content), VertexEffectNode::Effect::opacity, factor);
}

View rotation(View content, float radians) {
  return std::make_shared<VertexEffectNode>(std::move(content), VertexEffectNode::Effect::rotation, radians);
}

View offset(View content, float dx, float dy) { return std::make_shared<OffsetNode>(std::move(content), dx, dy); }

// `body` is called at once for the idle look and again in passes where the button is hovered or
// pressed, so whatever it captures must live as long as the view.
View button(ButtonOptions options, std::function<View(const ButtonState&)> body, std::function<void()> action) {
  return std::make_shared<ButtonNode>(std::move(options), std::move(body), std::move(action));
}

View textField(std::string* value, FontRequest font, BrandColor color, TextFieldOptions options) {
  return std::make_shared<TextFieldNode>(value, std::move(font), color, std::move(options));
}

View scrollView(std::string id, View content, bool showsIndicators) {
  return std::make_shared<ScrollNode>(std::move(id), std::move(content), showsIndicators);
}

View canvas(Size ideal, DrawFunction draw, bool fillsWidth, bool fillsHeight) {
  return std::make_shared<CanvasNode>(ideal, std::move(draw), fillsWidth, fillsHeight);
}

// `font` is for the entries in the menu; the button's own look comes from `body`.
View menuButton(ButtonOptions options, std::function<View(const ButtonState&)> body, std::vector<MenuEntry> entries,
                FontRequest font) {
  return std::make_shared<MenuNode>(std::move(options), std::move(body), std::move(entries), std::move(font));
}

View contextMenu(View content, std::string id, std::vector<MenuEntry> entries, FontRequest font) {
  return std::make_shared<ContextMenuNode>(std::move(content), std::move(id), std::move(entries), std::move(font));
}

View grid(float minimumWidth, float spacing, std::vector<View> children) {
  return std::make_shared<GridNode>(minimumWidth, spacing, std::move(children));
}

View cancelAction(View content, std::function<void()> action) {
  return std::make_shared<CancelActionNode>(std::move(content), std::move(action));
}

View modalLayer(std::string id, View content, BrandColor dim) {
  return std::make_shared<ModalLayerNode>(std::move(id), std::move(content), dim);
}

// The height is fixed but the width is not, and a shape fills, so the line spans a column. In a
// row it would instead take a share of the free width, like a spacer.
View divider(BrandColor color) { return frame(fill(Shape::rectangle(), color), FrameSpec{.height = 1}); }

}  // namespace kelvarin::ui
