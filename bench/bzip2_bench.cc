// Decode and encode speed of the bzip2 codec against libbz2, one JSON line per input file.
//
//   bzip2_bench [--rounds N] FILE...
//
// A .bz2 file is decoded as its stream(s); a Level II file with LDM records is split into its
// records, each a bzip2 stream; any other file is compressed with libbz2 at level 9 first.
// Encoding (level 9) and the pool run over the decoded payloads: the records of a Level II
// file, otherwise the data cut into 900,000-byte chunks. Each figure is the median of the rounds.
#include <bzlib.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mirvok_radar_bzip2/decoder.h"
#include "mirvok_radar_bzip2/enc/encoder.h"
#include "mirvok_radar_bzip2/enc/par.h"

namespace {

using Buf = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Returns false only when the file cannot be opened, and then leaves `out` untouched; an empty
// file gives true and an empty buffer.
bool read_file(const std::string& path, Buf& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Reads four bytes, most significant first, with no bounds check, so the caller must make sure
// that p + 3 is inside the buffer. Each byte is widened before its shift because a plain byte
// would be promoted to signed int, where a shift by 24 can reach the sign bit.
std::uint32_t be32(const Buf& b, std::size_t p) {
  return (std::uint32_t{b[p]} << 24) | (std::uint32_t{b[p + 1]} << 16) | (std::uint32_t{b[p + 2]} << 8) | b[p + 3];
}

// LDM records after the 24-byte volume header: a 4-byte signed size, then a bzip2 stream.
std::vector<Buf> ldm_records(const Buf& file) {
  std::vector<Buf> out;
  // 32 bytes is the 24-byte header, one size word and four bytes of a stream. Testing the length
  // first also keeps both memcmp calls inside the buffer.
  if (file.size() < 32 || !(std::memcmp(file.data(), "AR2V", 4) == 0 || std::memcmp(file.data(), "ARCHIVE2", 8) == 0)) {
    return out;
  }
  std::size_t pos = 24;
  while (pos + 8 <= file.size()) {
    // Going through int32_t recovers the sign and int64_t leaves room to negate it: 0xFFFFF000
    // becomes -4096, then a length of 4096. Even the lowest 32-bit value can be negated without
    // overflow.
    std::int64_t size = static_cast<std::int32_t>(be32(file, pos));
    if (size < 0) size = -size;
    pos += 4;
    // The bounds test has to come before the memcmp. The first record that doesn't fit or doesn't
    // start a bzip2 stream ends the walk, and the records found so far are still returned.
    if (size < 4 || pos + static_cast<std::size_t>(size) > file.size() || std::memcmp(&file[pos], "BZh", 3) != 0) break;
    out.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(pos),
                     file.begin() + static_cast<std::ptrdiff_t>(pos + static_cast<std::size_t>(size)));
    pos += static_cast<std::size_t>(size);
  }
  return out;
}

Buf libbz2_compress(const Buf& in, int level) {
  // Room for input that doesn't compress: 900,000 bytes get 900,000 + 9,000 + 1,024 = 910,024. The
  // call overwrites `cap` with the length written, which the resize below then uses.
  unsigned int cap = static_cast<unsigned int>(in.size() + in.size() / 100 + 1024);
  Buf out(cap);
  char dummy = 0;
  // libbz2 refuses a null source pointer, which an empty vector may give, so empty input points at
  // a dummy byte with length 0.
  char* src = in.empty() ? &dummy : reinterpret_cast<char*>(const_cast<std::uint8_t*>(in.data()));
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &cap, src,
                               static_cast<unsigned int>(in.size()), level, 0, 0) != BZ_OK) {
    std::fprintf(stderr, "libbz2 compression failed\n");
    std::exit(1);
  }
  out.resize(cap);
  return out;
}

// Decodes one stream with libbz2 into `out` (sized to the known decoded size).
bool libbz2_decode(const Buf& in, Buf& out) {
  // `cap` goes in as the room available and comes back as the bytes written. A stream that decodes
  // to more fails in libbz2, and one that decodes to less fails the comparison with out.size().
  unsigned int cap = static_cast<unsigned int>(out.size());
  return BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &cap,
                                    reinterpret_cast<char*>(const_cast<std::uint8_t*>(in.data())),
                                    static_cast<unsigned int>(in.size()), 0, 0) == BZ_OK &&
         cap == out.size();
}

// Times each call of `f` separately and takes the middle of the sorted times: index 2 of 5 rounds,
// or the upper of the two middle ones when the count is even. `rounds` must be at least 1.
template <class F>
double median_seconds(int rounds, F&& f) {
  std::vector<double> t;
  for (int r = 0; r < rounds; ++r) {
    const auto a = Clock::now();
    f();
    t.push_back(std::chrono::duration<double>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

std::string json_string(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      // Five rounds is the floor, so a smaller number, or text that atoi reads as 0, still runs
      // five.
      rounds = std::max(5, std::atoi(argv[++i]));
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: bzip2_bench [--rounds N] FILE...\n");
    return 2;
  }
  const int threads = tbb::this_task_arena::max_concurrency();
  for (const auto& path : files) {
    Buf file;
    if (!read_file(path, file)) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    std::vector<Buf> streams = ldm_records(file);
    // Taken before the branches below fill `streams`, because it later decides whether the
    // payloads are encoded as they are or joined and cut again.
    bool records = !streams.empty();
    if (!records) {
      if (file.size() >= 4 && std::memcmp(file.data(), "BZh", 3) == 0) {
        // Every concatenated stream of the file.
        mirvok_radar_bzip2::Decoder probe;
        std::size_t pos = 0;
        while (pos + 4 <= file.size() && std::memcmp(&file[pos], "BZh", 3) == 0) {
          Buf scratch;
          // The decoder gets the whole rest of the file, and the bit count it returns shows where
          // this stream ends.
          auto bits = probe.decode_stream_into(std::span<const std::uint8_t>(file.data() + pos, file.size() - pos), scratch);
          if (!bits) break;
          // Rounds up to whole bytes, since the next concatenated stream starts on a byte
          // boundary: 8,001 bits make 1,001 bytes.
          const std::size_t len = static_cast<std::size_t>((*bits + 7) / 8);
          streams.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(pos),
                               file.begin() + static_cast<std::ptrdiff_t>(pos + len));
          pos += len;
        }
      } else {
        streams.push_back(libbz2_compress(file, 9));
      }
    }
    // Decoded payloads (checked against libbz2 once).
    mirvok_radar_bzip2::Decoder decoder;
    std::vector<Buf> payloads;
    std::size_t out_bytes = 0;
    for (const auto& s : streams) {
      Buf out;
      auto r = decoder.decode_stream_into(std::span<const std::uint8_t>(s), out);
      if (!r) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), std::string(message(r.error())).c_str());
        return 1;
      }
      // Sized from our own output, so libbz2_decode checks the length as well as the bytes
      // compared after it.
      Buf ref(out.size());
      if (!libbz2_decode(s, ref) || ref != out) {
        std::fprintf(stderr, "%s: decoded bytes differ from libbz2\n", path.c_str());
        return 1;
      }
      out_bytes += out.size();
      payloads.push_back(std::move(out));
    }
    // Decoded megabytes (10^6 bytes). The encode rates divide the same figure, as the blocks below
    // hold these same bytes.
    const double mb = static_cast<double>(out_bytes) / 1e6;

    Buf out;
    const double t_dec = median_seconds(rounds, [&] {
      for (const auto& s : streams) {
        // clear() keeps the capacity, so later rounds reuse the memory; the libbz2 side likewise
        // writes into buffers allocated before its timing.
        out.clear();
        (void)decoder.decode_stream_into(std::span<const std::uint8_t>(s), out);
      }
    });
    std::vector<Buf> ref_out;
    for (const auto& p : payloads) ref_out.emplace_back(p.size());
    const double t_lib_dec = median_seconds(rounds, [&] {
      for (std::size_t i = 0; i < streams.size(); ++i) (void)libbz2_decode(streams[i], ref_out[i]);
    });

    // Encoding inputs: the records, or the data in 900,000-byte chunks.
    std::vector<Buf> blocks;
    if (records) {
      blocks = payloads;
    } else {
      Buf all;
      // Joining first makes the chunks independent of stream borders: 2,000,000 bytes give chunks
      // of 900,000, 900,000 and 200,000.
      for (const auto& p : payloads) all.insert(all.end(), p.begin(), p.end());
      for (std::size_t p = 0; p < all.size(); p += 900000) {
        blocks.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(p),
                            all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), p + 900000)));
      }
    }
    mirvok_radar_bzip2::enc::Encoder encoder(9);
    std::size_t ours_size = 0, lib_size = 0;
    // An untimed pass that proves each encoded block decodes back to its input and adds up both
    // encoders' sizes for size_ratio, where below 1 means ours is smaller.
    for (const auto& b : blocks) {
      const Buf s = encoder.encode(std::span<const std::uint8_t>(b));
      Buf back;
      if (!decoder.decode_stream_into(std::span<const std::uint8_t>(s), back) || back != b) {
        std::fprintf(stderr, "%s: encoded stream does not decode back\n", path.c_str());
        return 1;
      }
      ours_size += s.size();
      lib_size += libbz2_compress(b, 9).size();
    }
    const double t_enc = median_seconds(rounds, [&] {
      for (const auto& b : blocks) (void)encoder.encode(std::span<const std::uint8_t>(b));
    });
    const double t_lib_enc = median_seconds(rounds, [&] {
      for (const auto& b : blocks) (void)libbz2_compress(b, 9);
    });

    mirvok_radar_bzip2::enc::par::EncoderPool pool(9);
    double t_pool1 = 0, t_pooln = 0;
    {
      tbb::task_arena one(1);
      // An untimed first call, so that one-time setup in the pool stays out of the median; the
      // wider arena below gets the same.
      one.execute([&] { (void)pool.encode_many(blocks); });
      t_pool1 = median_seconds(rounds, [&] { one.execute([&] { (void)pool.encode_many(blocks); }); });
    }
    {
      tbb::task_arena all(threads);
      all.execute([&] { (void)pool.encode_many(blocks); });
      t_pooln = median_seconds(rounds, [&] { all.execute([&] { (void)pool.encode_many(blocks); }); });
    }

    std::printf(
        "{\"file\": %s, \"streams\": %zu, \"out_bytes\": %zu, \"decode_mbps\": %.1f, "
        "\"libbz2_decode_mbps\": %.1f, \"decode_ratio\": %.3f, \"encode_mbps\": %.2f, "
        "\"libbz2_encode_mbps\": %.2f, \"encode_ratio\": %.3f, \"size_ratio\": %.4f, "
        "\"pool_threads\": %d, \"pool_speedup\": %.2f}\n",
        json_string(path).c_str(), streams.size(), out_bytes, mb / t_dec, mb / t_lib_dec,
        t_lib_dec / t_dec, mb / t_enc, mb / t_lib_enc, t_lib_enc / t_enc,
        static_cast<double>(ours_size) / static_cast<double>(lib_size), threads, t_pool1 / t_pooln);
    // Pushes each result out as its file finishes, even when stdout is a pipe, so a later file's
    // failure cannot hold it back.
    std::fflush(stdout);
  }
  return 0;
}
