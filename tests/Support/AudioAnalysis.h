#pragma once

#include <cstddef>
#include <vector>

namespace kelvarin::testing {

// The rate the audio tests play and record at, and how much of it they analyse at a time (0.3 s).
inline constexpr int kToneRate = 48000;
inline constexpr std::size_t kAnalysisWindow = kToneRate * 3 / 10;

// Root mean square of the samples.
double rms(const std::vector<float>& samples);
// Power of one frequency in the samples (Goertzel), normalised so a full-scale sine gives about 0.25.
double goertzel(const std::vector<float>& samples, double frequency, double sampleRate);
// The mean Goertzel power over the samples' 20 ms blocks: a tone that resumes after a gap in another phase
// does not cancel itself out.
double blockedGoertzel(const std::vector<float>& samples, double frequency, double sampleRate);
// The frequency of a steady tone, from its zero crossings.
double zeroCrossingFrequency(const std::vector<float>& samples, double sampleRate);
// Whether the samples hold a tone at `frequency` of at least `minimumAmplitude` that stands well clear of
// its neighbours 300 Hz either side (so noise or another tone does not pass), measured over 20 ms blocks.
bool holdsTone(const std::vector<float>& samples, double frequency, double sampleRate, double minimumAmplitude);
// One channel of interleaved samples.
std::vector<float> channel(const std::vector<float>& interleaved, int channels, int which);

}  // namespace kelvarin::testing
