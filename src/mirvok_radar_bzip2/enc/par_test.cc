/*
 * Checks the pool by decoding its streams with both Decoder and libbz2, and by counting idle
 * encoders after a batch. Where a test needs a set number of workers it calls the pool inside a
 * tbb::task_arena, since the pool takes its worker limit from the calling thread's arena. The idle
 * count then bounds how many leases were held at once.
 */
#include "mirvok_radar_bzip2/enc/par.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "mirvok_radar_bzip2/decoder.h"
#include "mirvok_radar_bzip2/oracle_test_util.h"

namespace mirvok_radar_bzip2::enc::par {
namespace {

using testing::Buf;

TEST(EncoderPool, StreamsInInputOrderAtEveryThreadCount) {
  std::vector<Buf> inputs;
  for (int i = 0; i < 24; ++i) {
    switch (i % 4) {
      case 0: inputs.push_back({}); break;
      case 1: inputs.push_back(testing::runs_bytes(1000 + 3000 * static_cast<std::size_t>(i), i)); break;
      case 2: inputs.push_back(testing::random_bytes(500 + 100 * static_cast<std::size_t>(i), i)); break;
      default: inputs.push_back(testing::text_bytes(10 + 200 * static_cast<std::size_t>(i))); break;
    }
  }
  inputs.push_back(testing::random_bytes(230000, 99));  // three blocks at level 1
  for (int threads : {1, 2, 3}) {
    SCOPED_TRACE(threads);
    EncoderPool pool(1);
    tbb::task_arena arena(threads);
    std::vector<Buf> out;
    arena.execute([&] { out = pool.encode_many(inputs); });
    ASSERT_EQ(out.size(), inputs.size());
    Decoder d;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      Buf back;
      ASSERT_TRUE(d.decode_stream_into(std::span<const std::uint8_t>(out[i]), back).has_value()) << i;
      EXPECT_TRUE(back == inputs[i]) << i;
      auto oracle = testing::libbz2_decompress(out[i]);
      ASSERT_TRUE(oracle.has_value());
      EXPECT_TRUE(*oracle == inputs[i]);
    }
    // At least one worker ran an item, and no more than `threads` could hold a lease at once. The
    // exact number depends on scheduling, so only the range is checked.
    EXPECT_GE(pool.idle_count(), 1u);
    EXPECT_LE(pool.idle_count(), static_cast<std::size_t>(threads));
  }
}

TEST(EncoderPool, EmptyBatchOneBufferAndReuse) {
  EncoderPool pool(9);
  EXPECT_TRUE(pool.encode_many(std::vector<Buf>{}).empty());
  // An empty batch returns before any lease, so no encoder was built.
  EXPECT_EQ(pool.idle_count(), 0u);
  const std::vector<Buf> one = {testing::text_bytes(5000)};
  auto first = pool.encode_many(one);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(pool.idle_count(), 1u);
  auto second = pool.encode_many(one);
  EXPECT_EQ(pool.idle_count(), 1u);  // the first batch's encoder was reused
  EXPECT_TRUE(first == second);
  const std::vector<Buf> empty_buffer = {{}};
  auto e = pool.encode_many(empty_buffer);
  // An empty stream is a 4-byte header, the 6-byte end marker and a 4-byte CRC.
  EXPECT_EQ(e[0].size(), 14u);
}

TEST(EncoderPool, LargestFirstOnOneWorkerAndEveryItemOnceOnMany) {
  const std::vector<std::size_t> sizes = {5, 90, 5, 300, 0, 90};
  EncoderPool pool(1);
  {
    tbb::task_arena one(1);
    // With one worker the items run one after another, so a plain push_back records the order: 300
    // at index 3, the 90s at 1 and 5, the 5s at 0 and 2, then the 0 at 4.
    std::vector<std::size_t> order;
    one.execute([&] { pool.for_each_largest_first(sizes, [&](std::size_t i, Encoder&) { order.push_back(i); }); });
    EXPECT_EQ(order, (std::vector<std::size_t>{3, 1, 5, 0, 2, 4}));
    EXPECT_EQ(pool.idle_count(), 1u);
  }
  tbb::task_arena four(4);
  std::vector<int> seen(sizes.size(), 0);
  // Each index is claimed once, so no two workers write the same counter.
  four.execute([&] { pool.for_each_largest_first(sizes, [&](std::size_t i, Encoder&) { ++seen[i]; }); });
  EXPECT_EQ(seen, std::vector<int>(sizes.size(), 1));
  EXPECT_LE(pool.idle_count(), 4u);
}

}  // namespace
}  // namespace mirvok_radar_bzip2::enc::par
