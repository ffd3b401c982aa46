// Times read_volume_from_bytes on each file named on the command line, at one pool thread and
// at all, beside the floor of decoding the same compressed data with libbz2 (or zlib) on the
// same threads. One JSON object per line per file.
//   level2_read [-n N] FILE...
//   level2_read --loop N [--threads T] FILE   (only the read, N times: for a profiler)
#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "mirvok_radar_base/inflate.h"
#include "mirvok_radar_io/registry.h"
#include "mirvok_radar_io/router.h"
#include "mirvok_radar_io_nexrad/ldm.h"
#include "mirvok_radar_io_nexrad/record_bytes.h"
#include "mirvok_radar_io_nexrad/read.h"

#include "timing.h"

namespace {

using mirvok_bench::time_ms;

using mirvok_radar_base::Bytes;

// libbz2 decode of one stream (and any that follow it) into a buffer sized by a guess.
size_t libbz2_decode(const std::byte* data, size_t n) {
  bz_stream s{};
  BZ2_bzDecompressInit(&s, 0, 0);
  std::vector<char> out(1 << 20);
  size_t total = 0;
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
  s.avail_in = static_cast<unsigned>(n);
  for (;;) {
    s.next_out = out.data();
    s.avail_out = static_cast<unsigned>(out.size());
    int rc = BZ2_bzDecompress(&s);
    total += out.size() - s.avail_out;
    if (rc == BZ_STREAM_END && s.avail_in >= 4 && std::memcmp(s.next_in, "BZh", 3) == 0) {
      BZ2_bzDecompressEnd(&s);
      char* next = s.next_in;
      unsigned left = s.avail_in;
      s = bz_stream{};
      BZ2_bzDecompressInit(&s, 0, 0);
      s.next_in = next;
      s.avail_in = left;
      continue;
    }
    if (rc != BZ_OK) break;
  }
  BZ2_bzDecompressEnd(&s);
  return total;
}

size_t zlib_decode(const std::byte* data, size_t n) {
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  std::vector<unsigned char> out(1 << 20);
  size_t total = 0;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data));
  z.avail_in = static_cast<uInt>(n);
  for (;;) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    total += out.size() - z.avail_out;
    if (rc == Z_STREAM_END && z.avail_in >= 2 && z.next_in[0] == 0x1f && z.next_in[1] == 0x8b) {
      inflateReset(&z);
      continue;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&z);
  return total;
}

// A gzip file's whole-buffer inflate by libdeflate into a buffer made beforehand (the codec
// alone), and the router's unwrapping of it (the same inflate with its buffer and checks).
std::pair<double, double> gzip_inflate_ms(Bytes bytes, int runs) {
  if (bytes.size() < 20 || bytes[0] != std::byte{0x1f} || bytes[1] != std::byte{0x8b}) return {0.0, 0.0};
  uint32_t size = 0;
  std::memcpy(&size, bytes.data() + bytes.size() - 4, 4);
  std::vector<std::byte> out(size);
  namespace inflate = mirvok_radar_base::inflate;
  const double codec = time_ms(runs, [&] { (void)inflate::inflate_whole(inflate::Format::Gzip, bytes, out); });
  const double unwrap = time_ms(runs, [&] { (void)mirvok_radar_io::unwrap(bytes); });
  return {codec, unwrap};
}

// The floor: the file's compressed data decoded by the reference codecs on `threads` threads
// (LDM records in parallel; a whole-file wrapper is one stream, so one thread).
double floor_ms(Bytes bytes, int runs, int threads) {
  auto records = mirvok_radar_io_nexrad::collect_bzip_block_slices(bytes);
  if (records && *records) {
    const auto& recs = **records;
    tbb::task_arena arena(threads);
    return time_ms(runs, [&] {
      arena.execute([&] {
        tbb::parallel_for(size_t{0}, recs.size(), [&](size_t k) { libbz2_decode(recs[k].data(), recs[k].size()); });
      });
    });
  }
  if (bytes.size() >= 2 && bytes[0] == std::byte{0x1f} && bytes[1] == std::byte{0x8b}) {
    return time_ms(runs, [&] { zlib_decode(bytes.data(), bytes.size()); });
  }
  if (bytes.size() >= 3 && std::memcmp(bytes.data(), "BZh", 3) == 0) {
    return time_ms(runs, [&] { libbz2_decode(bytes.data(), bytes.size()); });
  }
  return 0.0;
}

std::string json_text(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      o += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
      continue;
    }
    o += c;
  }
  return o + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int loop = 0;
  int loop_threads = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--loop") == 0 && i + 1 < argc) {
      loop = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      loop_threads = std::max(1, std::atoi(argv[++i]));
    } else {
      files.emplace_back(argv[i]);
    }
  }
  const int all = tbb::this_task_arena::max_concurrency();
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes bytes(reinterpret_cast<const std::byte*>(data.data()), data.size());
    if (loop > 0) {
      tbb::task_arena arena(loop_threads > 0 ? loop_threads : all);
      const double ms = time_ms(loop, [&] {
        arena.execute([&] { (void)mirvok_radar_io_nexrad::read_volume_from_bytes(bytes); });
      });
      std::printf("{\"file\": %s, \"loop\": %d, \"ms_median\": %.3f}\n", json_text(file).c_str(), loop, ms);
      continue;
    }
    auto vol = mirvok_radar_io_nexrad::read_volume_from_bytes(bytes);
    if (!vol) {
      std::printf("{\"file\": %s, \"error\": %s}\n", json_text(file).c_str(), json_text(vol.error().message()).c_str());
      continue;
    }
    size_t rays = 0, fields = 0, gates = 0;
    for (const auto& sw : vol->sweeps) {
      rays += sw.ray_count();
      fields += sw.fields.size();
      for (const auto& f : sw.fields) gates += sw.ray_count() * f.gates;
    }
    auto read_at = [&](int threads) {
      tbb::task_arena arena(threads);
      return time_ms(runs, [&] { arena.execute([&] { (void)mirvok_radar_io_nexrad::read_volume_from_bytes(bytes); }); });
    };
    const double one = read_at(1);
    const double many = read_at(all);
    // The read Python's `read` makes: through the router, with the metadata record.
    const double routed = time_ms(runs, [&] { (void)mirvok_radar_io::route(bytes, true); });
    const uint64_t inflations_before = mirvok_radar_io_nexrad::gzip_payload_inflations();
    (void)mirvok_radar_io::route(bytes, true);
    const uint64_t inflations = mirvok_radar_io_nexrad::gzip_payload_inflations() - inflations_before;
    const auto [libdeflate_ms, unwrap_ms] = gzip_inflate_ms(bytes, runs);
    const double floor_one = floor_ms(bytes, runs, 1);
    const double floor_all = floor_ms(bytes, runs, all);
    std::printf(
        "{\"file\": %s, \"sweeps\": %zu, \"rays\": %zu, \"fields\": %zu, \"gates\": %zu, \"ms_1_thread\": %.3f, "
        "\"ms_all_threads\": %.3f, \"ms_routed_with_metadata\": %.3f, \"gzip_inflations\": %llu, \"threads\": %d, "
        "\"ms_floor_1_thread\": %.3f, \"ms_floor_all_threads\": %.3f, \"ms_gzip_libdeflate\": %.3f, "
        "\"ms_gzip_unwrap\": %.3f}\n",
        json_text(file).c_str(), vol->sweeps.size(), rays, fields, gates, one, many, routed,
        static_cast<unsigned long long>(inflations), all, floor_one, floor_all, libdeflate_ms, unwrap_ms);
  }
  return 0;
}
