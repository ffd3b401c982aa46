// Opens each HDF5 file named on the command line, reads every dataset (together, on the pool) and
// attribute, and prints one JSON line per file: groups, datasets, attributes, decoded dataset
// bytes, the median of 5 rounds in milliseconds at one pool thread and at all, h5py's time for the
// same reading (bench/hdf5_read_h5py.py, run once over all files) and, for comparison, zlib's and
// libdeflate's inflate time of every deflated chunk of the file on one thread.
#include <libdeflate.h>
#include <tbb/task_arena.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "mirvok_radar_hdf5/chunks.h"
#include "mirvok_radar_hdf5/file.h"

#ifndef MIRVOK_BENCH_H5PY_SCRIPT
#define MIRVOK_BENCH_H5PY_SCRIPT "bench/hdf5_read_h5py.py"
#endif
#ifndef MIRVOK_BENCH_PYTHON
#define MIRVOK_BENCH_PYTHON "/usr/bin/python3"
#endif

namespace {

using mirvok_radar_hdf5::file::H5File;
using mirvok_radar_hdf5::file::ObjectKind;

// What one reading of a file found. After a failure "ok" is false and "error" holds the latest
// message, while the counts keep what was read successfully.
struct Counts {
  size_t groups = 0, datasets = 0, attributes = 0;
  uint64_t dataset_bytes = 0;
  bool ok = true;
  std::string error;
};

// Sums payload bytes through nested values, calling itself for compound members and for lists of
// values. Strings count their characters only, without terminators or bookkeeping.
uint64_t decoded_bytes(const mirvok_radar_hdf5::values::Values& v) {
  return std::visit(
      [](const auto& x) -> uint64_t {
        using T = std::decay_t<decltype(x)>;
        // The branches are picked at compile time by the members a type has, so their order
        // matters: the last one accepts whatever is left and needs size() and value_type. There,
        // 100 doubles count as 800 bytes.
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

// Gathers all dataset paths first and asks for them in one call, which lets the datasets be
// decoded together on the pool of the arena this runs in.
Counts read_all(mirvok_radar_base::Bytes bytes) {
  Counts c;
  auto f = H5File::open_with(bytes);
  if (!f) {
    c.ok = false;
    c.error = f.error().message();
    return c;
  }
  std::vector<std::string> paths;
  for (const auto& o : f->objects) {
    c.attributes += o.attributes.size();
    if (o.kind == ObjectKind::Group) ++c.groups;
    if (o.kind == ObjectKind::Dataset) paths.push_back(o.path);
  }
  c.datasets = paths.size();
  for (auto& d : f->datasets(paths)) {
    if (!d) {
      c.ok = false;
      c.error = d.error().message();
      // One unreadable dataset does not end the reading; the others still count.
      continue;
    }
    c.dataset_bytes += decoded_bytes(d->values);
  }
  return c;
}

// Quotes the text for JSON, putting a backslash before each quote and each backslash.
std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

template <class F>
double median_ms(F&& f) {
  std::vector<double> times;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  // The middle of the five sorted times; this index has to follow if the number of rounds changes.
  return times[2];
}

// One chunk to inflate: its compressed bytes as stored in the file, and the size it decodes to.
struct Deflated {
  mirvok_radar_base::Bytes stored;
  uint64_t size;  // the chunk's byte size
};

// Every stored chunk of the file whose deflate step applies, whatever else its pipeline holds.
std::vector<Deflated> deflated_chunks(mirvok_radar_base::Bytes bytes) {
  std::vector<Deflated> jobs;
  auto f = H5File::open_with(bytes);
  // A file that does not open gives an empty list, as datasets that cannot be described are passed
  // over below.
  if (!f) return jobs;
  for (const auto& [path, n] : f->paths) {
    if (f->objects[n].kind != ObjectKind::Dataset) continue;
    auto pair = f->info_of(n, path);
    if (!pair) continue;
    const auto* ch = std::get_if<mirvok_radar_hdf5::layout::Chunked>(&pair->second);
    const auto& filters = pair->first.filters;
    // Filter id 1 is deflate in HDF5. Datasets that are not chunked or do not use it have nothing
    // to inflate.
    auto deflate = std::find_if(filters.begin(), filters.end(), [](const auto& x) { return x.id == 1; });
    if (!ch || deflate == filters.end()) continue;
    // The bits of a chunk's filter mask go by place in the pipeline, not by filter id, so the
    // place of deflate is kept for the test below.
    size_t position = static_cast<size_t>(deflate - filters.begin());
    mirvok_radar_hdf5::chunks::Geometry g;
    g.dims.assign(pair->first.dims.begin(), pair->first.dims.end());
    g.max_dims = pair->first.max_dims ? *pair->first.max_dims : g.dims;
    g.chunk = ch->chunk_dims;
    g.element_size = pair->first.datatype.element_size();
    // Element size times the chunk dimensions: 100 × 100 elements of 4 bytes make 40,000. HDF5
    // stores chunks at the dataset's edge in full size too, so one figure serves them all.
    uint64_t cbytes = g.element_size;
    for (auto c : g.chunk) cbytes *= c;
    auto list = mirvok_radar_hdf5::chunks::collect(f->space, ch->index, g);
    if (!list) continue;
    for (const auto& r : *list) {
      // A set bit means that filter was skipped for this chunk. With shuffle then deflate, deflate
      // is at place 1, and a mask of 2 gives (2 >> 1) & 1 = 1: the bytes are not a deflate stream.
      // The bound keeps the shift within the 32-bit mask.
      if (position < 32 && ((r.filter_mask >> position) & 1)) continue;
      auto s = f->space.slice(r.address, r.size);
      if (s) jobs.push_back({*s, cbytes});
    }
  }
  return jobs;
}

// zlib's (or libdeflate's) inflate of those chunks into one reused buffer on one thread.
double inflate_ms(const std::vector<Deflated>& jobs, bool libdeflate, uint64_t& inflated) {
  // Allocated once outside the timed rounds, so its setup is not charged to libdeflate.
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  double ms = median_ms([&] {
    // Starts over in each round, so the caller gets the total of one round and not of five.
    inflated = 0;
    std::vector<unsigned char> out;
    for (const auto& j : jobs) {
      // The spare bytes leave room for a stream slightly longer than the chunk, such as one with a
      // 4-byte checksum added before deflate.
      out.resize(j.size + 64);
      if (libdeflate) {
        size_t n = 0;
        // Passing n lets the output be shorter than the buffer; with a null pointer libdeflate
        // demands that it fill the buffer exactly.
        libdeflate_zlib_decompress(d, j.stored.data(), j.stored.size(), out.data(), out.size(), &n);
        inflated += n;
      } else {
        // Goes in as the buffer's capacity and comes back as the number of bytes written.
        uLongf n = out.size();
        uncompress(out.data(), &n, reinterpret_cast<const Bytef*>(j.stored.data()), j.stored.size());
        inflated += n;
      }
    }
  });
  libdeflate_free_decompressor(d);
  return ms;
}

// Finds the key in a flat JSON line and parses the number after it, or gives 0 when the key is
// missing. The 4 covers two quotes, the colon and the space: for "ms" the number starts 6
// characters on.
double json_number(const std::string& line, const std::string& key) {
  auto at = line.find("\"" + key + "\": ");
  if (at == std::string::npos) return 0;
  return std::atof(line.c_str() + at + key.size() + 4);
}

// h5py's median time per file, from one run of the script over all files.
std::map<std::string, double> h5py_times(const std::vector<std::string>& files) {
  std::string cmd = std::string(MIRVOK_BENCH_PYTHON) + " " + MIRVOK_BENCH_H5PY_SCRIPT;
  for (const auto& f : files) cmd += " '" + f + "'";
  std::map<std::string, double> out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    // Lines are matched to files by position alone, so the script must print one line per file in
    // the order given. Files beyond its last line get no entry.
    size_t k = 0;
    while (std::fgets(buf, sizeof buf, p) && k < files.size()) out[files[k++]] = json_number(buf, "ms");
    pclose(p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files(argv + 1, argv + argc);
  auto h5py = h5py_times(files);
  const int all = tbb::this_task_arena::max_concurrency();
  for (const auto& name : files) {
    std::ifstream in(name, std::ios::binary);
    std::vector<char> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    mirvok_radar_base::Bytes bytes(reinterpret_cast<const std::byte*>(buf.data()), buf.size());
    Counts c;
    // Times the full reading inside an arena of the given size, which caps the threads the pool
    // may use. The arena is built before the timing, and c ends up with the last round's counts.
    auto at = [&](int threads) {
      tbb::task_arena arena(threads);
      return median_ms([&] { arena.execute([&] { c = read_all(bytes); }); });
    };
    const double one = at(1);
    const double many = at(all);
    auto jobs = deflated_chunks(bytes);
    uint64_t zlib_bytes = 0, libdeflate_bytes = 0;
    const double zlib = inflate_ms(jobs, false, zlib_bytes);
    const double fast = inflate_ms(jobs, true, libdeflate_bytes);
    // Looks before indexing, since indexing would insert a missing file; 0 then means h5py gave no
    // time.
    const double theirs = h5py.count(name) ? h5py[name] : 0.0;
    // Ratios above 1 mean h5py was slower. The temporary strings behind the c_str() calls live
    // until the end of this full expression, so they must stay inside the call.
    std::printf(
        "{\"file\": %s, \"groups\": %zu, \"datasets\": %zu, \"attributes\": %zu, \"dataset_bytes\": %llu, "
        "\"threads\": %d, \"ms_1_thread\": %.3f, \"ms_all_threads\": %.3f, \"h5py_ms\": %.3f, "
        "\"h5py_ratio_1_thread\": %.2f, \"h5py_ratio_all_threads\": %.2f, \"deflated_chunks\": %zu, "
        "\"inflated_bytes\": %llu, \"zlib_inflate_ms\": %.3f, \"libdeflate_inflate_ms\": %.3f%s}\n",
        json_text(name).c_str(), c.groups, c.datasets, c.attributes, static_cast<unsigned long long>(c.dataset_bytes),
        all, one, many, theirs, one > 0 ? theirs / one : 0.0, many > 0 ? theirs / many : 0.0, jobs.size(),
        static_cast<unsigned long long>(zlib_bytes), zlib, fast,
        c.ok ? "" : (", \"error\": " + json_text(c.error)).c_str());
  }
  return 0;
}
