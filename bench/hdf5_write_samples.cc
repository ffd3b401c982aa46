// Writes the sample files the pytest oracle suite (tests/python/test_hdf5_write.py) opens with
// h5py, netCDF4-python, h5dump and ncdump. Usage: hdf5_write_samples DIR
// The samples themselves are built in src/mirvok_radar_hdf5/write/samples_test.cc, which the
// hdf5 round-trip tests share.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "mirvok_radar_hdf5/write/samples.h"

namespace w = mirvok_radar_hdf5::write;
namespace samples = mirvok_radar_hdf5::write::samples;

namespace {

template <class R>
auto must(R&& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>) {
    return std::move(*r);
  }
}

void save(const std::string& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", name.c_str());
    std::exit(1);
  }
}

// random.h5 and beside it random.manifest (one line per dataset: name, numpy dtype, dims, chunk,
// deflate level or -1, shuffle, fill or "none", byte offset into random.bin) and random.bin (the
// raw values), so the oracle test can compare what h5py reads with what was written.
void random_file(const std::string& dir) {
  auto sample = must(samples::random(), "random");
  std::ofstream manifest(dir + "/random.manifest");
  std::ofstream bin(dir + "/random.bin", std::ios::binary);
  auto list = [](const std::vector<std::uint64_t>& xs) {
    std::string out;
    for (std::size_t i = 0; i < xs.size(); ++i) out += (i ? "," : "") + std::to_string(xs[i]);
    return out;
  };
  std::uint64_t offset = 0;
  for (const auto& d : sample.datasets) {
    bin.write(reinterpret_cast<const char*>(d.raw.data()), static_cast<std::streamsize>(d.raw.size()));
    manifest << d.name << ' ' << d.dtype << ' ' << list(d.dims) << ' ' << list(d.chunk) << ' '
             << (d.deflate ? static_cast<int>(*d.deflate) : -1) << ' ' << (d.shuffle ? 1 : 0) << ' ' << d.fill_text << ' '
             << offset << '\n';
    offset += d.raw.size();
  }
  save(dir, "random.h5", must(std::move(sample.writer).finish(), "random finish"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hdf5_write_samples DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  save(dir, "empty.h5", must(w::Writer().finish(), "finish"));
  save(dir, "types.h5", must(must(samples::types(), "types").finish(), "finish"));
  save(dir, "chunked.h5", must(must(samples::chunked(), "chunked").finish(), "finish"));
  save(dir, "heap.h5", must(must(samples::heap(), "heap").finish(), "finish"));
  save(dir, "netcdf.nc", must(must(samples::netcdf(), "netcdf").finish(), "nc finish"));
  random_file(dir);
  return 0;
}
