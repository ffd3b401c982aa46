// Chunks decoded on the pool give the serial reader's bytes and errors: the first failure in list
// order wins, and every limit is charged before any chunk is decoded.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mirvok_radar_hdf5/chunks.h"
#include "mirvok_radar_hdf5/filters.h"

namespace {

using namespace mirvok_radar_hdf5;
using Buf = std::vector<std::byte>;

// Chunk size in bytes. The elements are single bytes, so it is also the chunk's length in
// elements, and 16 chunks make 131072 bytes.
constexpr uint64_t CHUNK = 8192;
constexpr uint64_t COUNT = 16;

std::string message_of(const error::Status& r) { return r ? std::string("ok") : r.error().message(); }

// COUNT deflated chunks of noise, stored one after the other: large enough in stored bytes to be
// decoded on the pool.
struct Stored {
  // What a successful assembly must produce; file holds the deflated streams that records point
  // into.
  Buf plain;
  Buf file;
  std::vector<chunks::ChunkRecord> records;
};

// The fixed seed makes every call return the same data, so the size checked on one copy holds for
// all rows. Values below 64 carry six random bits per byte, so deflate gets 8192 bytes down to
// roughly 6144 at best.
Stored make_stored() {
  Stored s;
  std::mt19937 rng(5);
  s.plain.resize(CHUNK * COUNT);
  for (auto& b : s.plain) b = static_cast<std::byte>(rng() % 64);
  for (uint64_t k = 0; k < COUNT; ++k) {
    // On entry n is the room in z, on return the length of the stream; only those n bytes are
    // appended.
    uLongf n = compressBound(CHUNK);
    Buf z(n);
    compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(s.plain.data() + k * CHUNK), CHUNK, 6);
    // Must come before the insert, because the file's size at this moment is the address of the
    // new chunk.
    s.records.push_back({{k}, s.file.size(), n, 0});
    s.file.insert(s.file.end(), z.begin(), z.begin() + static_cast<ptrdiff_t>(n));
  }
  return s;
}

struct Damage {
  enum Kind { Cut, Flip, PastEnd } kind;
  uint64_t chunk;
};

// What decoding chunk k alone says: the serial reader's verdict on it.
std::string alone(const Stored& s, uint64_t k) {
  const auto& r = s.records[k];
  if (r.address + r.size > s.file.size())
    return fmt::format("truncated HDF5 structure at offset {}: need {} bytes, have {}", r.address, r.size,
                       s.file.size() - r.address);
  auto out = filters::inflate(std::span(s.file).subspan(r.address, r.size), CHUNK + 64);
  if (!out) return out.error().message();
  // Damage may leave a stream that inflates without error but too short; the separate word keeps
  // that from counting as "ok".
  return out->size() < CHUNK ? "decoded" : "ok";
}

TEST(Hdf5ParallelChunks, FirstFailureInListOrderAtAnyThreadCount) {
  ASSERT_GE(make_stored().file.size(), chunks::PARALLEL_STORED_BYTES) << "the rows must take the pool path";
  struct Row {
    const char* name;
    std::vector<Damage> damage;
    // Bytes the read may decode. CHUNK * 12 is 98304, so the thirteenth chunk, index 12, goes over
    // it: damage at 14 lies behind that point and the limit is reported, damage at 5 lies before
    // it and its own error wins.
    uint64_t budget;
    std::optional<uint64_t> first;  // the chunk whose own error is expected
    const char* text;               // else this exact text
  };
  const std::vector<Row> rows = {
      {"intact", {}, CHUNK * COUNT, std::nullopt, "ok"},
      {"cut stream before a flipped one", {{Damage::Cut, 3}, {Damage::Flip, 9}}, CHUNK * COUNT, 3, nullptr},
      {"flipped stream before a cut one", {{Damage::Flip, 4}, {Damage::Cut, 11}}, CHUNK * COUNT, 4, nullptr},
      {"late failure only", {{Damage::Flip, 15}}, CHUNK * COUNT, 15, nullptr},
      {"budget met before a damaged chunk", {{Damage::Flip, 14}}, CHUNK * 12,
       std::nullopt, "decode limit exceeded: HDF5 dataset decodes more than 98304 chunk bytes (limit)"},
      {"damaged chunk before the budget is met", {{Damage::Flip, 5}}, CHUNK * 12, 5, nullptr},
      {"chunk past the end before a damaged one", {{Damage::PastEnd, 6}, {Damage::Flip, 10}}, CHUNK * COUNT, 6, nullptr},
      {"damaged chunk before one past the end", {{Damage::Flip, 2}, {Damage::PastEnd, 7}}, CHUNK * COUNT, 2, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row, since the damage below changes both the records and the stored
    // bytes.
    Stored s = make_stored();
    for (const auto& d : row.damage) {
      auto& r = s.records[d.chunk];
      if (d.kind == Damage::Cut) r.size /= 2;
      if (d.kind == Damage::Flip) s.file[r.address + r.size / 2] ^= std::byte{0x55};
      // Ten bytes are left from here to the end of the file, fewer than the chunk's recorded size.
      if (d.kind == Damage::PastEnd) r.address = s.file.size() - 10;
    }
    // Worked out after the damage is done, because alone() must see the same bytes and records as
    // assemble.
    std::string expected = row.first ? alone(s, *row.first) : row.text;
    if (row.first) {
      ASSERT_NE(expected, "ok") << "the damage must make the chunk fail";
    }
    space::Space sp{s.file, 0, 8, 8, true};
    chunks::Geometry g{{CHUNK * COUNT}, {CHUNK * COUNT}, {CHUNK}, 1};
    std::vector<filters::Filter> deflate{{1, "deflate", false, {6}}};
    for (int threads : {1, 8}) {
      // A new buffer for each thread count, so the output of the first run cannot make the second
      // look right.
      Buf out(CHUNK * COUNT);
      tbb::task_arena arena(threads);
      error::Status got;
      arena.execute([&] { got = chunks::assemble(sp, s.records, g, deflate, false, out, row.budget); });
      EXPECT_EQ(message_of(got), expected) << threads << " threads";
      if (got) {
        EXPECT_TRUE(out == s.plain) << threads << " threads";
      }
    }
  }
}

TEST(Hdf5ParallelChunks, InflateIntoAChunkKeepsItsLimits) {
  std::vector<uint8_t> plain(1000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13 % 251);
  uLongf n = compressBound(plain.size());
  Buf z(n);
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, plain.data(), plain.size(), 9);
  z.resize(n);
  Buf bad_check = z;
  // The last byte belongs to the Adler-32 value closing a zlib stream, so all the data inflates
  // correctly and just the final check fails.
  bad_check.back() ^= std::byte{1};
  Buf cut(z.begin(), z.begin() + 40);
  Buf trailing = z;
  trailing.insert(trailing.end(), 5, std::byte{0xEE});
  struct Row {
    const char* name;
    // A reference, so the buffers above must outlive the rows.
    const Buf& stream;
    // The stream holds 1000 bytes. Room for 990 leaves 10 over, within the slack of 64, and the
    // full count is still returned; room for 900 leaves 100 over and is refused.
    size_t room;
    std::string expected;  // "ok N" with the count the stream holds, or the error text
  };
  const std::vector<Row> rows = {
      {"exact size", z, 1000, "ok 1000"},
      {"larger room", z, 4000, "ok 1000"},
      {"within the 64-byte slack", z, 990, "ok 1000"},
      {"beyond the slack", z, 900, "decode limit exceeded: HDF5 deflate chunk expands beyond its 900-byte chunk size (limit)"},
      {"bytes after the stream", trailing, 1000, "ok 1000"},
      {"cut short", cut, 1000, "invalid message at offset 0: HDF5 deflate chunk: truncated stream"},
      {"bad check value", bad_check, 1000, "invalid message at offset 0: HDF5 deflate chunk: incorrect data check"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Buf out(row.room);
    auto got = filters::inflate_into(row.stream, out);
    EXPECT_EQ(got ? fmt::format("ok {}", *got) : got.error().message(), row.expected);
    if (got) {
      // With less room than data, only the bytes that fit can be compared: 990 in the slack row.
      EXPECT_EQ(0, std::memcmp(out.data(), plain.data(), std::min<size_t>(row.room, 1000)));
    }
  }
}

}  // namespace
