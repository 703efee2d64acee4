/*
 * Measures the level, pitch and tone content of float samples. holdsTone compares the power at
 * three frequencies, each taken by blockedGoertzel, which averages goertzel over short blocks. The
 * functions share no state, and all but channel read their input as one channel, so interleaved
 * audio has to be split first.
 */
#include "AudioAnalysis.h"

#include <cmath>
#include <numbers>

namespace kelvarin::testing {

double rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

double goertzel(const std::vector<float>& samples, double frequency, double sampleRate) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / sampleRate);
  double previous = 0, beforePrevious = 0;
  for (float s : samples) {
    const double current = s + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  // The last two states give the squared magnitude whatever the phase, about (A·n/2)² for a sine
  // of amplitude A, so dividing by n² removes the length.
  const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
  const double n = static_cast<double>(samples.size());
  return n > 0 ? power / (n * n) : 0;
}

double zeroCrossingFrequency(const std::vector<float>& samples, double sampleRate) {
  int crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    // Zero counts as positive, so a wave that only touches zero from above adds no crossing.
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  // Two crossings make a cycle: 264 in 14400 samples at 48000 Hz is 132 / 0.3 s = 440 Hz.
  return samples.empty() ? 0 : crossings / 2.0 / (static_cast<double>(samples.size()) / sampleRate);
}

double blockedGoertzel(const std::vector<float>& samples, double frequency, double sampleRate) {
  const auto block = static_cast<std::size_t>(sampleRate / 50);  // 20 ms
  if (samples.size() < block) return goertzel(samples, frequency, sampleRate);
  double sum = 0;
  std::size_t blocks = 0;
  // A tail shorter than a block is left out; 14400 samples at 48000 Hz give 15 blocks of 960.
  for (std::size_t start = 0; start + block <= samples.size(); start += block, ++blocks) {
    sum += goertzel({samples.begin() + static_cast<std::ptrdiff_t>(start),
                     samples.begin() + static_cast<std::ptrdiff_t>(start + block)},
                    frequency, sampleRate);
  }
  return sum / static_cast<double>(blocks);
}

bool holdsTone(const std::vector<float>& samples, double frequency, double sampleRate, double minimumAmplitude) {
  if (samples.empty()) return false;
  // A sine of amplitude A gives A² / 4.
  const double at = blockedGoertzel(samples, frequency, sampleRate);
  // A minimum amplitude of 0.5 needs a power of 0.0625. The strict comparisons below also reject
  // silence, where all three powers are 0.
  return at >= minimumAmplitude * minimumAmplitude / 4 &&
         at > 20 * blockedGoertzel(samples, frequency - 300, sampleRate) &&
         at > 20 * blockedGoertzel(samples, frequency + 300, sampleRate);
}

std::vector<float> channel(const std::vector<float>& interleaved, int channels, int which) {
  std::vector<float> out;
  out.reserve(interleaved.size() / static_cast<std::size_t>(channels));
  for (std::size_t i = static_cast<std::size_t>(which); i < interleaved.size(); i += static_cast<std::size_t>(channels)) {
    out.push_back(interleaved[i]);
  }
  return out;
}

}  // namespace kelvarin::testing
