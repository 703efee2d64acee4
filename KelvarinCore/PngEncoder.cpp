#include "KelvarinCore/PngEncoder.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <limits>
#include <vector>

namespace kelvarin {

namespace {

// zlib's default level with a 4 KiB window and a small hash table: the whole deflate state stays near 24 KiB,
// so the allocator hands it back from its free lists on every call. With the defaults (a 32 KiB window and
// memory level 8, some 260 KiB) each encode of a 64 × 64 cursor cost the process fresh pages from the kernel
// and took tens of times longer.
constexpr int kWindowBits = 12;
constexpr int kMemoryLevel = 4;
// Cursors and icons are mostly flat colour, where unfiltered rows compress as well and cost nothing.
constexpr int kRowFilter = PNG_FILTER_NONE;

// Where libpng writes: a buffer sized for the worst case up front, so writing never allocates.
struct OutputBuffer {
  std::uint8_t* data;
  std::size_t capacity;
  std::size_t size;
};

// The most a PNG of `filteredBytes` of row data can take. zlib's tight bound (compressBound) holds only for its
// default memory level; with a smaller one incompressible data goes out in many small stored blocks, so this
// takes zlib's conservative bound for other settings, plus the zlib wrapper, one IDAT header and CRC per 8 KiB
// of output (libpng's buffer), and the signature, IHDR and IEND.
std::size_t encodedSizeBound(std::size_t filteredBytes) {
  const std::size_t deflated = filteredBytes + (filteredBytes + 7) / 8 + (filteredBytes + 63) / 64 + 5 + 6;
  return deflated + (deflated / PNG_ZBUF_SIZE + 1) * 12 + 8 + 25 + 12;
}

void writeToBuffer(png_structp png, png_bytep data, std::size_t length) {
  auto* out = static_cast<OutputBuffer*>(png_get_io_ptr(png));
  if (length > out->capacity - out->size) png_error(png, "output larger than its bound");
  std::memcpy(out->data + out->size, data, length);
  out->size += length;
}

void flushNothing(png_structp) {}

// libpng reports through these; errors jump back to encodePNG, which answers "absent".
void jumpOnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void ignoreWarning(png_structp, png_const_charp) {}

}  // namespace

std::optional<Bytes> encodePNG(std::span<const std::uint8_t> rgba, int width, int height) {
  if (width <= 0 || height <= 0 || width > std::numeric_limits<int>::max() / 4) return std::nullopt;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  if (rgba.size() / rowBytes < static_cast<std::size_t>(height)) return std::nullopt;

  // Everything C++ lives outside the part libpng may jump out of.
  Bytes png(encodedSizeBound((rowBytes + 1) * static_cast<std::size_t>(height)));
  OutputBuffer out{png.data(), png.size(), 0};
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = const_cast<png_bytep>(rgba.data() + y * rowBytes);

  png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, jumpOnError, ignoreWarning);
  if (!writer) return std::nullopt;
  png_infop info = png_create_info_struct(writer);
  if (!info) {
    png_destroy_write_struct(&writer, nullptr);
    return std::nullopt;
  }
  if (setjmp(png_jmpbuf(writer))) {
    png_destroy_write_struct(&writer, &info);
    return std::nullopt;
  }
  png_set_write_fn(writer, &out, writeToBuffer, flushNothing);
  png_set_IHDR(writer, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_window_bits(writer, kWindowBits);
  png_set_compression_mem_level(writer, kMemoryLevel);
  png_set_filter(writer, PNG_FILTER_TYPE_BASE, kRowFilter);
  png_write_info(writer, info);
  png_write_image(writer, rows.data());
  png_write_end(writer, nullptr);
  png_destroy_write_struct(&writer, &info);

  png.resize(out.size);
  return png;
}

}  // namespace kelvarin
