// Benchmark of the HDF5 / netCDF-4 writer against h5py, in one run. Generates an FM301-like
// tree (15 sweeps x 10 fields of 720 azimuths x 1000 gates, float32, chunked [90, 1000],
// deflate 4), writes it with NcWriter and with h5py (bench/hdf5_write_h5py.py, the same values,
// chunks and filters), and prints one JSON object:
//   {"ms", "h5py_ms", "ratio" (h5py_ms / ms), "bytes", "h5py_bytes"}
// "ms" covers building the model from the generated fields, finish and writing the file.
// Options: --out PATH keeps the file written; --threads N pool threads (default 3);
//          --sweeps N (default 15) for quick runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "mirvok_radar_hdf5/write/netcdf4.h"

#ifndef MIRVOK_BENCH_H5PY_SCRIPT
#define MIRVOK_BENCH_H5PY_SCRIPT "bench/hdf5_write_h5py.py"
#endif
#ifndef MIRVOK_BENCH_PYTHON
#define MIRVOK_BENCH_PYTHON "/usr/bin/python3"
#endif

namespace nc = mirvok_radar_hdf5::write::netcdf4;
namespace w = mirvok_radar_hdf5::write;

namespace {

constexpr const char* kFields[] = {"DBZH", "VRADH", "WRADH", "ZDR", "RHOHV", "PHIDP", "KDP", "SQIH", "SNRH", "DBTH"};

// The same integer formula as the h5py script: smooth bands, 3 bits of noise, fill beyond the
// echo edge, quantised to 0.5 so that float32 values are exact on both sides.
std::vector<float> field(std::uint32_t s, std::uint32_t f, std::uint32_t az, std::uint32_t gates) {
  std::vector<float> v(static_cast<std::size_t>(az) * gates);
  for (std::uint32_t i = 0; i < az; ++i) {
    const std::uint32_t edge = 600 + (i * 13 + s * 31 + f * 17) % 300;
    for (std::uint32_t j = 0; j < gates; ++j) {
      const std::uint32_t base = ((i / 8) * 3 + (j / 16) * 5 + 11 * f + 7 * s) % 120;
      std::uint32_t x = (i * 1000u + j) * 2654435761u + (s * 10 + f) * 40503u;
      x ^= x >> 15;
      x *= 2246822519u;
      x ^= x >> 13;
      const std::uint32_t q = base + (x >> 29);
      v[static_cast<std::size_t>(i) * gates + j] = j > edge ? -9999.0f : static_cast<float>(q) * 0.5f - 20.0f;
    }
  }
  return v;
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Pulls a number out of the one-line JSON the script prints.
double json_number(const std::string& text, const std::string& key) {
  const auto at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + text.find(':', at) + 1, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  int threads = 3;
  std::uint32_t sweeps = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--out") out = argv[i + 1];
    else if (opt == "--threads") threads = std::atoi(argv[i + 1]);
    else if (opt == "--sweeps") sweeps = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
  }
  constexpr std::uint32_t kFieldsPerSweep = 10, kAz = 720, kGates = 1000, kRows = 90, kLevel = 4;
  tbb::global_control pool(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads < 1 ? 1 : threads));
  const auto tmp = std::filesystem::temp_directory_path();
  const std::string ours = out.empty() ? (tmp / "mirvok_hdf5_write_bench.nc").string() : out;
  const std::string theirs = (tmp / "mirvok_hdf5_write_bench_h5py.h5").string();

  std::vector<std::vector<float>> data;
  for (std::uint32_t s = 0; s < sweeps; ++s) {
    for (std::uint32_t f = 0; f < kFieldsPerSweep; ++f) data.push_back(field(s, f, kAz, kGates));
  }
  std::vector<float> azimuth(kAz), range(kGates);
  for (std::uint32_t i = 0; i < kAz; ++i) azimuth[i] = static_cast<float>(i) * 0.5f;
  for (std::uint32_t j = 0; j < kGates; ++j) range[j] = static_cast<float>(j) * 250.0f + 125.0f;

  const double start = now_ms();
  nc::NcWriter model;
  model.properties = "version=2,mirvok-radar";
  model.groups[0].attrs.push_back({"Conventions", nc::NcAttr::text("Cf/Radial")});
  for (std::uint32_t s = 0; s < sweeps; ++s) {
    nc::Group g;
    g.parent = 0;
    char name[32];
    std::snprintf(name, sizeof name, "sweep_%04u", s);
    g.name = name;
    g.dims = {{"azimuth", kAz}, {"range", kGates}};
    g.variables.push_back(nc::NcVariable{"azimuth", {"azimuth"}, {}, std::nullopt, azimuth});
    g.variables.push_back(nc::NcVariable{"range", {"range"}, {}, std::nullopt, range});
    for (std::uint32_t f = 0; f < kFieldsPerSweep; ++f) {
      g.variables.push_back(nc::NcVariable{
          kFields[f],
          {"azimuth", "range"},
          {{"units", nc::NcAttr::text("dBZ")}, {"_FillValue", nc::NcAttr::array(std::vector<float>{-9999.0f})}},
          nc::Chunking{{kRows, kGates}, kLevel, false},
          std::move(data[s * kFieldsPerSweep + f])});
    }
    model.groups.push_back(std::move(g));
    model.groups[0].children.push_back(model.groups.size() - 1);
  }
  auto bytes = std::move(model).finish();
  if (!bytes) {
    std::fprintf(stderr, "finish failed: %s\n", bytes.error().message().c_str());
    return 1;
  }
  {
    std::ofstream file(ours, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    if (!file) {
      std::fprintf(stderr, "cannot write %s\n", ours.c_str());
      return 1;
    }
  }
  const double ms = now_ms() - start;
  const std::size_t size = bytes->size();
  bytes->clear();
  bytes->shrink_to_fit();

  const std::string cmd = std::string(MIRVOK_BENCH_PYTHON) + " " + MIRVOK_BENCH_H5PY_SCRIPT + " " + theirs + " " +
                          std::to_string(sweeps) + " " + std::to_string(kFieldsPerSweep) + " " + std::to_string(kAz) +
                          " " + std::to_string(kGates) + " " + std::to_string(kRows) + " " + std::to_string(kLevel);
  std::string reply;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) reply += buf;
    if (pclose(p) != 0) reply.clear();
  }
  std::filesystem::remove(theirs);
  if (out.empty()) std::filesystem::remove(ours);
  if (reply.empty()) {
    std::fprintf(stderr, "the h5py side failed: %s\n", cmd.c_str());
    return 1;
  }
  const double h5py_ms = json_number(reply, "ms");
  const double h5py_bytes = json_number(reply, "bytes");
  std::printf("{\"ms\": %.1f, \"h5py_ms\": %.1f, \"ratio\": %.3f, \"bytes\": %zu, \"h5py_bytes\": %.0f}\n", ms, h5py_ms,
              h5py_ms / ms, size, h5py_bytes);
  return 0;
}
