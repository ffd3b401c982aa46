// The render command's hot path: a plan-position image of one sweep and its PNG, against
// matplotlib's pcolormesh + savefig of the same sweep.
//   render [-n RUNS] [--python PY] [--no-matplotlib] [--size N] [FILE]
// --size draws that size alone (64 to 8192) instead of 1024 and 8192.
// One JSON line per case: "file", "field", "size", "render_ms", "encode_ms" (the PNG in memory),
// "encode_cpu_ms" (its thread's CPU time), "png_ms" (encoded and written to a file atomically,
// synced), "png_bytes", "matplotlib_ms"
// (null where matplotlib was not run: it is run at 1024 pixels only).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "peer.h"
#include "timing.h"
#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_cli/render/png.h"
#include "mirvok_radar_render/render.h"

namespace fs = std::filesystem;
using namespace mirvok_radar_core::model;

namespace {

// The sweep's first field of that name as 32-bit floats (NaN where there is no value).
Field as_float(const Field& f, std::string_view name) {
  // One block in row order: the values of row r start at r * gates, so with 1000 gates row 2
  // starts at index 2000.
  FloatData<float> data;
  // Widening `rows` first makes the product size_t, so it cannot wrap at 32 bits.
  data.values.resize(size_t{f.rows} * f.gates);
  for (uint32_t r = 0; r < f.rows; ++r) {
    (void)f.read_row_values(r, std::span(data.values).subspan(size_t{r} * f.gates, f.gates));
  }
  // First gate, stride and gate count are carried over so the float copy covers the same ranges as
  // its source and both draw the same picture.
  Field out = Field::make(FieldName::parse(name), f.first_gate, f.gate_stride, f.gates, FieldData(std::move(data)));
  out.quantity = f.quantity;
  return out;
}

// Writes the sweep for the matplotlib script, in host byte order without padding: two int32
// counts, two 8-byte geometry numbers, one 4-byte azimuth per ray, then the float rows. For 720
// rays of 1000 gates that is 24 + 2880 + 2880000 bytes. The script must read the same order.
bool write_sweep(const fs::path& path, const Sweep& sweep, const Field& f) {
  // Checked before the file is opened, so a field without native geometry leaves no file behind.
  const auto geometry = f.native_geometry(sweep.range);
  if (!geometry) return false;
  std::ofstream out(path, std::ios::binary);
  const int32_t rays = static_cast<int32_t>(f.rows), gates = static_cast<int32_t>(f.gates);
  out.write(reinterpret_cast<const char*>(&rays), 4);
  out.write(reinterpret_cast<const char*>(&gates), 4);
  out.write(reinterpret_cast<const char*>(&geometry->first), 8);
  out.write(reinterpret_cast<const char*>(&geometry->second), 8);
  // Takes one azimuth per field row, so the sweep must hold at least `rows` of them.
  out.write(reinterpret_cast<const char*>(sweep.azimuth.data()), static_cast<std::streamsize>(4 * f.rows));
  std::vector<float> row(f.gates);
  for (uint32_t r = 0; r < f.rows; ++r) {
    (void)f.read_row_values(r, row);
    out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(4 * row.size()));
  }
  // Stream errors stick, so a failed open or an earlier failed write still shows here.
  return static_cast<bool>(out);
}

// Returns text ready to stand in the JSON line: a number with one decimal, or null when the script
// fails or prints nothing.
std::string matplotlib_ms(const std::string& python, const fs::path& sweep_file, const fs::path& png, uint32_t size,
                          int runs) {
  const std::string command = fmt::format("'{}' '{}' '{}' '{}' {} {} 2>/dev/null", python, MIRVOK_BENCH_MATPLOTLIB_SCRIPT,
                                          sweep_file.string(), png.string(), size, runs);
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    // A failing script's output is dropped, so a figure printed before the failure is not
    // reported.
    if (pclose(p) != 0) out.clear();
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // The output must start with a number, or stod throws; "12.345" becomes 12.3.
  return out.empty() ? "null" : fmt::format("{:.1f}", std::stod(out));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string python = mirvok_bench::peer_python();
  bool with_matplotlib = true;
  std::vector<uint32_t> sizes = {1024, 8192};
  fs::path file = fs::path(MIRVOK_SHARED_DATA_DIR_BENCH);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-n" && i + 1 < argc) {
      runs = std::stoi(argv[++i]);
    } else if (a == "--python" && i + 1 < argc) {
      python = argv[++i];
    } else if (a == "--no-matplotlib") {
      with_matplotlib = false;
    } else if (a == "--size" && i + 1 < argc) {
      // Clamped while still signed: -5 becomes 64, where casting first would turn it into a huge
      // size.
      sizes = {static_cast<uint32_t>(std::clamp(std::stoi(argv[++i]), 64, 8192))};
    } else {
      file = a;
    }
  }
  // Runs before any file is opened or timed, so a missing matplotlib ends the bench at once.
  if (with_matplotlib) mirvok_bench::require_peer(python, "matplotlib");
  auto input = mirvok_radar_cli::open::open_path(file, {});
  if (!input) {
    fmt::print(stderr, "{}\n", input.error().text());
    return 1;
  }
  auto volumes = std::move(*input).into_volumes();
  if (volumes.empty() || volumes.front().volume.sweeps.empty()) return 1;
  Volume& volume = volumes.front().volume;
  Sweep& sweep = volume.sweeps[0];
  const Field* coded = sweep.find(Quantity::Reflectivity);
  if (coded == nullptr) return 1;
  // Copied out because `coded` points into the sweep, and adding a field may move the sweep's
  // fields and leave the pointer dangling.
  const std::string coded_name(coded->name.as_str());
  const std::string float_name = coded_name + "_F32";
  // The float copy gives a second case with the same values, so its timings can be set beside
  // those of the stored coding.
  if (!sweep.add_field(as_float(*coded, float_name)).has_value()) return 1;

  // The process id keeps runs at the same time out of each other's files. Every early return comes
  // before this, so none leaves the folder behind.
  const fs::path tmp = fs::temp_directory_path() / fmt::format("mirvok_bench_render_{}", ::getpid());
  fs::create_directories(tmp);
  const fs::path sweep_file = tmp / "sweep.bin";
  const bool have_sweep = write_sweep(sweep_file, sweep, *sweep.field(std::string_view(float_name)));
  std::string yardstick = "null";
  if (with_matplotlib && have_sweep) {
    // Measured once and reused for both fields at 1024. Half the runs, but at least one: 5 gives
    // 2, and 1 gives 1.
    yardstick = matplotlib_ms(python, sweep_file, tmp / "matplotlib.png", 1024, std::max(1, runs / 2));
  }
  for (const std::string& name : {coded_name, float_name}) {
    for (uint32_t size : sizes) {
      // Large images get fewer runs to keep the bench short: with 5 runs, 8192 is timed over 2.
      const int n = size > 4096 ? std::max(1, runs / 2) : runs;
      const FieldName field = FieldName::parse(name);
      mirvok_radar_render::RgbaImage image;
      const double render_ms = mirvok_bench::time_ms(n, [&] {
        // The image outlives the timing, so the encoding steps below work on the last one
        // rendered.
        image = std::move(*mirvok_radar_render::render_field_image(volume, 0, field, size, 94));
      });
      const fs::path png = tmp / "out.png";
      size_t png_bytes = 0;
      const auto encode = [&] {
        // A failed encoding counts as 0 bytes, so "png_bytes": 0 marks it in the output.
        png_bytes = mirvok_radar_cli::render::encode_png(image).value_or(std::vector<uint8_t>{}).size();
      };
      const double encode_ms = mirvok_bench::time_ms(n, encode);
      // The same work is timed again by CPU time; wall time well above it points to waiting or to
      // work on other threads.
      const double encode_cpu_ms = mirvok_bench::thread_cpu_time_ms(n, encode);
      // Encodes afresh as well as writing, so this figure includes the encoding and is not to be
      // added to `encode_ms`.
      const double png_ms = mirvok_bench::time_ms(n, [&] { (void)mirvok_radar_cli::render::save_png(image, png); });
      fmt::print("{{\"file\": \"{}\", \"field\": \"{}\", \"size\": {}, \"render_ms\": {:.2f}, \"encode_ms\": {:.2f}, "
                 "\"encode_cpu_ms\": {:.2f}, \"png_ms\": {:.2f}, \"png_bytes\": {}, \"matplotlib_ms\": {}}}\n",
                 file.filename().string(), name, size, render_ms, encode_ms, encode_cpu_ms, png_ms, png_bytes,
                 size == 1024 ? yardstick : "null");
      std::fflush(stdout);
    }
  }
  fs::remove_all(tmp);
  return 0;
}
