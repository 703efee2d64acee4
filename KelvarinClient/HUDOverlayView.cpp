/*
 * Builds the HUD as a tree of views from the session's state and draws its custom pieces straight
 * into Dear ImGui draw lists. hudOverlay is the root: it asks hudLayers which layers are up,
 * builds each one and stacks them back to front. What to show (badges, figures, menus, status
 * texts) comes from HUDModel.h, while the functions here decide look, size and placement. Views
 * hold copies of the values they draw, but their click handlers keep references or pointers into
 * the ClientHUDState, so the state has to outlive the views built from it. Some handlers write the
 * state's panel flags directly, and others call callbacks installed on the state.
 */
#include "KelvarinClient/HUDOverlayView.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "KelvarinClient/HUDModel.h"
#include "KelvarinCore/BrandControls.h"
#include "KelvarinCore/UISymbols.h"

namespace kelvarin::hud {

using namespace ui;

namespace {

// The system colours the HUD uses beside the palette.
constexpr BrandColor kWhite{1, 1, 1, 1};
constexpr BrandColor kCyan = BrandColor::hex(0x64D2FF);
constexpr BrandColor kIndigo = BrandColor::hex(0x5E5CE6);
constexpr BrandColor kYellow = BrandColor::hex(0xFFD60A);
constexpr BrandColor kSecondary = MacBrand::muted;

// Outer width of the diagnostics panel and the drawer. Together with the 14-point inset on the
// right it reaches 320 + 14 = 334 points into the view, within the 345 of kPanelRegionWidth; widen
// one and the other has to follow, or clicks near the panel's left edge stop counting as the
// HUD's.
constexpr float kPanelWidth = 320;
// Every icon control is this wide whichever picture it shows, so a toggle never moves its neighbours.
constexpr float kIconWidth = 16;
// Used both to space the bar's items and to add up conditionsWidth in topBar. The two must agree,
// or the shift in hudOverlay no longer cancels what the badges add.
constexpr float kBarSpacing = 9;
// Beyond this height the transfer rows scroll, so the drawer stops growing with the number of
// transfers. The drawer's click region has a fixed height in HUDModel.h and knows nothing of the
// list's length.
constexpr float kDrawerListMaxHeight = 200;
// About 30 frames a second, enough for a smooth turn without redrawing the window at full rate.
constexpr std::chrono::milliseconds kSpinnerFrame{33};

FontRequest caption(double weight = kRegularWeight) { return TextStyle::caption(weight); }
FontRequest caption2(double weight = kRegularWeight) { return TextStyle::caption2(weight); }
FontRequest caption2Mono(double weight = kRegularWeight) { return MacBrand::systemMono(10, weight); }

// Wraps a callback of the state for use as a button action. It captures the callback by reference
// and tests it at the moment of the click, so one installed or replaced after the view was built
// is the one that runs, and an empty one does nothing. The callback must therefore be a member
// that outlives the view, not a temporary.
template <typename Callback>
std::function<void()> invoke(Callback& callback) {
  return [&callback] {
    if (callback) callback();
  };
}

// A soft black shadow around a rounded rectangle: layered fills fading out over `radius` points.
View shadow(float cornerRadius, float radius, float opacityAtEdge) {
  return canvas({0, 0},
                [=](Frame& frame, ImDrawList& list, const Rect& pixels) {
                  // Bands outside the panel only: the panel covers its own middle, and filling it six
                  // times over costs a software rasteriser more than the rest of the HUD.
                  constexpr int kSteps = 6;
                  // The radius is divided evenly: 12 points at scale 1 give six bands of 2 pixels.
                  const float band = frame.px(radius) / kSteps;
                  // The bands tile each other, so their edges need no anti-aliasing fringe (which would
                  // triple their triangles).
                  const ImDrawListFlags flags = list.Flags;
                  // The draw list is shared with whatever is drawn next, so the flags are saved
                  // above and put back after the loop.
                  list.Flags &= ~ImDrawListFlags_AntiAliasedLines;
                  for (int step = 1; step <= kSteps; ++step) {
                    // AddRect centres its stroke on the rectangle, hence the half step. With
                    // 2-pixel bands, step 1 lies 1 pixel out and covers 0 to 2, and step 6 lies 11
                    // out and covers 10 to 12, so neighbours touch without overlapping.
                    const float spread = band * (static_cast<float>(step) - 0.5f);
                    // Falls linearly from the edge outwards. For opacityAtEdge 0.33 the first band
                    // gets 0.33 × (1 − 0.5/6) ≈ 0.30 and the last 0.33 × (1 − 5.5/6) ≈ 0.03.
                    const float alpha = opacityAtEdge * (1.0f - (static_cast<float>(step) - 0.5f) / kSteps);
                    // The corner radius grows by the same spread as the rectangle, which keeps the
                    // bands concentric around the corners.
                    list.AddRect(ImVec2(pixels.x - spread, pixels.y - spread),
                                 ImVec2(pixels.maxX() + spread, pixels.maxY() + spread),
                                 packedColor(BrandColor{0, 0, 0, alpha}), frame.px(cornerRadius) + spread, 0, band);
                  }
                  list.Flags = flags;
                },
                true, true);
}

// The panels' chrome: fill, hairline border, faint white edge and shadow.
View chrome(View content, float cornerRadius, float shadowRadius, float whiteEdge = 0.15f) {
  // The order is back to front: the shadow has to come first so that the fill covers its inner
  // edge, and the white stroke lies over the line-coloured one on the same outline.
  return background(content, zstack(Alignment::center(),
                                    {shadow(cornerRadius, shadowRadius, 0.33f),
                                     fill(Shape::rounded(cornerRadius), MacBrand::panel.opacity(0.95f)),
                                     stroke(Shape::rounded(cornerRadius), MacBrand::line, 1, true),
                                     stroke(Shape::rounded(cornerRadius), kWhite.opacity(whiteEdge), 1, true)}));
}

// The label's own colour at a quarter of its opacity makes the background, so a badge needs just
// one colour from the model.
View badge(const std::string& label, BrandColor color) {
  return background(padding(text(label, caption2(kSemiboldWeight), color), Insets::symmetric(6, 3)),
                    fill(Shape::rounded(5), color.opacity(0.25f)));
}

View iconButton(const std::string& id, std::string_view symbolName, BrandColor color, const std::string& help,
                std::function<void()> action, FontRequest font = TextStyle::caption(kMediumWeight)) {
  // The id doubles as the button's label. The drawing lambda copies its captures, but a copied
  // string_view still points at the caller's characters, so symbolName must outlive the view; the
  // callers here pass literals.
  return button({.id = id, .label = id, .help = help},
                [=](const ButtonState& state) {
                  return frame(symbol(symbolName, font, state.hovered ? color.opacity(0.8f) : color),
                               {.width = kIconWidth, .minHeight = 16});
                },
                std::move(action));
}

// Flattens the sections into the single list a menu button takes. A divider goes before each
// section but the first, and a header only where there is one: a headed section with two items
// followed by an unheaded one with one item gives header, item, item, divider, item.
std::vector<MenuEntry> entriesOf(const std::vector<HUDMenuSection>& sections) {
  std::vector<MenuEntry> entries;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const auto& section = sections[i];
    if (i > 0) entries.push_back({MenuEntry::Kind::divider, {}, false, std::nullopt, {}});
    if (!section.header.empty()) entries.push_back({MenuEntry::Kind::header, section.header, false, std::nullopt, {}});
    for (const auto& item : section.items) {
      entries.push_back({MenuEntry::Kind::item, item.text, item.checked, item.toggle, item.action});
    }
  }
  return entries;
}

View menuIcon(const std::string& id, std::string_view symbolName, BrandColor color, const std::string& help,
              const std::vector<HUDMenuSection>& sections) {
  // The entries are made when the view is built, not when the menu opens, so check marks and
  // switches show the state as of that build. As in iconButton, symbolName has to outlive the
  // view.
  return menuButton({.id = id, .label = id, .help = help},
                    [=](const ButtonState& state) {
                      return frame(symbol(symbolName, TextStyle::caption(kMediumWeight),
                                          state.hovered ? color.opacity(0.8f) : color),
                                   {.width = kIconWidth, .minHeight = 16});
                    },
                    entriesOf(sections), MacBrand::system(13));
}

View borderedButton(const std::string& label, std::function<void()> action) {
  // The label serves as the button's id too, so two of these with the same text would share an id.
  return button({.id = label, .label = label},
                [=](const ButtonState& state) {
                  return background(
                      frame(padding(text(label, MacBrand::system(12, kMediumWeight), MacBrand::paper), Insets::horizontal(14)),
                            {.height = 28}),
                      zstack(Alignment::center(), {fill(Shape::rounded(7), state.pressed ? MacBrand::line : MacBrand::raised),
                                                   stroke(Shape::rounded(7), MacBrand::line, 1, true)}));
                },
                std::move(action));
}

View spinner(Frame& frame) {
  // Asks for the next frame each time the spinner is built, which is what keeps it moving when
  // nothing else causes a redraw. Once the status panel no longer builds a spinner, the requests
  // stop by themselves.
  frame.requestFrameAfter(kSpinnerFrame);
  // The angle comes from the clock rather than a frame counter, so a late frame changes the
  // smoothness and not the speed. One turn takes a second: 250,000 µs into it gives 0.25 × 2π, a
  // quarter turn.
  const double turn = static_cast<double>(frame.nowMicros() % 1'000'000) / 1e6 * 2 * M_PI;
  return canvas({20, 20}, [turn](Frame& f, ImDrawList& list, const Rect& pixels) {
    const ImVec2 centre(pixels.midX(), pixels.midY());
    // Pulled in by 2 points so that the stroke, which reaches 1.25 points beyond its centre line,
    // stays inside the canvas.
    const float radius = std::min(pixels.width, pixels.height) / 2 - f.px(2);
    list.PathArcTo(centre, radius, 0, static_cast<float>(2 * M_PI), 32);
    list.PathStroke(packedColor(kWhite.opacity(0.15f)), 0, f.px(2.5f));
    // The moving arc spans 1.4π, or 252 degrees, over the faint full ring. PathStroke clears the
    // path after drawing, so this arc starts afresh and is not joined to the ring.
    list.PathArcTo(centre, radius, static_cast<float>(turn), static_cast<float>(turn + M_PI * 1.4), 24);
    list.PathStroke(packedColor(MacBrand::lime), 0, f.px(2.5f));
  });
}

// Eight sides are enough for a disc whose radius is half of a 1.5-point line.
constexpr int kRoundJoinSegments = 8;

// Whether the line a → b → c turns by more than a right angle at b.
bool turnsBack(ImVec2 a, ImVec2 b, ImVec2 c) {
  // The sign of the dot product of the two segments: negative means the angle between them exceeds
  // 90 degrees. For (0,0), (1,5), (2,0) it is 1 × 1 + 5 × (−5) = −24, a turn back. A repeated
  // point makes it zero, which does not count.
  return (b.x - a.x) * (c.x - b.x) + (b.y - a.y) * (c.y - b.y) < 0;
}

View sparkline(const std::vector<double>& samples, BrandColor color, float height) {
  // The samples are copied into the lambda because drawing happens after this function has
  // returned.
  return canvas({0, height},
                [samples, color](Frame& frame, ImDrawList& list, const Rect& pixels) {
                  // Drawn before the check for points, so a graph without enough samples still
                  // shows its empty box.
                  list.AddRectFilled(ImVec2(pixels.x, pixels.y), ImVec2(pixels.maxX(), pixels.maxY()),
                                     packedColor(kWhite.opacity(0.05f)), frame.px(4));
                  const auto scale = static_cast<float>(frame.scale());
                  // sparklinePoints works in points, so the pixel box is divided by the scale
                  // going in and the results are multiplied by it coming out. Its 2-point margin
                  // thereby holds at any display scale.
                  const auto points = sparklinePoints(samples, pixels.width / scale, pixels.height / scale);
                  // Besides sparing the work, this guards front() and back() below, which need a
                  // non-empty line.
                  if (points.empty()) return;
                  std::vector<ImVec2> line;
                  for (const auto& [x, y] : points) {
                    line.emplace_back(pixels.x + static_cast<float>(x) * scale, pixels.y + static_cast<float>(y) * scale);
                  }
                  const unsigned packed = packedColor(color);
                  const float width = frame.px(1.5f);
                  list.AddPolyline(line.data(), static_cast<int>(line.size()), packed, 0, width);
                  // Round caps, and round joins where the line turns back on itself: at a gentler turn the
                  // straight join differs from a round one by less than a pixel, and a disc at every sample
                  // was a third of all the triangles a software rasteriser sets up for the HUD.
                  list.AddCircleFilled(line.front(), width / 2, packed, kRoundJoinSegments);
                  list.AddCircleFilled(line.back(), width / 2, packed, kRoundJoinSegments);
                  // Inner points only, since the ends already have their caps. Writing i + 1 <
                  // size() rather than i < size() - 1 avoids unsigned wrap-around for short lines.
                  for (std::size_t i = 1; i + 1 < line.size(); ++i) {
                    if (turnsBack(line[i - 1], line[i], line[i + 1])) {
                      list.AddCircleFilled(line[i], width / 2, packed, kRoundJoinSegments);
                    }
                  }
                },
                true, false);
}

// Takes a fraction, not a percentage. Values outside 0…1 are clamped, so 1.2 draws a full bar; at
// 0.25 a bar 280 pixels wide is filled for 70. With nothing done the fill is left out altogether.
View progressBar(double progress) {
  return canvas({0, 4},
                [progress](Frame& frame, ImDrawList& list, const Rect& pixels) {
                  const float radius = pixels.height / 2;
                  list.AddRectFilled(ImVec2(pixels.x, pixels.y), ImVec2(pixels.maxX(), pixels.maxY()),
                                     packedColor(kWhite.opacity(0.12f)), radius);
                  const float done = pixels.width * static_cast<float>(std::clamp(progress, 0.0, 1.0));
                  if (done > 0) {
                    list.AddRectFilled(ImVec2(pixels.x, pixels.y), ImVec2(pixels.x + done, pixels.maxY()),
                                       packedColor(MacBrand::lime), radius);
                  }
                  (void)frame;
                },
                true, false);
}

// Makes an × that clears the given flag. The handler keeps the property's address and assigns
// through it on the click, so the flag must be a member of the long-lived state.
View closeButton(const std::string& id, ClientHUDState::Property<bool>& flag) {
  auto* target = &flag;
  return iconButton(id, "xmark", kSecondary, "", [target] { *target = false; }, caption2(kSemiboldWeight));
}

// One row of the latency table. The columns line up with diagHeaderRow because both use the same
// fixed widths, 92 for the label and 48 for each figure. That makes 92 + 3 × 48 = 236 of the
// panel's 296 inner points, and the spacer takes the remaining 60; a change of width has to be
// made in both functions.
View diagRow(const std::string& label, double p50, double p90, double p99, bool highlight) {
  const FontRequest font = caption2Mono(highlight ? kSemiboldWeight : kRegularWeight);
  const BrandColor numbers = highlight ? MacBrand::lime : kWhite.opacity(0.9f);
  const auto cell = [&](double value) {
    return frame(text(millisecondsCell(value), font, numbers),
                 {.width = 48, .alignment = Alignment::trailing()});
  };
  return hstack(VerticalAlignment::center, 0,
                {frame(text(label, font, highlight ? kWhite : kSecondary), {.width = 92, .alignment = Alignment::leading()}),
                 spacer(), cell(p50), cell(p90), cell(p99)});
}

// Repeats the widths and alignments of diagRow, so each heading sits over its figures.
View diagHeaderRow() {
  const FontRequest font = caption2Mono(kSemiboldWeight);
  const auto cell = [&](const char* label) {
    return frame(text(label, font, kSecondary), {.width = 48, .alignment = Alignment::trailing()});
  };
  return hstack(VerticalAlignment::center, 0,
                {frame(text("阶段", font, kSecondary), {.width = 92, .alignment = Alignment::leading()}), spacer(),
                 cell("p50"), cell("p90"), cell("p99")});
}

// The caller passes the figure apart from the samples, so the text can show the current value, or
// its absence, whatever the history holds.
View trend(const std::string& title, const std::string& value, const std::vector<double>& samples, BrandColor color,
           float height) {
  return vstack(HorizontalAlignment::leading, 4,
                {hstack(VerticalAlignment::center, 0,
                        {text(title, caption2(), kSecondary), spacer(), text(value, caption2Mono(), kWhite.opacity(0.9f))}),
                 sparkline(samples, color, height)});
}

// Shows one transfer in three lines: name with its action or outcome, progress, then bytes with a
// note. The name is limited to one line so a long one cannot make the row taller.
View transferRow(ClientHUDState& state, const TransferItem& item) {
  std::vector<View> top{symbol(item.direction == TransferDirection::upload ? "arrow.up.circle.fill" : "arrow.down.circle.fill",
                               caption(), MacBrand::lime),
                        text(item.shownName(), caption(), MacBrand::paper, {.lineLimit = 1}), spacer()};
  if (showsResumeBadge(item)) top.push_back(text("续传", MacBrand::system(9, kSemiboldWeight), kCyan));
  // A transfer that is still open gets a cancel button, a finished one its outcome in the same
  // place, so the two never appear together.
  if (item.status == TransferStatus::pending || item.status == TransferStatus::transferring) {
    auto* owner = &state;
    // The handler takes a copy of the id, not a reference to the item, because the transfer list
    // may have changed by the time of the click. The same id in the button's name tells the rows'
    // buttons apart.
    const std::string id = item.id;
    top.push_back(iconButton("cancel." + id, "xmark.circle", kSecondary, "", [owner, id] {
      if (owner->onCancelTransfer) owner->onCancelTransfer(id);
    }));
  } else if (const auto label = transferStatusLabel(item.status)) {
    top.push_back(text(label->text, caption2(label->semibold ? kSemiboldWeight : kRegularWeight), label->color));
  }
  std::vector<View> bottom{text(transferBytesLine(item), caption2Mono(), kSecondary), spacer()};
  if (const auto note = transferNote(item)) bottom.push_back(text(note->text, caption2(), note->color, {.lineLimit = 1}));
  return background(padding(vstack(HorizontalAlignment::leading, 4,
                                   {hstack(VerticalAlignment::center, 6, top), progressBar(item.progress()),
                                    hstack(VerticalAlignment::center, 6, bottom)}),
                            Insets::all(8)),
                    fill(Shape::rounded(8), kWhite.opacity(0.06f)));
}

// A dashed outline inside a rounded rectangle: dashes along the straight edges, arcs at the corners.
View dashedOutline(float cornerRadius, BrandColor color, float lineWidth, float dash, float gap) {
  // ImGui has no dashed stroke, so the outline is put together from short lines along the edges
  // and four solid quarter circles.
  return canvas({0, 0},
                [=](Frame& frame, ImDrawList& list, const Rect& pixels) {
                  // Half the line width inwards, so the stroke's outer side falls on the
                  // rectangle's edge instead of beyond it.
                  const float inset = frame.px(lineWidth) / 2;
                  const float r = frame.px(cornerRadius);
                  const float x0 = pixels.x + inset, y0 = pixels.y + inset;
                  const float x1 = pixels.maxX() - inset, y1 = pixels.maxY() - inset;
                  const unsigned packed = packedColor(color);
                  const float thickness = frame.px(lineWidth);
                  const float step = frame.px(dash + gap);
                  const auto dashes = [&](ImVec2 from, ImVec2 to) {
                    const float length = std::hypot(to.x - from.x, to.y - from.y);
                    // An edge of no length has no direction, and the division below would be by
                    // zero.
                    if (length <= 0) return;
                    const ImVec2 unit((to.x - from.x) / length, (to.y - from.y) / length);
                    // Dash and gap repeat from the start of each edge, and the last dash is cut at
                    // its end. With a dash of 8 and a gap of 6, an edge 100 long gets dashes at 0,
                    // 14, 28 and so on up to 98, the last one only 2 long.
                    for (float at = 0; at < length; at += step) {
                      const float end = std::min(length, at + frame.px(dash));
                      list.AddLine(ImVec2(from.x + unit.x * at, from.y + unit.y * at),
                                   ImVec2(from.x + unit.x * end, from.y + unit.y * end), packed, thickness);
                    }
                  };
                  dashes(ImVec2(x0 + r, y0), ImVec2(x1 - r, y0));
                  dashes(ImVec2(x1, y0 + r), ImVec2(x1, y1 - r));
                  dashes(ImVec2(x1 - r, y1), ImVec2(x0 + r, y1));
                  dashes(ImVec2(x0, y1 - r), ImVec2(x0, y0 + r));
                  const float half = static_cast<float>(M_PI) / 2;
                  // Clockwise from the top left; the loop derives each arc's angles from the
                  // index, so the order matters.
                  const ImVec2 corners[] = {{x0 + r, y0 + r}, {x1 - r, y0 + r}, {x1 - r, y1 - r}, {x0 + r, y1 - r}};
                  for (int i = 0; i < 4; ++i) {
                    // Angles grow clockwise here because y points down. Index 0 runs from π (left)
                    // to 3π/2 (up), which is the top-left quarter, and each further index adds a
                    // quarter turn.
                    list.PathArcTo(corners[i], r, half * static_cast<float>(i + 2), half * static_cast<float>(i + 3), 8);
                    list.PathStroke(packed, 0, thickness);
                  }
                },
                true, true);
}

View toast(const std::string& message) {
  return background(padding(text(message, caption(kMediumWeight), kWhite), Insets::symmetric(14, 7)),
                    zstack(Alignment::center(), {fill(Shape::rounded(8), MacBrand::panel.opacity(0.95f)),
                                                 stroke(Shape::rounded(8), MacBrand::line, 1, true),
                                                 stroke(Shape::rounded(8), kWhite.opacity(0.15f), 1, true)}));
}

View dropHint() {
  View content = vstack(HorizontalAlignment::center, 8,
                        {symbol("arrow.up.doc.fill", MacBrand::system(36), MacBrand::lime),
                         text("松开鼠标以加密传输文件或整个文件夹到远端电脑", TextStyle::headline(), kWhite),
                         text("支持断点续传 (.part) 与递归保留子目录结构 · SHA-256 校验", caption(), kWhite.opacity(0.8f))});
  // The 24-point margin lies outside the fill and the outline, so the dashed frame stays clear of
  // the window's edges.
  return padding(zstack(Alignment::center(), {fill(Shape::rounded(14), MacBrand::lime.opacity(0.14f)),
                                              dashedOutline(14, MacBrand::lime, 2.5f, 8, 6), content}),
                 Insets::all(24));
}

View placed(View content, Alignment alignment, Insets insets) {
  // The infinite maximum lets the frame grow to the whole overlay, and the alignment then puts the
  // padded content at its edge or corner. The insets have to be inside the frame to act as a
  // distance from that edge.
  return frame(padding(content, insets), {.maxWidth = kInfinity, .maxHeight = kInfinity, .alignment = alignment});
}

// The widest of `texts` on one line in `font`.
float widest(Frame& frame, const FontRequest& font, std::initializer_list<std::string_view> texts) {
  float width = 0;
  // An empty list gives 0, since the search starts from there.
  for (const auto text : texts) width = std::max(width, frame.textWidth(font, text));
  return width;
}

// The statistics line with each field as wide as the widest text it can show, so the line is always as
// wide and each figure starts at its place. It reads, and is found in the hit map, as the one line it is.
View statusLine(Frame& frame, std::vector<HUDStatusPiece> pieces, const FontRequest& font, BrandColor color) {
  std::vector<float> widths;
  float total = 0;
  std::string line;
  for (const auto& piece : pieces) {
    // The current text counts as well as the extremes: fixed pieces list none and so take exactly
    // their own width. A field whose text is 14 wide with extremes of 21 and 28 takes 28, and the
    // next piece starts there whatever the field shows.
    float width = frame.textWidth(font, piece.text);
    for (const auto& extreme : piece.extremes) width = std::max(width, frame.textWidth(font, extreme));
    widths.push_back(width);
    total += width;
    line += piece.text;
  }
  return canvas({total, frame.lineHeight(font)},
                [pieces = std::move(pieces), widths, font, color, line](Frame& f, ImDrawList& list, const Rect& pixels) {
                  const unsigned packed = packedColor(color);
                  float x = pixels.x;
                  for (std::size_t i = 0; i < pieces.size(); ++i) {
                    const auto& piece = pieces[i];
                    // The font is looked up for each piece's own text. A piece without a font or
                    // without text is not drawn, but x still moves on below, so the pieces after
                    // it keep their places.
                    const auto resolved = f.font(font, piece.text);
                    if (resolved.font != nullptr && !piece.text.empty()) {
                      // Glyphs are placed on whole pixels to stay sharp. Only the drawn position
                      // is rounded, not x itself, so rounding errors do not add up along the line.
                      list.AddText(resolved.font, resolved.pixelSize, ImVec2(std::round(x), std::round(pixels.y)),
                                   packed, piece.text.data(), piece.text.data() + piece.text.size());
                    }
                    x += f.px(widths[i]);
                  }
                  // One entry with the joined text and the full rectangle stands for the whole
                  // line.
                  f.hitMap().add({HitMap::Kind::text, {}, line, pixels});
                });
}

// The top bar, and how much its condition badges widen it.
struct TopBar {
  View view;
  // In points, with one kBarSpacing counted for each badge, because each adds itself and one gap
  // to the row.
  float conditionsWidth = 0;
};

// Fills the bar from left to right: mark, connection capsule, condition badges, statistics, then
// the controls. The badges' width is returned beside the view because hudOverlay needs it to place
// the bar. The parameter hides the function of the same name, which is why it is called as
// ui::frame in here.
TopBar topBar(ClientHUDState& state, Frame& frame) {
  std::vector<View> items;
  items.push_back(KLinkMarkView{18, MacBrand::lime, MacBrand::paper}.body());
  // The capsule as wide as its widest lock and path, whichever it shows.
  const auto path = state.transportPath();
  // Any path other than the two UDP ones is shown as TCP, here and in the colour below.
  const char* pathText = path == TransportPath::directUDP ? "P2P" : path == TransportPath::relayUDP ? "RELAY" : "TCP";
  const BrandColor pathColor =
      path == TransportPath::directUDP ? MacBrand::lime : path == TransportPath::relayUDP ? MacBrand::amber : MacBrand::soft;
  const float lockWidth = widest(frame, caption2(), {uiSymbolText("lock.fill"), uiSymbolText("lock.open")});
  const float pathWidth = widest(frame, caption2Mono(kSemiboldWeight), {"P2P", "RELAY", "TCP"});
  items.push_back(background(
      padding(hstack(VerticalAlignment::center, 5,
                     {ui::frame(symbol(state.isEncrypted() ? "lock.fill" : "lock.open", caption2(),
                                       state.isEncrypted() ? MacBrand::lime : MacBrand::amber),
                                {.width = lockWidth}),
                      ui::frame(text(pathText, caption2Mono(kSemiboldWeight), pathColor),
                                {.width = pathWidth, .alignment = Alignment::leading()})}),
              Insets::symmetric(7, 3)),
      fill(Shape::rounded(5), kWhite.opacity(0.08f))));
  std::vector<View> conditions;
  for (const auto& b : hudBadges(state)) conditions.push_back(badge(b.text, b.color));
  // The gamepad symbol counts as a condition, so its width has to enter conditionsWidth too. It is
  // a button with no action, there for its hover help, which lists the names separated by commas.
  if (!state.connectedGamepads().empty()) {
    std::string names;
    for (const auto& name : state.connectedGamepads()) names += (names.empty() ? "" : ", ") + name;
    conditions.push_back(button({.id = "gamepads", .help = "已连接手柄: " + names},
                                [](const ButtonState&) { return symbol("gamecontroller.fill", caption2(), MacBrand::lime); },
                                nullptr));
  }
  float conditionsWidth = 0;
  // Measured with nothing imposed, so each badge gives its natural width. Badges of 30, 40 and 50
  // make 120 + 3 × 9 = 147.
  for (const auto& condition : conditions) conditionsWidth += frame.measure(*condition, {}).width + kBarSpacing;
  items.insert(items.end(), conditions.begin(), conditions.end());
  items.push_back(statusLine(frame,
                             hudStatusPieces(state.activeCodec(), state.fps(), state.rttMillis(), state.e2eMillis(),
                                             state.bitrateMbps(), state.lossPercent()),
                             caption2Mono(), kWhite.opacity(0.9f)));
  items.push_back(ui::frame(fill(Shape::rectangle(), MacBrand::line), {.width = 1, .height = 14}));
  items.push_back(menuIcon("display", state.virtualDisplayActive() ? "display.trianglebadge.exclamationmark" : "display.2",
                           state.virtualDisplayActive() ? kCyan : kWhite, "显示器、虚拟屏、120Hz、HDR10 与 4:4:4",
                           hudDisplayMenu(state)));
  const bool privacy = state.privacyScreenEnabled();
  // This switch and the four after it only call the state's callback. They do not flip the value
  // themselves, so picture, colour and help change once the state reports the new value.
  items.push_back(iconButton("privacy", privacy ? "eye.slash.fill" : "eye", privacy ? kIndigo : kWhite,
                             privacy ? "关闭远端防窥黑屏" : "开启远端防窥黑屏（物理屏变黑，本机仍可见）",
                             invoke(state.onTogglePrivacyScreen)));
  const bool relative = state.relativePointerMode();
  items.push_back(iconButton("relativePointer", relative ? "cursorarrow.motionlines" : "cursorarrow",
                             relative ? MacBrand::lime : kWhite,
                             relative ? "相对鼠标模式（按 Ctrl+Alt 退出）" : "切换相对鼠标模式",
                             invoke(state.onToggleRelativePointer)));
  const bool hotkeys = state.captureSystemHotkeys();
  items.push_back(iconButton("systemHotkeys", "keyboard.badge.ellipsis", hotkeys ? kYellow : kWhite,
                             hotkeys ? "已捕获系统热键 (Super+Tab/Space 将发送给远端)" : "捕获本机系统热键发送到远端",
                             invoke(state.onToggleSystemHotkeys)));
  const bool muted = state.isAudioMuted();
  items.push_back(iconButton("audio", muted ? "speaker.slash.fill" : "speaker.wave.2.fill", muted ? MacBrand::amber : kWhite,
                             muted ? "取消静音" : "静音远端音频", invoke(state.onToggleAudioMute)));
  const bool mic = state.isMicEnabled();
  items.push_back(iconButton("mic", mic ? "mic.fill" : "mic.slash", mic ? MacBrand::lime : kWhite,
                             mic ? "关闭麦克风双向语音" : "开启麦克风双向语音（Opus + AEC）", invoke(state.onToggleMic)));
  auto* owner = &state;
  // Unlike the switches before it, this one writes the state directly. It reads the flag at the
  // moment of the click, so it inverts the current value and not the one the view was built with;
  // the diagnostics button works the same way.
  View drawerButton = iconButton("fileDrawer", "arrow.up.arrow.down.square", state.showFileDrawer() ? MacBrand::lime : kWhite,
                                 "文件与文件夹传输（支持断点续传和拖放）",
                                 [owner] { owner->showFileDrawer = !owner->showFileDrawer(); });
  // A 6-point dot marks running transfers even while the drawer is closed. The offset moves it 3
  // points right and 2 up, partly off the symbol.
  if (state.activeTransferCount() != 0) {
    drawerButton = overlay(drawerButton, offset(ui::frame(fill(Shape::circle(), MacBrand::lime), {.width = 6, .height = 6}), 3, -2),
                           Alignment::topTrailing());
  }
  items.push_back(drawerButton);
  items.push_back(iconButton("diagnostics", "waveform.path.ecg", state.showDiagnostics() ? MacBrand::lime : kWhite,
                             "全链路延迟与画质诊断面板 (p50/p90/p99)",
                             [owner] { owner->showDiagnostics = !owner->showDiagnostics(); }));
  items.push_back(menuIcon("clipboard", "doc.on.clipboard", kWhite, "富剪贴板同步（支持图片与文字）", hudClipboardMenu(state)));
  items.push_back(menuIcon("commands", "command", kWhite, "远端快捷指令与电源控制", hudCommandMenu(state)));
  items.push_back(iconButton("fullscreen", "arrow.up.left.and.arrow.down.right", MacBrand::paper, "切换全屏",
                             invoke(state.onToggleFullscreen)));
  items.push_back(iconButton("disconnect", "xmark.circle.fill", MacBrand::coral, "断开会话", invoke(state.onDisconnect)));
  return {chrome(padding(hstack(VerticalAlignment::center, kBarSpacing, items), Insets::symmetric(14, 8)), 10, 10, 0.14f),
          conditionsWidth};
}

}  // namespace

// Drops the badges' width, so a caller that centres this view gets it centred with its badges,
// without the shift hudOverlay applies.
View hudTopBar(ClientHUDState& state, Frame& frame) { return topBar(state, frame).view; }

// The click decision sees only whether this panel is shown, not its drawn height. Rows added here
// must therefore still fit the 430 points of kDiagnosticsRegionHeight.
View hudDiagnosticsPanel(ClientHUDState& state) {
  const auto& d = state.diagnostics();
  const bool software = state.usingSoftwareDecoder();
  View title = hstack(VerticalAlignment::center, 6,
                      {symbol("waveform.path.ecg", caption(kSemiboldWeight), MacBrand::paper),
                       text("全链路诊断", caption(kSemiboldWeight), MacBrand::paper), spacer(),
                       text(software ? "SW 解码" : "HW 硬解", caption2Mono(), software ? MacBrand::amber : MacBrand::lime),
                       closeButton("diagnostics.close", state.showDiagnostics)});
  View table = vstack(HorizontalAlignment::leading, 4,
                      {diagHeaderRow(), diagRow("编码 Encode", d.encodeP50, d.encodeP90, d.encodeP99, false),
                       diagRow("组帧 Assembly", d.assemblyP50, d.assemblyP90, d.assemblyP99, false),
                       diagRow("解码 Decode", d.decodeP50, d.decodeP90, d.decodeP99, false),
                       diagRow("渲染 Render", d.renderP50, d.renderP90, d.renderP99, false),
                       diagRow("网络 RTT", d.rttP50, d.rttP90, d.rttP99, false), divider(MacBrand::line),
                       diagRow("端到端 E2E", d.e2eP50, d.e2eP90, d.e2eP99, true)});
  // Two columns pushed apart by the spacer, the left one aligned to the leading edge and the right
  // one to the trailing edge.
  View footer = hstack(
      VerticalAlignment::top, 0,
      {vstack(HorizontalAlignment::leading, 2,
              {text(resolutionScaleText(d.resolutionScale), caption2Mono(), kSecondary),
               text(pixelPipelineText(state.dynamicRange(), state.colorMode()), caption2Mono(), kSecondary)}),
       spacer(),
       vstack(HorizontalAlignment::trailing, 2,
              {text(fecText(d.hostFECEnabled, state.fecRecovered()), caption2Mono(), kSecondary),
               text(nackText(d.nackRetransmits), caption2Mono(), kSecondary)})});
  // The figure over each graph is the state's current value, while the graph draws the history
  // kept in the diagnostics. An absent value reads "—", and 23.46 ms reads "23.5 ms".
  View body = vstack(HorizontalAlignment::leading, 10,
                     {title, table,
                      trend("E2E 延迟趋势 (ms)", hudFigure("%.1f ms", state.e2eMillis()), d.e2eHistory, MacBrand::lime, 30),
                      trend("码率趋势 (Mbps)", hudFigure("%.1f Mbps", state.bitrateMbps()), d.bitrateHistoryMbps,
                            MacBrand::soft, 26),
                      divider(MacBrand::line), footer});
  // The padding lies inside the fixed width, so 320 − 2 × 12 = 296 points remain for the content.
  return chrome(frame(padding(body, Insets::all(12)), {.width = kPanelWidth}), 12, 12);
}

View hudFileTransferDrawer(ClientHUDState& state) {
  View title = hstack(VerticalAlignment::center, 6,
                      {symbol("arrow.up.arrow.down.square", caption(kSemiboldWeight), MacBrand::paper),
                       text("加密文件/目录传输", caption(kSemiboldWeight), MacBrand::paper), spacer(),
                       limeButton({.id = "sendFiles"}, "发送文件/目录…", 22, invoke(state.onPickFilesToSend)),
                       iconButton("openDownloads", "folder", kSecondary, "打开接收目录 (" + state.downloadFolder() + ")",
                                  invoke(state.onOpenDownloadsFolder)),
                       closeButton("drawer.close", state.showFileDrawer)});
  std::vector<View> parts{title};
  const auto& transfers = state.transfers();
  if (transfers.empty()) {
    // Takes the full width so that the centred hint sits in the middle of the drawer and not at
    // its leading edge.
    parts.push_back(frame(padding(vstack(HorizontalAlignment::center, 4,
                                         {text("暂无传输任务", caption(), kSecondary),
                                          text("将本机文件或整个文件夹直接拖放到远程桌面，支持断点续传", caption2(),
                                               kSecondary.opacity(0.8f), {.alignment = HorizontalAlignment::center})}),
                                  Insets::vertical(14)),
                          {.maxWidth = kInfinity}));
  } else {
    std::vector<View> rows;
    for (const auto& item : transfers) rows.push_back(transferRow(state, item));
    View list = vstack(HorizontalAlignment::leading, 8, rows);
    parts.push_back(frame(scrollView("drawer.list", list, true), {.maxHeight = kDrawerListMaxHeight}));
    // Shown whenever the list has entries, whether or not one of them has completed.
    parts.push_back(hstack(VerticalAlignment::center, 0,
                           {spacer(), button({.id = "clearCompleted", .label = "清除已完成"},
                                             [](const ButtonState&) { return text("清除已完成", caption2(), kSecondary); },
                                             invoke(state.onClearCompletedTransfers))}));
  }
  return chrome(frame(padding(vstack(HorizontalAlignment::leading, 10, parts), Insets::all(12)), {.width = kPanelWidth}),
                12, 12);
}

View hudStatusPanel(ClientHUDState& state, Frame& frame) {
  const auto content = hudStatusContent(state.phase(), state.hostTitle());
  // While live there is no content, and an empty view stands in, so the function can be called in
  // any phase.
  if (!content) return empty();
  std::vector<View> parts;
  // Built only when the content asks for it, because building the spinner also requests further
  // frames.
  if (content->spinner) parts.push_back(spinner(frame));
  if (content->warning) parts.push_back(symbol("exclamationmark.triangle.fill", TextStyle::title2(), MacBrand::coral));
  parts.push_back(text(content->headline, TextStyle::headline(), MacBrand::paper, {.alignment = HorizontalAlignment::center}));
  if (content->secondary) {
    parts.push_back(text(*content->secondary, caption(), kSecondary, {.alignment = HorizontalAlignment::center}));
  }
  // The buttons get their actions by position, not by text: the first retries and the second
  // disconnects. Only a list of exactly two is drawn, so a change to the number or order in
  // hudStatusContent needs a matching change here.
  if (content->buttons.size() == 2) {
    parts.push_back(hstack(VerticalAlignment::center, 10,
                           {limeButton({.id = content->buttons[0]}, content->buttons[0], 32, invoke(state.onRetryNow)),
                            borderedButton(content->buttons[1], invoke(state.onDisconnect))}));
  }
  // The width follows the text between 320 and 420 points, so short messages do not make a narrow
  // panel and long ones wrap.
  return chrome(ui::frame(padding(vstack(HorizontalAlignment::center, 12, parts), Insets::all(22)),
                          {.minWidth = 320, .maxWidth = 420}),
                12, 18);
}

View hudOverlay(ClientHUDState& state, Frame& frame) {
  const auto layers = hudLayers(state.phase(), state.hudVisible(), state.showDiagnostics(), state.showFileDrawer(),
                                state.statusToast().has_value(), state.isDragHoveringFile());
  std::vector<View> stack;
  // The top bar slides with `hudVisible` alone; shown for another reason it stands still.
  const double shown = frame.animate("hud.topBar", state.hudVisible() ? 1 : 0, Animation::slide());
  // The layers ask for the bar although the user has hidden it.
  const bool heldByOther = layers.topBar && !state.hudVisible();
  // After hudVisible goes false the layer may be off at once while the slide still runs; shown > 0
  // keeps the bar drawn until it has left.
  if (layers.topBar || shown > 0) {
    auto [bar, conditionsWidth] = topBar(state, frame);
    // Centred as it is without condition badges; they widen it to the left, so they never push the
    // controls (the other fields keep their widths whatever they show).
    if (conditionsWidth > 0) bar = offset(bar, -conditionsWidth / 2, 0);
    const double t = heldByOther ? 1.0 : shown;
    if (t < 1) {
      // The bar's height plus its 10-point top inset, just enough to carry it past the upper edge.
      // A bar 34 high travels 44, so at t = 0.25 it stands 33 points above its place, at a quarter
      // of its opacity.
      const float travel = frame.measure(*bar, {}).height + 10;
      bar = opacity(offset(bar, 0, -static_cast<float>(1 - t) * travel), static_cast<float>(t));
    }
    stack.push_back(placed(bar, Alignment::top(), Insets{10, 0, 0, 0}));
  }
  // The larger top inset puts the panel below the top bar.
  if (layers.diagnostics) stack.push_back(placed(hudDiagnosticsPanel(state), Alignment::topTrailing(), Insets{60, 0, 0, 14}));
  if (layers.fileDrawer) {
    stack.push_back(placed(hudFileTransferDrawer(state), Alignment::bottomTrailing(), Insets{0, 0, 14, 14}));
  }
  // The dereference relies on hudLayers raising this layer only when a toast is present, which it
  // was told through has_value() above.
  if (layers.toast) stack.push_back(placed(toast(*state.statusToast()), Alignment::bottom(), Insets{0, 0, 18, 0}));
  if (layers.dropHint) stack.push_back(ui::frame(dropHint(), {.maxWidth = kInfinity, .maxHeight = kInfinity}));
  if (layers.statusPanel) stack.push_back(placed(hudStatusPanel(state, frame), Alignment::center(), {}));
  // The stack is drawn in the order it was filled, so the status panel ends up on top of the
  // others. Keep the order of the blocks above in step with the one HUDLayers describes.
  return zstack(Alignment::center(), stack);
}

}  // namespace kelvarin::hud
