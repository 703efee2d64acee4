/*
 * Applies or reads one display mode, either directly in this process or by starting a helper
 * program and waiting for it. The launching functions turn their values into the argument list
 * that runIfRequested parses on the helper's side, so the order of the arguments and their text
 * formats have to stay in step between the two. Parsing is strict and comes before any display is
 * opened: text that does not read in full makes the request count as not made. Results travel as
 * plain integers, with negative ones for a launch that gave no exit status. Nothing here keeps
 * state between calls.
 */
#include "KelvarinHostKit/DisplayModeHelper.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#include "KelvarinProtocol/Text.h"

namespace kelvarin {

namespace {

// Digits with an optional sign: the sign and the magnitude, or none.
std::optional<std::pair<bool, std::uint64_t>> readDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The sign is already gone, so a second one, as in "+-5", fails here, as do an empty text and a
  // lone sign.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits are left by now, so an error means the value does not fit 64 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::pair{negative, value};
}

// The argument right after the first occurrence of `option`, and how many follow it.
std::optional<std::size_t> optionIndex(const std::vector<std::string>& arguments, std::string_view option) {
  const auto found = std::find(arguments.begin(), arguments.end(), option);
  if (found == arguments.end()) return std::nullopt;
  // This is the option's own index; its first value sits at the index plus 1.
  return static_cast<std::size_t>(found - arguments.begin());
}

}  // namespace

std::optional<std::uint32_t> DisplayModeHelper::readDisplayID(std::string_view text) {
  const auto decimal = readDecimal(text);
  if (!decimal) return std::nullopt;
  const auto [negative, magnitude] = *decimal;
  // The sign is kept apart from the magnitude so that "-0" can pass while "-1" fails; 4294967296
  // is one above the largest ID and fails too.
  if ((negative && magnitude != 0) || magnitude > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(magnitude);
}

std::optional<std::int64_t> DisplayModeHelper::readSize(std::string_view text) {
  const auto decimal = readDecimal(text);
  if (!decimal) return std::nullopt;
  const auto [negative, magnitude] = *decimal;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // The negative side reaches one further than the positive: -9223372036854775808 has the
  // magnitude max + 1, which cannot be cast and negated without overflow, so the minimum is
  // returned directly.
  if (magnitude > max + 1) return std::nullopt;
  return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

std::optional<double> DisplayModeHelper::readRate(std::string_view text) {
  // strtod would also skip leading white space, which a number here may not have.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  // strtod needs a terminating zero, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // Anything left over, as in "60Hz", makes the whole text unreadable.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

std::string DisplayModeHelper::rateText(double rate) {
  char buffer[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double:
  // 59.94 gives "59.94", and 60 gives "60" before the suffix below.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, rate);
  std::string text(buffer, error == std::errc() ? end : buffer);
  // A text with an exponent, such as "1e+20", and a non-finite value get no suffix.
  if (std::isfinite(rate) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::optional<std::string> DisplayModeHelper::describeLine(platform::DisplayConfig& displays, std::uint32_t displayID) {
  const auto mode = displays.currentMode(displayID);
  if (!mode) return std::nullopt;
  return std::to_string(mode->width) + " " + std::to_string(mode->height) + " " + std::to_string(mode->pixelWidth) +
         " " + std::to_string(mode->pixelHeight);
}

std::optional<platform::DisplayMode> DisplayModeHelper::closestMode(const std::vector<platform::DisplayMode>& modes,
                                                                    std::int64_t width, std::int64_t height,
                                                                    std::int64_t pixelWidth, std::int64_t pixelHeight,
                                                                    double refreshRate) {
  std::optional<platform::DisplayMode> best;
  for (const auto& mode : modes) {
    // Sizes must match exactly, pixel sizes included, so a HiDPI mode never stands in for a plain
    // one of the same width and height.
    if (mode.width != width || mode.height != height || mode.pixelWidth != pixelWidth ||
        mode.pixelHeight != pixelHeight) {
      continue;
    }
    // A later mode must be strictly closer: on equal distance the earlier stays.
    if (!best || std::abs(mode.refreshRate - refreshRate) < std::abs(best->refreshRate - refreshRate)) best = mode;
  }
  return best;
}

int DisplayModeHelper::setMode(platform::DisplayConfig& displays, std::uint32_t displayID, std::int64_t width,
                               std::int64_t height, std::int64_t pixelWidth, std::int64_t pixelHeight,
                               double refreshRate) {
  const auto modes = displays.modes(displayID);
  if (!modes) return noSuchMode;
  const auto best = closestMode(*modes, width, height, pixelWidth, pixelHeight, refreshRate);
  if (!best) return noSuchMode;
  // The mode handed over is one from the display's own list, with its own rate: a request for 60
  // applies 59.94 when that is the closest one with these sizes.
  switch (displays.setMode(displayID, *best).outcome) {
    case platform::ModeSwitchResult::Outcome::applied: return applied;
    case platform::ModeSwitchResult::Outcome::unavailable: return cannotBegin;
    case platform::ModeSwitchResult::Outcome::refused: return refused;
  }
  return refused;
}

std::optional<int> DisplayModeHelper::runIfRequested(const std::vector<std::string>& arguments,
                                                     const DisplayConfigFactory& openDisplays, std::FILE* output) {
  // The get form is tried first. With no value after it, or an unreadable ID, control falls
  // through to the set form instead of failing.
  if (const auto get = optionIndex(arguments, getFlag); get && *get + 1 < arguments.size()) {
    if (const auto displayID = readDisplayID(arguments[*get + 1])) {
      const auto displays = openDisplays();
      const auto line = displays ? describeLine(*displays, *displayID) : std::nullopt;
      if (!line) return noSuchMode;
      std::fprintf(output, "%s\n", line->c_str());
      std::fflush(output);
      return applied;
    }
  }
  const auto set = optionIndex(arguments, flag);
  // Six values must follow the flag: with the flag at index 1 that takes at least 8 arguments, as
  // 8 - 1 - 1 = 6. Further ones are ignored.
  if (!set || arguments.size() - *set - 1 < 6) return std::nullopt;
  const auto value = [&](std::size_t n) -> const std::string& { return arguments[*set + 1 + n]; };
  const auto displayID = readDisplayID(value(0));
  const auto width = readSize(value(1));
  const auto height = readSize(value(2));
  const auto pixelWidth = readSize(value(3));
  const auto pixelHeight = readSize(value(4));
  const auto rate = readRate(value(5));
  if (!displayID || !width || !height || !pixelWidth || !pixelHeight || !rate) return std::nullopt;
  const auto displays = openDisplays();
  if (!displays) return noSuchMode;
  return setMode(*displays, *displayID, *width, *height, *pixelWidth, *pixelHeight, *rate);
}

std::optional<std::string> DisplayModeHelper::describeMode(const std::optional<std::filesystem::path>& helper,
                                                           std::uint32_t displayID, platform::ProcessLauncher& launcher,
                                                           std::chrono::milliseconds limit) {
  if (!helper) return std::nullopt;
  platform::ProcessOutput output;
  try {
    output = launcher.run(*helper, {getFlag, std::to_string(displayID)}, {.timeout = limit});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (output.timedOut || !isValidUTF8(output.standardOutput)) return std::nullopt;
  return std::string(trimmedWhitespace(output.standardOutput));
}

int DisplayModeHelper::launchSetMode(const std::filesystem::path& helper, std::uint32_t displayID, std::int64_t width,
                                     std::int64_t height, std::int64_t pixelWidth, std::int64_t pixelHeight,
                                     double refreshRate, platform::ProcessLauncher& launcher,
                                     std::chrono::milliseconds limit) {
  platform::ProcessOutput output;
  try {
    // The order matches value(0) to value(5) in runIfRequested, and rateText writes a form that
    // readRate takes.
    output = launcher.run(helper,
                          {flag, std::to_string(displayID), std::to_string(width), std::to_string(height),
                           std::to_string(pixelWidth), std::to_string(pixelHeight), rateText(refreshRate)},
                          {.timeout = limit});
  } catch (const std::exception&) {
    return launchFailed;
  }
  // A timeout is reported ahead of the exit status, which then does not come from a helper that
  // finished by itself.
  return output.timedOut ? timedOut : output.exitStatus;
}

}  // namespace kelvarin
