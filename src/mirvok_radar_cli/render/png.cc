#include "mirvok_radar_cli/render/png.h"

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
  // Rendered sweeps are runs of a few table colours on a transparent ground: unfiltered rows
  // deflate smaller than adaptively filtered ones (65 kB against 95 kB for a 1024-pixel KLBB
  // sweep) and encode three times faster, as the filter search is most of the work.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  png_write_image(png, rows);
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
