#include "mirvok_radar_cli/render/png.h"

#include <array>
#include <csetjmp>
#include <cstring>

#include <fmt/format.h>
#include <png.h>
#include <zlib.h>

#include "mirvok_radar_cli/output/atomic.h"

namespace mirvok_radar_cli::render {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_base::Status;

namespace {

// What the libpng callbacks reach; kept outside the frame that calls setjmp so that nothing
// with a destructor lives between setjmp and a longjmp.
struct Sink {
  std::vector<uint8_t>* bytes = nullptr;
  char message[256] = {};
  bool out_of_memory = false;
};

void on_error(png_structp png, png_const_charp text) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof(sink->message), "%s", text != nullptr ? text : "unknown error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  try {
    sink->bytes->insert(sink->bytes->end(), data, data + length);
  } catch (...) {
    sink->out_of_memory = true;
    png_error(png, "out of memory");
  }
}

void on_flush(png_structp) {}

// Whether a row of RGBA pixels holds at most 256 colours, so that it could be stored as
// indexed colour. Runs of one colour are checked once; a small open-addressing set holds the
// colours seen.
bool palette_like(const uint8_t* row, uint32_t width) {
  constexpr uint32_t SLOTS = 1024;  // a power of two, four times the colours it may hold
  std::array<uint32_t, SLOTS> set;
  std::array<bool, SLOTS> used{};
  uint32_t count = 0;
  uint32_t last = 0;
  for (uint32_t x = 0; x < width; ++x) {
    uint32_t c;
    std::memcpy(&c, row + size_t{x} * 4, 4);
    if (x > 0 && c == last) continue;
    last = c;
    uint32_t h = (c * 2654435761u) >> 22;
    while (used[h] && set[h] != c) h = (h + 1) & (SLOTS - 1);
    if (used[h]) continue;
    if (++count > 256) return false;
    used[h] = true;
    set[h] = c;
  }
  return true;
}

// Runs the libpng encoder; false with the sink's message on failure.
bool encode_into(Sink& sink, const RgbaImage& image, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
  if (png == nullptr) {
    std::snprintf(sink.message, sizeof(sink.message), "cannot create the PNG encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink.message, sizeof(sink.message), "cannot create the PNG encoder");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, on_write, on_flush);
  png_set_compression_level(png, Z_BEST_SPEED);
  // Adaptive filtering, row by row: None for content that is indexed colour in all but form,
  // libpng's smallest-sum choice among all five filters otherwise. A rendered sweep is
  // mostly a few table colours stored as truecolour; such rows deflate best unfiltered (65 kB
  // against 95 kB for a 1024-pixel KLBB sweep) and skip the filter search, most of the work.
  // Every filter is enabled before the first row so libpng keeps the previous row for any later.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  for (uint32_t y = 0; y < image.height; ++y) {
    png_set_filter(png, PNG_FILTER_TYPE_BASE, palette_like(rows[y], image.width) ? PNG_FILTER_NONE : PNG_ALL_FILTERS);
    png_write_row(png, rows[y]);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::vector<uint8_t>, std::string> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return fail(std::string("image has no pixels"));
  const size_t row_bytes = size_t{image.width} * 4;
  if (image.rgba.size() / row_bytes < image.height || image.rgba.size() != row_bytes * image.height) {
    return fail(fmt::format("image buffer holds {} bytes, not {}x{}x4", image.rgba.size(), image.width, image.height));
  }
  std::vector<png_bytep> rows(image.height);
  for (size_t r = 0; r < image.height; ++r) rows[r] = const_cast<png_bytep>(image.rgba.data() + r * row_bytes);
  std::vector<uint8_t> bytes;
  bytes.reserve(image.rgba.size() / 4 + 1024);
  Sink sink;
  sink.bytes = &bytes;
  if (!encode_into(sink, image, rows.data())) return fail(std::string(sink.message));
  return bytes;
}

Status<CliError> save_png(const RgbaImage& image, const std::filesystem::path& path) {
  auto bytes = encode_png(image);
  if (!bytes) return fail(CliError::of(CliError::Kind::Failed, fmt::format("PNG encoding failed: {}", bytes.error())));
  return output::write_file_atomically(path, *bytes);
}

}  // namespace mirvok_radar_cli::render
