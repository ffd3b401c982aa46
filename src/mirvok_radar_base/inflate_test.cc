// The whole-buffer inflater against streams zlib made: all three wrappings, a buffer too small,
// damaged and cut streams, and the bytes left after a stream.
#include "mirvok_radar_base/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

using mirvok_radar_base::inflate::Format;
using mirvok_radar_base::inflate::Outcome;
using Buf = std::vector<std::byte>;

// zlib's deflate with window bits 15 (zlib), -15 (raw) or 31 (gzip).
Buf deflated(const Buf& plain, int window_bits) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  Buf out(deflateBound(&z, plain.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Inflate, WholeBufferOutcomes) {
  Buf plain(5000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::byte>((i * i) % 97);
  for (auto [format, bits] : {std::pair{Format::Raw, -15}, std::pair{Format::Zlib, 15}, std::pair{Format::Gzip, 31}}) {
    SCOPED_TRACE(bits);
    Buf z = deflated(plain, bits);
    Buf more = z;
    more.insert(more.end(), {std::byte{1}, std::byte{2}, std::byte{3}});
    Buf cut(z.begin(), z.begin() + static_cast<ptrdiff_t>(z.size() / 2));
    Buf out(plain.size() + 10);
    auto r = mirvok_radar_base::inflate::inflate_whole(format, more, out);
    ASSERT_EQ(r.outcome, Outcome::Ok);
    EXPECT_EQ(r.consumed, z.size()) << "the bytes after the stream are not part of it";
    EXPECT_EQ(r.produced, plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
    Buf exact(plain.size());
    EXPECT_EQ(mirvok_radar_base::inflate::inflate_whole(format, z, exact).outcome, Outcome::Ok);
    Buf small(plain.size() - 1);
    EXPECT_EQ(mirvok_radar_base::inflate::inflate_whole(format, z, small).outcome, Outcome::NoRoom);
    EXPECT_EQ(mirvok_radar_base::inflate::inflate_whole(format, cut, out).outcome, Outcome::BadData);
    if (format != Format::Raw) {
      Buf bad = z;
      bad[bad.size() - (format == Format::Zlib ? 2 : 6)] ^= std::byte{0x10};  // inside the check value
      EXPECT_EQ(mirvok_radar_base::inflate::inflate_whole(format, bad, out).outcome, Outcome::BadData);
    }
  }
  EXPECT_FALSE(mirvok_radar_base::inflate::gzip_header_has_crc(deflated(plain, 31)));
  EXPECT_TRUE(mirvok_radar_base::inflate::gzip_header_has_crc(
      Buf{std::byte{0x1f}, std::byte{0x8b}, std::byte{8}, std::byte{2}}));
}

}  // namespace

// The unchecked gzip inflate gives the bytes and trailer CRC of the checked one (with a file name
// and comment in the header too); the CRC of pieces combined equals zlib's CRC of the whole.
TEST(Inflate, GzipUncheckedAndCrcPieces) {
  namespace inflate = mirvok_radar_base::inflate;
  Buf plain(300'000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::byte>((i * 7 + i / 1000) % 251);
  const uLong whole_crc = ::crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size()));
  Buf z = deflated(plain, 31);
  Buf named = z;
  named[3] = std::byte{0x18};  // a file name and a comment follow the 10-byte header
  const std::byte extra[] = {std::byte{'a'}, std::byte{0}, std::byte{'c'}, std::byte{0}};
  named.insert(named.begin() + 10, std::begin(extra), std::end(extra));
  for (const Buf* in : {&z, &named}) {
    Buf out(plain.size());
    const auto m = inflate::inflate_gzip_unchecked(*in, out);
    ASSERT_EQ(m.inflated.outcome, Outcome::Ok);
    EXPECT_EQ(m.inflated.consumed, in->size());
    EXPECT_EQ(m.inflated.produced, plain.size());
    EXPECT_EQ(out, plain);
    EXPECT_EQ(m.crc, whole_crc);
  }
  Buf out(plain.size());
  Buf cut(z.begin(), z.end() - 3);
  EXPECT_NE(inflate::inflate_gzip_unchecked(cut, out).inflated.outcome, Outcome::Ok);
  Buf wrong_size = z;
  wrong_size[wrong_size.size() - 1] ^= std::byte{1};
  EXPECT_EQ(inflate::inflate_gzip_unchecked(wrong_size, out).inflated.outcome, Outcome::BadData);
  for (size_t cut_at : {size_t{0}, size_t{1}, size_t{4096}, size_t{299'999}, plain.size()}) {
    const mirvok_radar_base::Bytes a(plain.data(), cut_at), b(plain.data() + cut_at, plain.size() - cut_at);
    EXPECT_EQ(inflate::crc32_combine(inflate::crc32(0, a), inflate::crc32(0, b), b.size()), whole_crc) << cut_at;
    EXPECT_EQ(inflate::crc32(inflate::crc32(0, a), b), whole_crc);
  }
}
