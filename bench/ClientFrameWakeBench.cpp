// How long a decoded frame waits before the client's main thread starts drawing it: from the
// decoder thread's hand-off (the frame enqueued in the renderer and the draw requested) to the start
// of the draw, through the session's main-loop wake, on an idle client (the loop asleep when the frame
// comes). A real session window on a private Xvfb desktop with software GL, no vsync; small frames,
// so the draw itself stays short. Reports the median and the 99th percentile in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "DesktopEnvironment.h"
#include "KelvarinClient/ClientSession.h"
#include "KelvarinClient/NullClientServices.h"
#include "KelvarinPlatform/Linux/LinuxVideoDecoderFactory.h"
#include "KelvarinPlatform/Linux/SDLEventLoop.h"
#include "KelvarinPlatform/Linux/SDLSessionWindow.h"

namespace {

using namespace kelvarin;
using Clock = std::chrono::steady_clock;

constexpr int kFrameSide = 64;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_DecodedFrameToDrawStart(benchmark::State& state) {
  std::unique_ptr<testing::DesktopEnvironment> desktop;
  try {
    desktop = std::make_unique<testing::DesktopEnvironment>(
        testing::DesktopEnvironment::Options{.width = 1024, .height = 640, .windowManager = false});
  } catch (const std::exception& error) {
    state.SkipWithError((std::string("no X server could be started: ") + error.what()).c_str());
    return;
  }
  setenv("DISPLAY", desktop->display().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);

  MainQueue mainQueue;
  platform::LinuxVideoDecoderFactory decoders;
  ClientSessionEnvironment environment;
  environment.mainQueue = std::shared_ptr<SerialQueue>(&mainQueue, [](SerialQueue*) {});
  environment.decoderFactory = &decoders;
  environment.makeWindow = [](const std::string& title, int width, int height) {
    return std::unique_ptr<platform::SessionWindow>(platform::SDLSessionWindow::create(title, width, height));
  };
  environment.services = NullClientServices::make();
  ClientOptions options;
  options.host = "127.0.0.1";
  std::shared_ptr<ClientSession> session;
  try {
    session = ClientSession::create(options, std::move(environment));
  } catch (const std::exception& error) {
    state.SkipWithError((std::string("no session window: ") + error.what()).c_str());
    return;
  }
  platform::SDLEventLoop loop(mainQueue);
  session->window().show();
  // A small window keeps the software draw short, so the loop is idle again when the next frame comes.
  session->window().setContentSize(320, 180);

  // The draw's start, noted on the main thread before the renderer runs.
  auto surface = session->window().videoSurface();
  std::atomic<bool> drawn{false};
  Clock::time_point drawStart;
  const auto draw = surface->onDraw;
  surface->onDraw = [&] {
    drawStart = Clock::now();
    drawn = true;
    draw();
  };

  // The decoder's side: a thread that hands over one frame whenever asked.
  std::mutex mutex;
  std::condition_variable asked;
  bool pending = false;
  bool finished = false;
  Clock::time_point handedOver;
  std::thread decoderThread([&] {
    auto frame = platform::PixelBuffer::allocate(platform::PixelFormat::NV12, kFrameSide, kFrameSide);
    std::unique_lock guard(mutex);
    for (;;) {
      asked.wait(guard, [&] { return pending || finished; });
      if (finished) return;
      pending = false;
      guard.unlock();
      session->renderer()->enqueue(frame);
      handedOver = Clock::now();
      session->requestDraw();
      guard.lock();
    }
  });

  std::mt19937 random(7);
  std::uniform_int_distribution<int> idleMillis(5, 15);
  std::vector<double> samples;
  loop.runUntil([] { return false; }, std::chrono::milliseconds(200));  // window mapped, first draws done
  for (auto _ : state) {
    drawn = false;
    // The loop sleeps for a while with nothing to do, as between two frames; then the frame comes.
    std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(idleMillis(random)));
      std::lock_guard guard(mutex);
      pending = true;
      asked.notify_one();
    }).detach();
    if (!loop.runUntil([&] { return drawn.load(); }, std::chrono::seconds(5))) {
      state.SkipWithError("a frame was never drawn");
      break;
    }
    // The draw and its buffer swap finish before the idle time starts.
    const std::uint64_t displayed = session->renderer()->displayedFrames();
    loop.runUntil([&] { return session->renderer()->displayedFrames() > displayed; }, std::chrono::milliseconds(100));
    const double millis = std::chrono::duration<double, std::milli>(drawStart - handedOver).count();
    state.SetIterationTime(millis / 1000.0);
    samples.push_back(millis);
  }
  {
    std::lock_guard guard(mutex);
    finished = true;
    asked.notify_one();
  }
  decoderThread.join();
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
  state.counters["max_ms"] = percentile(samples, 1.0);

  session->closeWindow();
  std::weak_ptr<ClientSession> weak = session;
  session.reset();
  loop.runUntil([&] { return weak.expired(); }, std::chrono::seconds(5));
  mainQueue.poll();
}

// The floor the loop stands on, in the same run: a bare post from one thread waking another that
// waits in its main queue, with the same idle pauses and nothing else.
void BM_BarePostWake(benchmark::State& state) {
  MainQueue queue;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> idleMillis(5, 15);
  std::vector<double> samples;
  for (auto _ : state) {
    std::atomic<bool> ran{false};
    Clock::time_point posted;
    Clock::time_point woke;
    std::thread poster([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(idleMillis(random)));
      posted = Clock::now();
      queue.async([&] {
        woke = Clock::now();
        ran = true;
      });
    });
    while (!ran) queue.runFor(std::chrono::milliseconds(50));
    poster.join();
    const double millis = std::chrono::duration<double, std::milli>(woke - posted).count();
    state.SetIterationTime(millis / 1000.0);
    samples.push_back(millis);
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
  state.counters["max_ms"] = percentile(samples, 1.0);
}

BENCHMARK(BM_BarePostWake)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodedFrameToDrawStart)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace
