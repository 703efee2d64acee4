/*
 * Checks the viewport and trackpad arithmetic with one table of small scenarios. Each case builds
 * its own viewport, drives it through zooms, pans or fits, and flattens the resulting state into a
 * list of plain numbers that sits next to the expected list. RemoteViewport reports pan as a
 * fraction of the zoomed content, while ZoomViewport reports an offset in view points from the
 * centred position, so their expected values are on different scales.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Core/NumberTable.h"
#include "KelvarinCore/RemoteViewport.h"
#include "KelvarinCore/TrackpadMath.h"
#include "KelvarinCore/ZoomViewport.h"

namespace kelvarin {
namespace {

using testing::Numbers;
using testing::operator+;
using Case = testing::NumberCase;

// These overloads fix the order of the numbers in every expected list: x before y, width before
// height, position before size.
Numbers numbers(ViewPoint p) { return {p.x, p.y}; }
Numbers numbers(ViewSize s) { return {s.width, s.height}; }
Numbers numbers(const GLVideoRenderer::Rect& r) { return {r.x, r.y, r.width, r.height}; }

// A 16:9 picture filling a view of the same shape.
RemoteViewport wideView() { return RemoteViewport({1000, 562.5}, std::nullopt, 16.0 / 9.0); }
ViewPoint wideCentre() { return {500, 281.25}; }

TEST(ViewportMathTest, EdgeCases) {
  // The lambdas capture nothing, so no case can depend on the state or order of another.
  const Case cases[] = {
      {"square fit with a 2:1 picture is width-bound and centred vertically",
       [] {
         // The width binds: 1000 / 2 gives a height of 500, and the 500 left over is split into
         // 250 above and below.
         const RemoteViewport v({1000, 1000}, std::nullopt, 2);
         return numbers(v.baseSize()) + numbers(v.visibleSize()) + numbers(v.contentOrigin());
       },
       {1000, 500, 1000, 1000, 0, 250}},
      {"tall fit with a 16:9 picture is height-bound",
       [] { return numbers(RemoteViewport({1000, 400}, std::nullopt, 16.0 / 9.0).baseSize()); },
       {400 * 16.0 / 9.0, 400}},
      {"an aspect of 0 or less becomes 16:9",
       [] {
         return Numbers{RemoteViewport({1000, 1000}, std::nullopt, 0).contentAspect(),
                        RemoteViewport({1000, 1000}, std::nullopt, -3).contentAspect()};
       },
       {16.0 / 9.0, 16.0 / 9.0}},
      {"a zoom below 1.03 snaps to exactly 1 with no pan",
       [] {
         auto v = wideView();
         // The off-centre zoom leaves a pan behind, so the next call has something to clear when
         // it snaps.
         v.setZoom(3, {900, 100});
         v.setZoom(1.02, {100, 400});
         return Numbers{v.zoom(), double(v.isZoomed())} + numbers(v.pan());
       },
       {1, 0, 0, 0}},
      {"zoom is capped at 5",
       [] {
         auto v = wideView();
         v.setZoom(7, wideCentre());
         return Numbers{v.zoom()};
       },
       {5}},
      {"a zoom that is not positive and finite changes nothing",
       [] {
         auto v = wideView();
         v.setZoom(2, wideCentre());
         // The focal point differs from the one before, so a value wrongly accepted would show in
         // the pan as well as in the zoom.
         for (double z : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
           v.setZoom(z, {0, 0});
         }
         return Numbers{v.zoom()} + numbers(v.pan());
       },
       {2, 0.25, 0.25}},
      {"zoom 2 around the view centre pans to a quarter",
       [] {
         auto v = wideView();
         // Pan is the share of the content lying left of and above the view: 500 of 2000 points is
         // 0.25.
         v.setZoom(2, wideCentre());
         return numbers(v.pan()) + numbers(v.contentSize()) + numbers(v.contentOrigin());
       },
       {0.25, 0.25, 2000, 1125, -500, -281.25}},
      {"zoom keeps the content point under the focal point",
       [] {
         auto v = wideView();
         const ViewPoint focal{800, 100};
         // Must be read before the zoom, since the same view point is converted again afterwards.
         // At zoom 2 the pan becomes (1600 - 800) / 2000 = 0.4, below the limit of 0.5, so
         // clamping does not disturb the match.
         const ViewPoint before = v.toContent(focal);
         v.setZoom(2, focal);
         return numbers(before) + numbers(v.toContent(focal));
       },
       {0.8, 100 / 562.5, 0.8, 100 / 562.5}},
      {"render mapping at zoom 2, pan a quarter",
       [] {
         auto v = wideView();
         v.setZoom(2, wideCentre());
         // The source is the visible part of the picture: it starts at the pan and spans 1 / zoom
         // = 0.5 each way.
         const auto mapping = v.renderMapping();
         return numbers(mapping.source) + numbers(mapping.destination);
       },
       {0.25, 0.25, 0.5, 0.5, 0, 0, 1, 1}},
      {"render mapping of a letterboxed picture",
       [] {
         // The bars go into the destination, not the source: 250 / 1000 gives y 0.25, and 500 /
         // 1000 gives height 0.5.
         const auto mapping = RemoteViewport({1000, 1000}, std::nullopt, 2).renderMapping();
         return numbers(mapping.source) + numbers(mapping.destination);
       },
       {0, 0, 1, 1, 0, 0.25, 1, 0.5}},
      {"render mapping without a visible area is the full frame",
       [] {
         // With a visible width of 0 there is nothing to divide by, so both rectangles fall back
         // to the unit square.
         const auto mapping = RemoteViewport({1000, 1000}, ViewSize{0, 500}, 2).renderMapping();
         return numbers(mapping.source) + numbers(mapping.destination);
       },
       {0, 0, 1, 1, 0, 0, 1, 1}},
      {"dragging right moves the content right",
       [] {
         auto v = wideView();
         v.setZoom(2, wideCentre());
         // A drag is divided by the content size and subtracted: 0.25 - 100 / 2000 = 0.2.
         // Vertically the result would pass 1, so it stops at the limit 1 - 1 / zoom = 0.5.
         v.pan({100, -1000});
         return numbers(v.pan());
       },
       {0.2, 0.5}},
      {"pan is held to the content",
       [] {
         auto v = wideView();
         v.setZoom(2, wideCentre());
         v.pan({5000, -5000});
         return numbers(v.pan());
       },
       {0, 0.5}},
      {"shrinking the visible area re-clamps; a picture smaller than the view never pans",
       [] {
         RemoteViewport v({1000, 1000}, std::nullopt, 2);
         v.setZoom(1.5, {1000, 1000});  // 1500 × 750: wider than the view, lower than it
         const Numbers zoomed = numbers(v.pan());
         // The 1500-wide content now fits within 2000 points, so the pan of a third, which was
         // (1500 - 1000) / 1500, has to drop to 0.
         v.setVisibleSize({2000, 2000});
         return zoomed + numbers(v.pan());
       },
       {1.0 / 3.0, 0, 0, 0}},
      {"view and unit points round-trip",
       [] {
         auto v = wideView();
         v.setZoom(3, {200, 100});
         // The second half checks that clampUnit holds each axis to 0..1 on its own.
         return numbers(v.toRegion(v.toContent({123, 456}))) + numbers(RemoteViewport::clampUnit({-0.5, 1.5}));
       },
       {123, 456, 0, 1}},
      {"follow pans just enough to keep the margin",
       [] {
         auto v = wideView();
         v.setZoom(2, wideCentre());
         // The pan grows by 30 / 2000 = 0.015, to 0.265. Vertically the point is already mid-view,
         // so that axis stays put.
         v.follow({0.74, 0.5}, 50);  // 980 points across, 30 past the margin
         return numbers(v.pan());
       },
       {0.265, 0.25}},
      {"center puts the point in the middle",
       [] {
         auto v = wideView();
         v.setZoom(2, wideCentre());
         // Half the view covers 0.25 of the content at zoom 2, so the pan is 0.6 - 0.25 and 0.4 -
         // 0.25, both within 0..0.5.
         v.center({0.6, 0.4});
         return numbers(v.pan());
       },
       {0.35, 0.15}},
      {"fit zooms to the rectangle less the margin and centres it",
       [] {
         auto v = wideView();
         // Zoom is (1 - 0.1) / 0.25 = 3.6, making the content 3600 × 2025. The pan is the
         // rectangle's centre, 0.375, less half a view in content units.
         v.fit({0.25, 0.25, 0.25, 0.25}, 0.1);
         return Numbers{v.zoom()} + numbers(v.pan());
       },
       {3.6, 0.375 - 500.0 / 3600, 0.375 - 281.25 / 2025}},
      {"fit of an empty rectangle does nothing; reset returns to the whole picture",
       [] {
         auto v = wideView();
         v.setZoom(2, {0, 0});
         v.fit({0.5, 0.5, 0, 0.1}, 0);
         // Taken before the reset, to show that the zero-width fit left the zoom at 2.
         const Numbers before = Numbers{v.zoom()};
         v.reset();
         return before + Numbers{v.zoom()} + numbers(v.pan());
       },
       {2, 1, 0, 0}},
      {"a picture without a size maps every point to the middle",
       [] { return numbers(RemoteViewport({0, 0}, ViewSize{100, 100}, 2).toContent({10, 10})); },
       {0.5, 0.5}},

      {"zoom viewport: zoom 2 at the centre keeps the offset, then pan is held to half the extra width",
       [] {
         ZoomViewport z({400, 300});
         z.zoom(2, {200, 150});
         const Numbers zoomed = Numbers{z.scale()} + numbers(z.offset());
         // The limit is 400 × (2 - 1) / 2 = 200, so a pan of 500 stops there.
         z.pan({500, 0});
         return zoomed + numbers(z.offset());
       },
       {2, 0, 0, 200, 0}},
      {"zoom viewport: 1.01 from 1 snaps back to 1",
       [] {
         ZoomViewport z({400, 300});
         z.zoom(1.01, {10, 10});
         return Numbers{z.scale(), double(z.isZoomed())} + numbers(z.offset());
       },
       {1, 0, 0, 0}},
      {"zoom viewport: zooming off-centre moves the offset; scale is capped at 4",
       [] {
         ZoomViewport z({400, 300});
         // The focal point lies 100 right of the centre; doubling would push it to 200, and the
         // offset of -100 brings it back.
         z.zoom(2, {300, 150});  // g = (100, 0): offset −100
         const Numbers first = numbers(z.offset());
         z.zoom(10, {200, 150});
         return first + Numbers{z.scale()};
       },
       {-100, 0, 4}},
      {"zoom viewport: local and screen points convert both ways; panning at scale 1 does nothing",
       [] {
         ZoomViewport z({400, 300});
         // At scale 1 there is no extra width, so the pan limit is 0.
         z.pan({50, 50});
         const Numbers still = numbers(z.offset());
         z.zoom(2, {300, 150});
         // Distances from the centre are doubled, then the offset is added: x = 200 + 50 × 2 - 100
         // = 200, y = 150 - 50 × 2 = 50.
         const ViewPoint screen = z.localToScreen({250, 100});
         return still + numbers(screen) + numbers(z.screenToLocal(screen));
       },
       {0, 0, 200, 50, 250, 100}},
      {"zoom viewport: normalized points are clamped; no size gives (0, 0)",
       [] {
         const ZoomViewport z({400, 300});
         const auto inside = z.normalized({100, 150});
         const auto outside = z.normalizedScreen({-10, 400});
         // One zero side is enough to give (0, 0) on both axes, although the height alone would
         // give a third.
         const auto none = ZoomViewport({0, 300}).normalized({100, 100});
         return Numbers{inside.first, inside.second, outside.first, outside.second, none.first, none.second};
       },
       {0.25, 0.5, 0, 1, 0, 0}},
      {"loupe aims above the finger, kept in the view",
       [] {
         // The aim is 60 above the finger, then clamped: 20 - 60 becomes 0, and x 500 becomes 400.
         return numbers(ZoomViewport::loupeAim({10, 20}, 60, {400, 300})) +
                numbers(ZoomViewport::loupeAim({500, 200}, 60, {400, 300}));
       },
       {10, 0, 400, 140}},
      {"trackpad gain",
       [] {
         // With a second argument of 1 the gain is 1.15 at 0, 1.85 at 0.5 and 2.95 at 2, so it
         // rises less than in proportion. The pair (-1, 2) gives 2.3, twice the value at 0.
         return Numbers{TrackpadMath::gain(2, 1), TrackpadMath::gain(-1, 2), TrackpadMath::gain(0, 1),
                        TrackpadMath::gain(0.5, 1)};
       },
       {2.95, 2.3, 1.15, 1.85}},
      {"trackpad constants",
       [] {
         // Pins the tuning values, so changing one means changing this row too.
         return Numbers{TrackpadMath::tapSlop, TrackpadMath::holdDelay, TrackpadMath::loupeDelay,
                        TrackpadMath::tapMaxDuration};
       },
       {7, 0.42, 0.3, 0.32}},
  };

  testing::expectNumbers(cases);
}

}  // namespace
}  // namespace kelvarin
