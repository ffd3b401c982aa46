// ODIM_H5 read and write speed against h5py: for each file (default: the shared ODIM samples)
// one JSON line {"file", "read_ms", "h5py_read_ms", "write_ms", "h5py_write_ms"}, medians of
// 5 rounds. Reading is opening the bytes as HDF5 plus decoding the volume; writing is the whole
// ODIM_H5 file in memory at deflate level 6. The h5py figures come from odim_h5py.py beside
// this source, run once over all files with $MIRVOK_PYTHON (default /usr/bin/python3).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "mirvok_radar_hdf5/file.h"
#include "mirvok_radar_io_odim/odim.h"
#include "mirvok_radar_io_odim/write.h"

namespace {

template <class F>
double median_ms(F&& f, int rounds = 5) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    const auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// "key": number from one JSON line of the h5py script.
double field(const std::string& line, const std::string& key) {
  const auto at = line.find("\"" + key + "\": ");
  if (at == std::string::npos) return -1;
  return std::strtod(line.c_str() + at + key.size() + 4, nullptr);
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// This source's folder: __FILE__ is relative to the build directory, two levels above the program.
std::filesystem::path source_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  return (exe.parent_path().parent_path() / __FILE__).parent_path();
}

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);
  if (files.empty()) {
    const auto dir = source_dir() / "../../shared/data/odim";
    if (std::filesystem::exists(dir))
      for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
  }
  const char* py = std::getenv("MIRVOK_PYTHON");
  std::string command = fmt::format("{} {}", py ? py : "/usr/bin/python3",
                                    shell_quote((source_dir() / "odim_h5py.py").string()));
  for (const auto& f : files) command += " " + shell_quote(f);
  std::map<std::string, std::string> h5py_lines;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t i = 0;
    while (fgets(buf, sizeof buf, p) != nullptr && i < files.size()) h5py_lines[files[i++]] = buf;
    pclose(p);
  }
  int status = 0;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    const std::span<const std::byte> view(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
    std::optional<mirvok_radar_core::model::Volume> volume;
    bool ok = true;
    const double read_ms = median_ms([&] {
      auto f = mirvok_radar_hdf5::file::H5File::open_with(view);
      if (!f) {
        ok = false;
        return;
      }
      auto v = mirvok_radar_io_odim::odim::decode(*f);
      if (!v) {
        ok = false;
        return;
      }
      volume = std::move(*v);
    });
    if (!ok || !volume) {
      std::fprintf(stderr, "%s: does not decode\n", path.c_str());
      status = 1;
      continue;
    }
    size_t written = 0;
    const double write_ms = median_ms([&] {
      auto out = mirvok_radar_io_odim::write::write_odim_h5_volume(*volume, {6});
      written = out ? out->size() : 0;
    });
    const std::string& line = h5py_lines[path];
    std::printf("{\"file\": \"%s\", \"read_ms\": %.3f, \"h5py_read_ms\": %.3f, \"write_ms\": %.3f, \"h5py_write_ms\": %.3f}\n",
                std::filesystem::path(path).filename().c_str(), read_ms, field(line, "h5py_read_ms"), write_ms,
                field(line, "h5py_write_ms"));
    if (written == 0) status = 1;
  }
  return status;
}
