/*
 * Exercises the decode limits at their edges: exactly at the limit, one past it, empty input and
 * sizes that overflow. The detail functions are called with small caps so that the edges stay
 * cheap, and the real ZIP cap is tested with a mapping that is never read. Streams are played by
 * small readers that hand out a known pattern or fail on purpose.
 */
#include "mirvok_radar_core/bounded_read.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

namespace mirvok_radar_core {
namespace {

TEST(DecodeBudget, Charge) {
  DecodeBudget b;
  // Filling the budget to the last byte is allowed; the next single byte is refused, while a
  // charge of zero still passes on the full budget.
  ASSERT_TRUE(b.charge(1'073'741'824, 1, "rays"));
  EXPECT_EQ(b.used, b.limit);
  auto over = b.charge(1, 1, "CfRadial sweep rays");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "CfRadial sweep rays needs 1 more decoded bytes with 1073741824 of the 1073741824-byte limit already used");
  EXPECT_TRUE(b.charge(0, 8, "nothing"));
  DecodeBudget fresh;
  // 2^62 times 8 is 2^65, more than a 64-bit size can hold. The failed charge must leave used at
  // 0.
  auto overflow = fresh.charge(size_t{1} << 62, 8, "DBZH");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), "DBZH: decoded size overflows the address space");
  EXPECT_EQ(fresh.used, 0u);
  // With 10 used of 5, a plain subtraction would wrap to a huge number and let the next charge
  // through.
  DecodeBudget past{10, 5};
  EXPECT_EQ(past.remaining(), 0u);
  EXPECT_FALSE(past.charge(1, 1, "x"));
}

TEST(CheckSweepCount, Limit) {
  EXPECT_TRUE(check_sweep_count(0, "file"));
  EXPECT_TRUE(check_sweep_count(1024, "file"));
  EXPECT_EQ(check_sweep_count(1025, "ODIM_H5 file").error(), "ODIM_H5 file declares 1025 sweeps (limit 1024)");
}

TEST(CopyBytesLimited, Cap) {
  const std::vector<uint8_t> bytes = {1, 2, 3, 4};
  EXPECT_EQ(*detail::copy_bytes_limited(bytes, "ZIP stored member", 4), bytes);
  EXPECT_EQ(detail::copy_bytes_limited(bytes, "ZIP stored member", 3).error(), "ZIP stored member is 4 bytes (limit 3)");
  EXPECT_TRUE(copy_bytes_limited({})->empty());
  EXPECT_EQ(*copy_bytes_limited(bytes), bytes);
}

TEST(CopyBytesLimited, RefusesOneByteOverTheRealCapBeforeAllocating) {
  // Untouched anonymous pages cost nothing; the length alone must decide.
  const size_t length = ZIP_MEMBER_LIMIT + 1;
  // The pages have no read permission, so touching one byte would crash the test: the refusal has
  // to come from the length alone.
  void* p = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const auto r = copy_bytes_limited(std::span<const uint8_t>(static_cast<const uint8_t*>(p), length));
  munmap(p, length);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ZIP stored member is 536870913 bytes (limit 536870912)");
}

// A reader over `total` bytes of a counting pattern, handing out at most `chunk` per call.
ByteReader pattern_reader(size_t total, size_t chunk, size_t* calls = nullptr) {
  // The position is shared because the lambda captures by value and may be copied into other
  // function objects; the copies must advance one stream.
  auto pos = std::make_shared<size_t>(0);
  return [=](std::span<uint8_t> out) -> mirvok_radar_base::Result<size_t, std::string> {
    if (calls) ++*calls;
    // Becomes 0 once the position reaches the total, which is how a reader signals the end.
    const size_t n = std::min({out.size(), chunk, total - *pos});
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((*pos + i) & 0xFF);
    *pos += n;
    return n;
  };
}

TEST(ReadToEndLimited, ExactlyAtTheCapAndOneMore) {
  // Fourteen reads of 7000 and one of 2000 fill the cap exactly; the extra one-byte read then
  // finds the end, so this is a success.
  ByteReader exact = pattern_reader(100'000, 7'000);
  auto ok = detail::read_to_end_limited(exact, "ZIP deflate member", 100'000);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 100'000u);
  EXPECT_EQ((*ok)[99'999], static_cast<uint8_t>(99'999 & 0xFF));
  EXPECT_LE(ok->capacity(), 100'000u) << "never reserves beyond the cap";

  // The reads give 65536 and then 34464 bytes, which fills the cap, and the one-byte probe
  // receives byte 100001.
  ByteReader more = pattern_reader(100'001, 65'536);
  EXPECT_EQ(detail::read_to_end_limited(more, "ZIP deflate member", 100'000).error(),
            "ZIP deflate member expands beyond the 100000-byte limit");

  EXPECT_TRUE(read_to_end_limited(pattern_reader(0, 1))->empty());
  EXPECT_EQ(read_to_end_limited(pattern_reader(70'000, 65'536))->size(), 70'000u);
}

TEST(ReadToEndLimited, ReaderError) {
  int calls = 0;
  ByteReader broken = [&](std::span<uint8_t> out) -> mirvok_radar_base::Result<size_t, std::string> {
    // The first call delivers a byte and the second fails, so the error must win over the data
    // already collected.
    if (calls++ > 0) return mirvok_radar_base::fail(std::string("invalid block type"));
    out[0] = 1;
    return size_t{1};
  };
  EXPECT_EQ(read_to_end_limited(broken).error(), "ZIP deflate member: invalid block type");
}

}  // namespace
}  // namespace mirvok_radar_core
