// Times reading CfRadial files (classic netCDF or netCDF-4) from disk into sealed volumes, at
// one pool thread and at all, and prints one JSON line per file: "file", "ms_1_thread" and
// "ms_all_threads" (medians of the rounds), "netcdf4_ms", the median time netCDF4-python takes
// to read all variables of the same file (bench/cfradial_read_netcdf4.py), and the ratios
// netCDF4 / ours at each thread count. `--dump FILE` prints the decoded volume as JSON instead
// (sweeps, ray times, angles, gate centres, gate values with null for no value), which the
// pytest oracle suite compares against netCDF4-python and Py-ART.
//   cfradial_read FILE...
//   cfradial_read --dump FILE
//   cfradial_read --loop N [--threads T] FILE   (only the read, N times: for a profiler)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "timing.h"
#include "mirvok_radar_base/float_text.h"
#include "mirvok_radar_io_cfradial/cfradial.h"
#include "mirvok_radar_io_cfradial/cfradial2.h"

#ifndef MIRVOK_BENCH_NETCDF4_SCRIPT
#define MIRVOK_BENCH_NETCDF4_SCRIPT "bench/cfradial_read_netcdf4.py"
#endif
#ifndef MIRVOK_BENCH_PYTHON
#define MIRVOK_BENCH_PYTHON "/usr/bin/python3"
#endif

namespace {

namespace cf = mirvok_radar_io_cfradial;
using mirvok_radar_core::model::Volume;

// The whole file in one read, as a reader of files on disk would take it.
std::vector<std::byte> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<std::byte> out(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!in) out.clear();
  return out;
}

cf::Result<Volume> decode(const std::vector<std::byte>& bytes) {
  if (bytes.size() >= 4 && bytes[0] == std::byte{'C'} && bytes[1] == std::byte{'D'} && bytes[2] == std::byte{'F'}) {
    MIRVOK_TRY_ASSIGN(auto view, cf::netcdf::read_classic(bytes));
    return cf::cfradial::decode_file(view);
  }
  auto h5 = mirvok_radar_hdf5::file::H5File::open_with(bytes);
  if (!h5) return mirvok_radar_base::fail(cf::CfRadialError::from_hdf5(h5.error()));
  auto nc = mirvok_radar_hdf5::netcdf4::NcFile::from_hdf5(std::move(*h5));
  if (!nc) return mirvok_radar_base::fail(cf::CfRadialError::from_hdf5(nc.error()));
  switch (cf::cfradial_layout(*nc)) {
    case cf::CfRadialLayout::Version1: return cf::cfradial::decode_netcdf4(*nc);
    case cf::CfRadialLayout::Version2: return cf::cfradial2::decode(*nc);
    default: return mirvok_radar_base::fail(cf::CfRadialError::invalid("neither CfRadial 1 nor CfRadial 2"));
  }
}

std::string num(double v) { return std::isfinite(v) ? mirvok_radar_base::shortest_float_text(v) : "null"; }
std::string num(float v) { return std::isfinite(v) ? mirvok_radar_base::shortest_float_text(v) : "null"; }

template <class T>
void list(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += num(v[i]);
  }
  out += ']';
}

int dump(const char* path) {
  auto v = decode(read_file(path));
  if (!v) {
    std::printf("{\"error\": \"%s\"}\n", v.error().message().c_str());
    return 1;
  }
  std::string out = "{\"time_reference_unix\": " + std::to_string(v->time_reference.unix_seconds()) + ", \"sweeps\": [";
  for (size_t i = 0; i < v->sweeps.size(); ++i) {
    const auto& s = v->sweeps[i];
    if (i) out += ", ";
    out += "{\"fixed_angle\": " + num(s.fixed_angle) + ", \"time\": ";
    list(out, s.time);
    out += ", \"azimuth\": ";
    list(out, s.azimuth);
    out += ", \"elevation\": ";
    list(out, s.elevation);
    out += ", \"range\": ";
    list(out, s.range.centers_f32());
    out += ", \"fields\": {";
    for (size_t k = 0; k < s.fields.size(); ++k) {
      const auto& f = s.fields[k];
      if (k) out += ", ";
      out += "\"" + std::string(f.name.as_str()) + "\": [";
      std::vector<float> row(f.gates);
      for (uint32_t r = 0; r < f.rows; ++r) {
        if (r) out += ',';
        f.read_row_values(r, row);
        list(out, row);
      }
      out += "]";
    }
    out += "}}";
  }
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--dump") return dump(argv[2]);
  constexpr int ROUNDS = 9;
  int loop = 0;
  int loop_threads = 0;
  std::vector<const char*> files;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--loop") == 0 && a + 1 < argc) {
      loop = std::max(1, std::atoi(argv[++a]));
    } else if (std::strcmp(argv[a], "--threads") == 0 && a + 1 < argc) {
      loop_threads = std::max(1, std::atoi(argv[++a]));
    } else {
      files.push_back(argv[a]);
    }
  }
  const int all = tbb::this_task_arena::max_concurrency();
  int status = 0;
  for (const char* file : files) {
    if (auto v = decode(read_file(file)); !v) {
      std::fprintf(stderr, "%s: %s\n", file, v.error().message().c_str());
      status = 1;
      continue;
    }
    const auto at = [&](int threads, int rounds) {
      tbb::task_arena arena(threads);
      return mirvok_bench::time_ms(rounds, [&] { arena.execute([&] { (void)decode(read_file(file)); }); });
    };
    if (loop > 0) {
      std::printf("{\"file\": \"%s\", \"loop\": %d, \"ms_median\": %.3f}\n", file, loop,
                  at(loop_threads > 0 ? loop_threads : all, loop));
      continue;
    }
    const double one = at(1, ROUNDS);
    const double many = at(all, ROUNDS);
    const std::string cmd = std::string(MIRVOK_BENCH_PYTHON) + " " + MIRVOK_BENCH_NETCDF4_SCRIPT + " '" + file + "'";
    std::string reply;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[1024];
      while (std::fgets(buf, sizeof buf, p)) reply += buf;
      if (pclose(p) != 0) reply.clear();
    }
    double theirs = NAN;
    if (auto at_ms = reply.find("\"ms\": "); at_ms != std::string::npos) theirs = std::strtod(reply.c_str() + at_ms + 6, nullptr);
    const auto shown = [](double v) { return std::isfinite(v) ? mirvok_radar_base::shortest_float_text(v) : std::string("null"); };
    std::printf(
        "{\"file\": \"%s\", \"threads\": %d, \"ms_1_thread\": %.3f, \"ms_all_threads\": %.3f, \"netcdf4_ms\": %s, "
        "\"netcdf4_ratio_1_thread\": %.2f, \"netcdf4_ratio_all_threads\": %.2f}\n",
        file, all, one, many, shown(theirs).c_str(), theirs / one, theirs / many);
  }
  return status;
}
