// Opens each HDF5 file named on the command line, reads every dataset and attribute, and prints
// one JSON line per file: groups, datasets, attributes, decoded dataset bytes and the median
// time of 5 rounds in milliseconds. Also `--inflate FILE...` times raw zlib inflate of every
// deflated chunk of the files, the yardstick for large deflated datasets.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mirvok_radar_hdf5/chunks.h"
#include "mirvok_radar_hdf5/file.h"

namespace {

using mirvok_radar_hdf5::file::H5File;
using mirvok_radar_hdf5::file::ObjectKind;

struct Counts {
  size_t groups = 0, datasets = 0, attributes = 0;
  uint64_t dataset_bytes = 0;
  bool ok = true;
  std::string error;
};

uint64_t decoded_bytes(const mirvok_radar_hdf5::values::Values& v) {
  return std::visit(
      [](const auto& x) -> uint64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (requires { x.bytes; }) return x.bytes.size();
        else if constexpr (requires { x.members; }) {
          uint64_t n = 0;
          for (const auto& m : x.members) n += decoded_bytes(m.values);
          return n;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          uint64_t n = 0;
          for (const auto& s : x) n += s.size();
          return n;
        } else if constexpr (std::is_same_v<T, std::vector<mirvok_radar_hdf5::values::Values>>) {
          uint64_t n = 0;
          for (const auto& s : x) n += decoded_bytes(s);
          return n;
        } else {
          return x.size() * sizeof(typename T::value_type);
        }
      },
      v.v);
}

Counts read_all(mirvok_radar_base::Bytes bytes) {
  Counts c;
  auto f = H5File::open_with(bytes);
  if (!f) {
    c.ok = false;
    c.error = f.error().message();
    return c;
  }
  for (const auto& o : f->objects) {
    c.attributes += o.attributes.size();
    if (o.kind == ObjectKind::Group) ++c.groups;
    if (o.kind == ObjectKind::Dataset) {
      ++c.datasets;
      auto d = f->dataset(o.path);
      if (!d) {
        c.ok = false;
        c.error = d.error().message();
        continue;
      }
      c.dataset_bytes += decoded_bytes(d->values);
    }
  }
  return c;
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// Raw zlib inflate of every deflated chunk of the file into one reused buffer: the lower bound of
// reading its deflated datasets.
double zlib_ms(mirvok_radar_base::Bytes bytes, uint64_t& inflated) {
  auto f = H5File::open_with(bytes);
  if (!f) return 0;
  struct Job {
    mirvok_radar_base::Bytes stored;
    uint64_t size;
  };
  std::vector<Job> jobs;
  for (const auto& [path, n] : f->paths) {
    if (f->objects[n].kind != ObjectKind::Dataset) continue;
    auto pair = f->info_of(n, path);
    if (!pair) continue;
    const auto* ch = std::get_if<mirvok_radar_hdf5::layout::Chunked>(&pair->second);
    if (!ch || pair->first.filters.size() != 1 || pair->first.filters[0].id != 1) continue;
    mirvok_radar_hdf5::chunks::Geometry g;
    g.dims.assign(pair->first.dims.begin(), pair->first.dims.end());
    g.max_dims = pair->first.max_dims ? *pair->first.max_dims : g.dims;
    g.chunk = ch->chunk_dims;
    g.element_size = pair->first.datatype.element_size();
    uint64_t cbytes = g.element_size;
    for (auto c : g.chunk) cbytes *= c;
    auto list = mirvok_radar_hdf5::chunks::collect(f->space, ch->index, g);
    if (!list) continue;
    for (const auto& r : *list) {
      auto s = f->space.slice(r.address, r.size);
      if (s) jobs.push_back({*s, cbytes});
    }
  }
  std::vector<double> times;
  for (int round = 0; round < 5; ++round) {
    inflated = 0;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<unsigned char> out;
    for (const auto& j : jobs) {
      out.resize(j.size);
      uLongf n = j.size;
      uncompress(out.data(), &n, reinterpret_cast<const Bytef*>(j.stored.data()), j.stored.size());
      inflated += n;
    }
    auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[2];
}

}  // namespace

int main(int argc, char** argv) {
  bool inflate_mode = argc > 1 && std::string(argv[1]) == "--inflate";
  for (int i = inflate_mode ? 2 : 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::vector<char> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    mirvok_radar_base::Bytes bytes(reinterpret_cast<const std::byte*>(buf.data()), buf.size());
    if (inflate_mode) {
      uint64_t inflated = 0;
      double ms = zlib_ms(bytes, inflated);
      std::printf("{\"file\": %s, \"zlib_inflated_bytes\": %llu, \"zlib_ms\": %.3f}\n", json_text(argv[i]).c_str(),
                  static_cast<unsigned long long>(inflated), ms);
      continue;
    }
    std::vector<double> times;
    Counts c;
    for (int round = 0; round < 5; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      c = read_all(bytes);
      auto t1 = std::chrono::steady_clock::now();
      times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("{\"file\": %s, \"groups\": %zu, \"datasets\": %zu, \"attributes\": %zu, \"dataset_bytes\": %llu, \"ms\": %.3f%s}\n",
                json_text(argv[i]).c_str(), c.groups, c.datasets, c.attributes,
                static_cast<unsigned long long>(c.dataset_bytes), times[2],
                c.ok ? "" : (", \"error\": " + json_text(c.error)).c_str());
  }
  return 0;
}
