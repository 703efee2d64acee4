#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Core/NumberTable.h"
#include "KelvarinCore/CameraDirector.h"

namespace kelvarin {
namespace {

using testing::Numbers;
using testing::operator+;
using Case = testing::NumberCase;

// A square picture in a square view, zoomed around its middle: the visible part is 1/zoom wide, centred.
RemoteViewport viewAt(double zoom) {
  RemoteViewport v({1000, 1000}, std::nullopt, 1);
  v.setZoom(zoom, {500, 500});
  return v;
}

// A proposal as numbers (zoom, centre x, centre y, rate); none as an empty list.
Numbers numbers(const std::optional<CameraTarget>& target) {
  if (!target) return {};
  return {target->zoom, target->center.x, target->center.y, target->rate};
}

// Moves the cursor right in steps of 1/16 s, each step `stepWidth` of the picture, starting at `start`
// (x, at y 0.5) and time `t0`; returns the last proposal.
std::optional<CameraTarget> sweep(CameraDirector& director, const RemoteViewport& v, double start, double stepWidth,
                                  double t0, int steps) {
  std::optional<CameraTarget> last;
  for (int i = 0; i < steps; ++i) last = director.cursorMoved({start + i * stepWidth, 0.5}, t0 + i / 16.0, v);
  return last;
}

// Half the visible width per 0.1 s at zoom 3 (speed 5): 5 × (1/3) / 16 of the picture per 1/16 s.
constexpr double kFastStepAtZoom3 = 5.0 / 3.0 / 16.0;
// Where a four-step fast sweep from 0.1 ends.
constexpr double kTravelEnd = 0.1 + 3 * kFastStepAtZoom3;


TEST(CameraDirectorTest, EdgeCases) {
  const Case cases[] = {
      {"visible rectangle at zoom 2 and of a letterboxed picture",
       [] {
         const ViewRect zoomed = CameraDirector::visibleRect(viewAt(2));
         const ViewRect whole = CameraDirector::visibleRect(RemoteViewport({1000, 1000}, std::nullopt, 2));
         return Numbers{zoomed.x, zoomed.y, zoomed.width, zoomed.height, whole.x, whole.y, whole.width, whole.height};
       },
       {0.25, 0.25, 0.5, 0.5, 0, 0, 1, 1}},
      {"fast for 0.12 s at zoom 3 starts travelling at half the zoom, rate 9",
       [] {
         CameraDirector director;
         // Samples at 0, 1/16, 2/16, 3/16 s: fast from 1/16 s; held 0.0625 s at 2/16 (follows), 0.125 s at 3/16.
         // At 2/16 s the cursor is past the dead zone (0.71 > 0.59), so it is followed.
         const auto held = sweep(director, viewAt(3), 0.5, kFastStepAtZoom3, 0, 3);
         const Numbers beforeHold{double(director.isTravelling()), held ? held->rate : 0.0};
         const auto last = director.cursorMoved({0.5 + 3 * kFastStepAtZoom3, 0.5}, 3 / 16.0, viewAt(3));
         return beforeHold + numbers(last) + Numbers{double(director.isTravelling())};
       },
       {0, 14, 1.5, 0.5 + 3 * kFastStepAtZoom3, 0.5, 9, 1}},
      {"the same movement at zoom 1.2 only follows",
       [] {
         CameraDirector director;
         const double step = 5.0 / 1.2 / 16.0;  // half the visible width per 0.1 s at zoom 1.2
         int travelProposals = 0;
         for (int i = 0; i < 8; ++i) {
           const auto target = director.cursorMoved({0.1 + i * step, 0.5}, i / 16.0, viewAt(1.2));
           if (target && target->rate == CameraDirector::kTravelRate) ++travelProposals;
         }
         return Numbers{double(director.isTravelling()), double(travelProposals)};
       },
       {0, 0}},
      {"travelling while fast proposes the current zoom at the cursor, rate 9",
       [] {
         CameraDirector director;
         sweep(director, viewAt(3), 0.1, kFastStepAtZoom3, 0, 4);
         // The caller has pulled back to 1.5 meanwhile; still fast (5 visible widths per second at 1.5).
         return numbers(director.cursorMoved({0.1 + 3 * kFastStepAtZoom3 + 5.0 / 1.5 / 16.0, 0.5}, 4 / 16.0, viewAt(1.5)));
       },
       {1.5, 0.1 + 3 * kFastStepAtZoom3 + 5.0 / 1.5 / 16.0, 0.5, 9}},
      {"0.35 s of slow movement after travelling from zoom 3 proposes zoom 3 again, rate 7",
       [] {
         CameraDirector director;
         sweep(director, viewAt(3), 0.1, kFastStepAtZoom3, 0, 4);  // travelling from 3/16 s
         // Slow: 0.01 per 1/16 s at zoom 1.5 is 0.24 visible widths per second (below 0.48); slow from 4/16 s.
         Numbers rates;
         std::optional<CameraTarget> last;
         for (int i = 0; i <= 6; ++i) {
           last = director.cursorMoved({kTravelEnd + (i + 1) * 0.01, 0.5}, (4 + i) / 16.0, viewAt(1.5));
           rates.push_back(last ? last->rate : 0);
         }
         // 6/16 s = 0.375 s after the first slow sample: settled.
         return rates + numbers(last) + Numbers{double(director.isTravelling())};
       },
       {9, 9, 9, 9, 9, 9, 7, 3, kTravelEnd + 0.07, 0.5, 7, 0}},
      {"inside the middle 56 % nothing is proposed; at the right edge the centre moves by 0.22 of the width",
       [] {
         CameraDirector inside, edge;
         // Zoom 2: visible (0.25…0.75); the dead zone leaves 0.36…0.64 free.
         const auto none1 = inside.cursorMoved({0.37, 0.63}, 0, viewAt(2));
         const auto none2 = inside.cursorMoved({0.63, 0.37}, 1, viewAt(2));
         return Numbers{double(none1.has_value()), double(none2.has_value())} +
                numbers(edge.cursorMoved({0.75, 0.5}, 0, viewAt(2)));
       },
       {0, 0, 2, 0.5 + 0.22 * 0.5, 0.5, 14}},
      {"at zoom 1 following proposes nothing",
       [] {
         CameraDirector director;
         return Numbers{double(director.cursorMoved({1.0, 0.0}, 0, viewAt(1)).has_value())};
       },
       {0}},
      {"disabled, nothing is proposed",
       [] {
         CameraDirector director;
         director.setEnabled(false);
         return Numbers{double(director.cursorMoved({0.75, 0.5}, 0, viewAt(2)).has_value()),
                        double(director.clicked({0.5, 0.5}, 0, viewAt(1)).has_value()),
                        double(director.textFocused({0.5, 0.5, 0.01, 0.01}, 0, viewAt(1)).has_value())};
       },
       {0, 0, 0}},
      {"a click at zoom 1.5 with readable zoom 2 proposes nothing; at 1.3 it zooms to 2, rate 7",
       [] {
         const CameraDirector director;
         return Numbers{double(director.clicked({0.2, 0.3}, 0, viewAt(1.5)).has_value())} +
                numbers(director.clicked({0.2, 0.3}, 0, viewAt(1.3)));
       },
       {0, 2, 0.2, 0.3, 7}},
      {"within 10 s of a manual zoom clicks and fast movement stay quiet; afterwards clicks zoom again",
       [] {
         CameraDirector director;
         director.noteManualZoom(100);
         const bool clickedSoon = director.clicked({0.5, 0.5}, 105, viewAt(1)).has_value();
         sweep(director, viewAt(3), 0.1, kFastStepAtZoom3, 105, 6);
         const bool travelled = director.isTravelling();
         return Numbers{double(clickedSoon), double(travelled)} + numbers(director.clicked({0.5, 0.5}, 110, viewAt(1)));
       },
       {0, 0, 2, 0.5, 0.5, 7}},
      {"a manual zoom ends travelling",
       [] {
         CameraDirector director;
         sweep(director, viewAt(3), 0.1, kFastStepAtZoom3, 0, 4);
         const bool travelling = director.isTravelling();
         director.noteManualZoom(1);
         return Numbers{double(travelling), double(director.isTravelling())};
       },
       {1, 0}},
      {"text focus raises the zoom to 0.9 of the readable zoom and lifts the caret, rate 8",
       [] {
         const CameraDirector director;
         // Zoom 1.8 shows 1/1.8 of the height: the centre sits 0.1 of that below the caret's middle.
         return numbers(director.textFocused({0.4, 0.3, 0.02, 0.04}, 0, viewAt(1)));
       },
       {1.8, 0.41, 0.32 + 0.1 / 1.8, 8}},
      {"text focus within the quiet window keeps the current zoom",
       [] {
         CameraDirector director;
         director.noteManualZoom(0);
         return numbers(director.textFocused({0.4, 0.3, 0.02, 0.04}, 5, viewAt(1)));
       },
       {1, 0.41, 0.32 + 0.1, 8}},
      {"readable zoom",
       [] {
         return Numbers{CameraDirector::readableZoom(1000, 3000, 2, 1.5), CameraDirector::readableZoom(0, 3000, 2, 1.5),
                        CameraDirector::readableZoom(1000, 3000, 0.5, 1.5), CameraDirector::readableZoom(100, 6000, 1, 3)};
       },
       {2.25, 2, 4.5, 5}},
  };

  testing::expectNumbers(cases);
}

}  // namespace
}  // namespace kelvarin
