// Command line and input of the benchmarks that time products on one radar file beside Py-ART:
//   NAME [-n RUNS] [--python PY] [--no-pyart] [FILE]
// The peer runs in PY, else $MIRVOK_PEER_PYTHON, else build/pypi-venv/bin/python; a benchmark
// whose peer cannot import stops with status 3 (`require_peer`), one whose peer run fails exits
// with status 1 (`peer_failed`).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_io/router.h"
#include "peer.h"

namespace mirvok_bench {

struct VolumeArgs {
  int runs = 3;
  std::string python = peer_python();
  bool pyart = true;
  std::string file;

  // Checked once by volume_args: without --no-pyart the bench stops when Py-ART cannot run.
  [[nodiscard]] bool with_pyart() const { return pyart; }
};

// Says that the peer could not be run; the benchmark's exit status.
inline int peer_failed(const VolumeArgs& a) {
  std::fprintf(stderr, "the Py-ART peer could not be run with %s (pass --python PY or --no-pyart)\n", a.python.c_str());
  return 1;
}

// `peer_modules`: what the peer interpreter must import unless --no-pyart is given.
inline VolumeArgs volume_args(int argc, char** argv, std::string default_file, const char* peer_modules = "pyart") {
  VolumeArgs a;
  a.file = std::move(default_file);
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    if (s == "--help" || s == "-h") {
      std::printf("usage: %s [-n RUNS] [--python PY] [--no-pyart] [FILE]\n", argv[0]);
      std::exit(0);
    }
    if (s == "-n" && i + 1 < argc) {
      a.runs = std::atoi(argv[++i]);
    } else if (s == "--python" && i + 1 < argc) {
      a.python = argv[++i];
    } else if (s == "--no-pyart") {
      a.pyart = false;
    } else {
      a.file = s;
    }
  }
  if (a.pyart) require_peer(a.python, peer_modules);
  return a;
}

// The last line of a script's output (Py-ART may print a banner before it).
inline std::string last_line(const std::string& out) {
  const size_t end = out.find_last_not_of("\n");
  if (end == std::string::npos) return {};
  const size_t start = out.rfind('\n', end);
  return out.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
}

inline std::optional<mirvok_radar_core::model::Volume> read_volume(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto routed = mirvok_radar_io::route(
      mirvok_radar_base::Bytes(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()), false);
  if (!routed) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return std::nullopt;
  }
  return std::move(routed->volume);
}

}  // namespace mirvok_bench
