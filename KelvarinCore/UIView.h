#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvarinCore/MacBrand.h"
#include "KelvarinCore/UIFrame.h"
#include "KelvarinCore/UIGeometry.h"
#include "KelvarinCore/UIHitMap.h"

struct ImDrawList;

namespace kelvarin::ui {

// One element of a view, built anew for every frame from the state it shows. Layout runs in two steps, in
// points: `measure` answers what size the element takes for a proposal (and may be asked several times),
// then `draw` puts it in the rectangle its parent chose. So sizes are known before anything is placed:
// trailing items are right-aligned and centred content is centred by measurement, never by a guess.
class Node {
 public:
  Node();
  Node(const Node&) : Node() {}  // a copy is another element
  Node& operator=(const Node&) { return *this; }
  virtual ~Node() = default;
  // Never the same for two elements of one run, unlike an address, which an element made later may reuse.
  std::uint64_t identity() const { return identity_; }
  virtual Size measure(Frame& frame, Proposal proposal) = 0;
  virtual void draw(Frame& frame, const Rect& rect) = 0;
  // Takes all the width (height) it is offered: shapes, flexible frames, stacks holding such elements.
  virtual bool fillsWidth() const { return false; }
  virtual bool fillsHeight() const { return false; }
  // A flexible spacer's minimum length along its stack; none for other elements.
  virtual std::optional<float> spacerLength() const { return std::nullopt; }
  // Gets narrower when offered less than its ideal width (text that wraps or is cut short).
  virtual bool canShrinkWidth() const { return false; }

 private:
  std::uint64_t identity_;
};
using View = std::shared_ptr<Node>;

inline constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Colour as ImGui packs it.
unsigned packedColor(const BrandColor& color);

// Text. Lines wrap where the width offered is too small (at spaces, and between CJK characters); a line
// limit cuts the rest off with "…" on the last line shown.
struct TextOptions {
  float tracking = 0;  // points after every character
  int lineLimit = 0;   // 0: as many lines as it takes
  HorizontalAlignment alignment = HorizontalAlignment::leading;
};
View text(std::string content, FontRequest font, BrandColor color, TextOptions options = {});
// A named interface symbol (see UISymbols) in a font, like text.
View symbol(std::string_view name, FontRequest font, BrandColor color);

View empty();
// Flexible space along its stack's axis, at least `minLength` points.
View spacer(float minLength = 0);
View vstack(HorizontalAlignment alignment, float spacing, std::vector<View> children);
View hstack(VerticalAlignment alignment, float spacing, std::vector<View> children);
// Children on top of each other, the first at the back, each aligned in the largest one's size.
View zstack(Alignment alignment, std::vector<View> children);

enum class ShapeKind { rectangle, roundedRectangle, capsule, circle };
struct Shape {
  ShapeKind kind = ShapeKind::rectangle;
  float cornerRadius = 0;

  static constexpr Shape rectangle() { return {}; }
  // Continuous corners are drawn circular.
  static constexpr Shape rounded(float radius) { return {ShapeKind::roundedRectangle, radius}; }
  static constexpr Shape capsule() { return {ShapeKind::capsule, 0}; }
  static constexpr Shape circle() { return {ShapeKind::circle, 0}; }
};
// A shape filling the space offered.
View fill(Shape shape, BrandColor color);
// A shape's outline, `lineWidth` points wide, centred on its edge (`inside`: within the edge).
View stroke(Shape shape, BrandColor color, float lineWidth, bool inside = false);

struct FrameSpec {
  std::optional<float> width;
  std::optional<float> height;
  std::optional<float> minWidth;
  std::optional<float> maxWidth;  // kInfinity: take all the width offered
  std::optional<float> minHeight;
  std::optional<float> maxHeight;
  Alignment alignment;
};
View frame(View content, FrameSpec spec);
View padding(View content, Insets insets);
// `behind` drawn first at the content's size (`inFront` drawn after it, aligned in it).
View background(View content, View behind);
View overlay(View content, View inFront, Alignment alignment = Alignment::center());
// Everything the content draws, at `factor` of its opacity.
View opacity(View content, float factor);
// The content turned by `radians` about its centre (drawing only; layout is unchanged).
View rotation(View content, float radians);
// The content drawn and hit `dx`, `dy` points away from where it is laid out.
View offset(View content, float dx, float dy);

// A control's state as it draws.
struct ButtonState {
  bool pressed = false;
  bool hovered = false;
  bool enabled = true;
};
struct ButtonOptions {
  std::string id;     // unique in its window
  std::string label;  // what it is called in the hit map (the id when empty)
  std::string help;   // tooltip after a short hover
  bool enabled = true;
  HitMap::Kind kind = HitMap::Kind::button;
  // A double click runs this instead of the second click's action (the first click has acted already);
  // the second click of a double click that began on another control (one the first click put there)
  // does nothing.
  std::function<void()> doubleAction;
};
// A control whose whole rectangle is its hit area. `body` draws it in a state (its size must not depend on
// the state); `action` runs after the frame in which it was clicked, never while disabled.
View button(ButtonOptions options, std::function<View(const ButtonState&)> body, std::function<void()> action);

struct TextFieldOptions {
  std::string id;
  std::string placeholder;
  BrandColor placeholderColor = MacBrand::dim;
  bool secure = false;
  std::size_t maxBytes = 256;
  bool* focus = nullptr;  // when set and true, the field takes the keyboard focus and clears it
  std::function<void()> onSubmit;  // Return pressed in it
  std::function<void()> onChange;
  std::function<void()> onCancel;  // Escape pressed in it
  // Applied to the text after every edit, while the field is being edited (the caret moves to the end
  // when it changes the text); none: the text as typed.
  std::function<std::string(std::string_view)> format;
};
// A one-line text field editing `*value`, which must outlive the frame.
View textField(std::string* value, FontRequest font, BrandColor color, TextFieldOptions options);

// A vertical scroll area filling the space offered, its content at natural height.
View scrollView(std::string id, View content, bool showsIndicators = false);

// Free drawing in a rectangle (pixels), with an ideal size in points.
using DrawFunction = std::function<void(Frame& frame, ImDrawList& list, const Rect& pixels)>;
View canvas(Size ideal, DrawFunction draw, bool fillsWidth = false, bool fillsHeight = false);

// A menu's entries: section headers, dividers, items (with a checkmark, or a switch showing a value).
struct MenuEntry {
  enum class Kind { header, divider, item };
  Kind kind = Kind::item;
  std::string text;
  bool checked = false;
  std::optional<bool> toggle;
  std::function<void()> action;
};
// A control that opens a pop-up menu below itself; choosing an item closes the menu and runs its action
// after the frame, Escape closes it. Items are recorded in the hit map (kind button, labelled with their
// text) while open.
View menuButton(ButtonOptions options, std::function<View(const ButtonState&)> body, std::vector<MenuEntry> entries,
                FontRequest font);

// `content` with a menu that a right click on it opens at the pointer.
View contextMenu(View content, std::string id, std::vector<MenuEntry> entries, FontRequest font);

// Children in rows of as many columns of at least `minimumWidth` as the width offered holds, `spacing`
// apart both ways; the columns share the width equally.
View grid(float minimumWidth, float spacing, std::vector<View> children);

// A layer over everything drawn before it, taking all pointer input in its area: `dim` fills the area and
// `content` is centred on it (a sheet over its window).
View modalLayer(std::string id, View content, BrandColor dim);

// `content` whose cancel key (Escape) runs `action` after the frame, unless a menu or a text field in the
// window has the key.
View cancelAction(View content, std::function<void()> action);

// A horizontal (in a vertical stack) line 1 point thick across the width offered.
View divider(BrandColor color);

}  // namespace kelvarin::ui
