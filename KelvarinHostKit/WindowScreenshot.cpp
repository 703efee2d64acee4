/*
 * Takes one still picture of a window or display and returns it as JPEG, or a Failure naming the
 * step that went wrong. capture finds the target, works out the pixel size, lets the ScreenSource
 * draw the picture and passes it to encodeJPEG. Standard exceptions from the source become capture
 * failures, while libjpeg's fatal errors arrive by longjmp and become an absent result.
 */
#include "KelvarinHostKit/WindowScreenshot.h"

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace kelvarin::WindowScreenshot {

namespace {

// libjpeg reports fatal errors through a callback that must not return: it jumps back to the encoder.
struct JPEGError {
  // Must stay the first member: libjpeg keeps a pointer to it, and onJPEGError casts that pointer
  // back to the whole JPEGError.
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
};

[[noreturn]] void onJPEGError(j_common_ptr info) { std::longjmp(reinterpret_cast<JPEGError*>(info->err)->jump, 1); }
// Replaces libjpeg's default, which prints messages to stderr.
void onJPEGMessage(j_common_ptr) {}

Failure captureFailure(std::string text) { return {Failure::Kind::capture, std::move(text)}; }

}  // namespace

std::string Failure::description() const {
  switch (kind) {
    case Kind::capture:
      return "截图失败：" + platformText;
    case Kind::notFound:
      return "找不到要截图的窗口";
    case Kind::encode:
      return "截图编码失败";
  }
  return "截图失败：" + platformText;
}

std::int64_t pictureDimension(double points, double scale) {
  const double pixels = points * scale;
  // The negated test also catches NaN, so zero, negative and NaN sizes all give 1. Larger values
  // are cut, not rounded: 100.5 points at scale 1.5 are 150.75 and give 150.
  if (!(pixels >= 1)) return 1;
  return static_cast<std::int64_t>(pixels);
}

Result capture(platform::ScreenSource& source, std::optional<std::uint32_t> windowID,
               std::optional<std::uint32_t> displayID, double minimumScale) {
  platform::CaptureSpec spec;
  spec.format = platform::PixelFormat::BGRA;
  spec.showsCursor = false;
  double widthPoints = 0, heightPoints = 0;
  double pixelScale = 1;  // X draws in pixels: one pixel per point
  bool found = false;
  try {
    if (windowID) {
      if (const auto window = source.window(*windowID)) {
        spec.windowID = window->id;
        widthPoints = window->width;
        heightPoints = window->height;
        found = true;
      }
    }
    // The display is a fallback, used when no window was asked for or the window was not found.
    if (!found && displayID) {
      for (const auto& display : source.displays()) {
        if (display.id != *displayID) continue;
        spec.displayID = display.id;
        widthPoints = display.width;
        heightPoints = display.height;
        pixelScale = display.modePixelScale.value_or(1);
        found = true;
      }
    }
  } catch (const std::exception& error) {
    return captureFailure(error.what());
  }
  if (!found) return Failure{Failure::Kind::notFound, {}};

  // minimumScale can only raise the scale: a 1440-point width with pixel scale 1 and minimum 2 is
  // captured 2880 pixels wide.
  const double scale = std::max(minimumScale, pixelScale >= 1 ? pixelScale : 1.0);
  spec.width = static_cast<int>(pictureDimension(widthPoints, scale));
  spec.height = static_cast<int>(pictureDimension(heightPoints, scale));
  platform::PixelBuffer picture;
  try {
    picture = source.captureStill(spec);
  } catch (const std::exception& error) {
    return captureFailure(error.what());
  }
  auto jpeg = encodeJPEG(picture);
  if (!jpeg) return Failure{Failure::Kind::encode, {}};
  // Reports the size of the picture delivered rather than the size requested.
  return Picture{std::move(*jpeg), picture.width, picture.height};
}

std::optional<Bytes> encodeJPEG(const platform::PixelBuffer& picture) {
  if (picture.format != platform::PixelFormat::BGRA || picture.empty() || picture.width < 1 || picture.height < 1) {
    return std::nullopt;
  }
  jpeg_compress_struct info{};
  JPEGError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = onJPEGError;
  error.manager.output_message = onJPEGMessage;
  // Starting from null and 0 makes jpeg_mem_dest allocate the buffer itself; this function then
  // has to release it with free.
  unsigned char* output = nullptr;
  unsigned long outputSize = 0;
  // Set before the first libjpeg call that can fail, since onJPEGError needs a place to jump to.
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&info);
    std::free(output);
    return std::nullopt;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &output, &outputSize);
  info.image_width = static_cast<JDIMENSION>(picture.width);
  info.image_height = static_cast<JDIMENSION>(picture.height);
  info.input_components = 4;
  // Four bytes per pixel with the last one ignored. The colour space must be set before
  // jpeg_set_defaults, which chooses its settings from it, and the quality after, as the defaults
  // would reset it.
  info.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, kJPEGQuality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const auto& plane = picture.plane(0);
  while (info.next_scanline < info.image_height) {
    // Rows are found by stride, not by width, so padding at the end of a row is skipped;
    // jpeg_write_scanlines advances next_scanline.
    JSAMPROW row = plane.data + static_cast<std::ptrdiff_t>(info.next_scanline) * plane.stride;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  // The buffer and its size are final only after jpeg_finish_compress, so the copy waits for it.
  Bytes jpeg(output, output + outputSize);
  jpeg_destroy_compress(&info);
  std::free(output);
  return jpeg;
}

}  // namespace kelvarin::WindowScreenshot
