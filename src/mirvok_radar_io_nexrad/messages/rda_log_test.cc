/*
 * Checks RdaLogData::decode_limited against log bodies built in memory with stored, gzip, bzip2
 * and ZIP contents. Data from pattern is packed by zlib or libbz2, wrapped by zip_record for the
 * ZIP cases, put behind a header by log_body and handed to the decoder with a size limit. error_of
 * turns a result into one string, so passing and failing cases can share a comparison and the
 * error text is tested too. Limits are probed on both sides: a limit equal to the data size must
 * pass, and one byte less must fail.
 */
#include <gtest/gtest.h>
#include <zlib.h>
#include <fmt/format.h>

#include <cstring>
#include <string>

#include "mirvok_radar_io_nexrad/messages/raw_message.h"
#include "mirvok_radar_io_nexrad/messages/test_bytes.h"

namespace mirvok_radar_io_nexrad::messages {
namespace {

using testing::Body;

std::vector<std::byte> pattern(size_t n) {
  std::vector<std::byte> v(n);
  // The i / 251 term keeps the 256-byte cycle of i * 7 from repeating exactly: byte 0 is 0, but
  // byte 256 is 1792 + 1, which wraps to 1.
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(uint8_t(i * 7 + i / 251));
  return v;
}

// zlib as the oracle: window_bits 16+15 gives gzip, -15 raw deflate.
std::vector<std::byte> deflate_bytes(const std::vector<std::byte>& in, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflate is called once with Z_FINISH, so the buffer must hold the whole stream or the
  // Z_STREAM_END expectation fails. deflateBound takes its bound from the initialised stream and
  // so has to follow deflateInit2.
  std::vector<std::byte> out(deflateBound(&z, in.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cutting the worst-case buffer to the real length matters to callers: they find the gzip
  // trailer from the end and append the ZIP descriptor right behind the packed bytes.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

uint32_t crc_of(const std::vector<std::byte>& d) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(d.data()), uInt(d.size())));
}

// A ZIP local file record (little-endian fields) around `data`.
std::vector<std::byte> zip_record(uint16_t flags, uint16_t method, uint32_t crc, uint32_t size,
                                  const std::vector<std::byte>& data, uint32_t stated) {
  // Thirty fixed bytes and a 3-byte name put the data at byte 33. `size` is the length of the
  // member as stored and `stated` its uncompressed length; neither is checked against `data`, so
  // callers can build records that contradict themselves.
  std::vector<std::byte> r(30);
  auto le16 = [&](size_t at, uint16_t v) { r[at] = std::byte(v & 255); r[at + 1] = std::byte(v >> 8); };
  auto le32 = [&](size_t at, uint32_t v) { le16(at, uint16_t(v)); le16(at + 2, uint16_t(v >> 16)); };
  le32(0, 0x04034b50);
  le16(6, flags);
  le16(8, method);
  le32(14, crc);
  le32(18, size);
  le32(22, stated);
  le16(26, 3);
  le16(28, 0);
  for (char c : std::string("log")) r.push_back(std::byte(c));
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

Body log_body(uint32_t compression, const std::vector<std::byte>& stored, uint32_t decompressed = 0) {
  // The leading blanks in the name are part of the test, as HeaderAndStoredLogs expects an
  // identifier without them. `decompressed` is written as given, not derived from `stored`.
  Body b(68);
  b.u32(0, 1).text(4, "  messages.log\0\0").u32(30, 2).u32(34, compression)
      .u32(38, uint32_t(stored.size())).u32(42, decompressed);
  b.append(stored);
  return b;
}

std::string error_of(const Body& b, uint64_t limit) {
  auto r = RdaLogData::decode_limited(b.bytes(), limit);
  return r ? std::string("ok") : r.error().message();
}

TEST(RdaLogData, HeaderAndStoredLogs) {
  auto r = RdaLogData::decode_limited(log_body(0, {}).bytes(), 10);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->first.data.empty());
  EXPECT_EQ(r->first.identifier, "messages.log");
  EXPECT_EQ(r->first.data_version, 2u);
  const auto data = pattern(100);
  EXPECT_EQ(error_of(log_body(0, data), 100), "ok");
  EXPECT_EQ(error_of(log_body(0, data), 99),
            "unsupported or corrupt compression wrapper: uncompressed RDA log data of 100 bytes "
            "exceeds the 99-byte limit");
  // A stated size of 5 does not fit 100 bytes of data, yet decoding must succeed: the field comes
  // back as stated, and the second result counts the real bytes.
  auto stated = RdaLogData::decode_limited(log_body(0, data, 5).bytes(), 1000);
  EXPECT_EQ(stated->first.decompressed_size, 5u);
  EXPECT_EQ(stated->second, 100u);
}

TEST(RdaLogData, GzipUnderTheLimit) {
  const auto data = pattern(200000);
  const Body b = log_body(1, deflate_bytes(data, 16 + 15));
  auto r = RdaLogData::decode_limited(b.bytes(), data.size());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->first.data, data);
  EXPECT_EQ(error_of(b, data.size() - 1),
            "unsupported or corrupt compression wrapper: gzip: RDA log data expands beyond the "
            "199999-byte limit");
  auto gz = deflate_bytes(data, 16 + 15);
  // A gzip stream ends with a 4-byte CRC and a 4-byte length, so size - 6 is the third CRC byte.
  // The packed data stays intact and the limit of 1 << 20 is well above 200000, so the check value
  // alone causes the failure.
  gz[gz.size() - 6] ^= std::byte{1};  // the CRC in the trailer
  EXPECT_EQ(error_of(log_body(1, gz), 1 << 20),
            "unsupported or corrupt compression wrapper: gzip: RDA log data: incorrect data check");
}

TEST(RdaLogData, ZipFirstMember) {
  const auto data = pattern(5000);
  const auto packed = deflate_bytes(data, -15);
  const uint32_t crc = crc_of(data);
  const std::string wrapper = "unsupported or corrupt compression wrapper: ";
  struct Case {
    const char* name;
    std::vector<std::byte> record;
    std::string result;
  };
  // With flag 8 the header carries zeros, and the CRC and sizes follow the data instead:
  // signature, CRC, packed size and plain size, 16 little-endian bytes in all.
  std::vector<std::byte> descriptor = packed;
  for (uint32_t v : {0x08074b50u, crc, uint32_t(packed.size()), uint32_t(data.size())}) {
    for (int i = 0; i < 4; ++i) descriptor.push_back(std::byte((v >> (8 * i)) & 255));
  }
  std::vector<std::byte> bad_descriptor = descriptor;
  // Skipping the 4-byte signature lands on the lowest CRC byte, so the decoder reads crc ^ 0x10,
  // the value the expected message names.
  bad_descriptor[packed.size() + 4] ^= std::byte{0x10};
  const Case cases[] = {
      {"deflate", zip_record(0, 8, crc, uint32_t(packed.size()), packed, 5000), "ok"},
      {"stored", zip_record(0, 0, crc, 5000, data, 5000), "ok"},
      {"with data descriptor", zip_record(8, 8, 0, 0, descriptor, 0), "ok"},
      {"crc mismatch", zip_record(0, 8, crc ^ 1, uint32_t(packed.size()), packed, 5000),
       wrapper + fmt::format("zip: member CRC-32 {:08x} does not match its data, whose CRC-32 is {:08x}", crc ^ 1, crc)},
      {"size mismatch", zip_record(0, 0, crc, 5000, data, 5001),
       wrapper + "zip: member states 5001 uncompressed bytes, its data holds 5000"},
      {"descriptor crc mismatch", zip_record(8, 8, 0, 0, bad_descriptor, 0),
       wrapper + fmt::format("zip: member CRC-32 {:08x} does not match its data, whose CRC-32 is {:08x}", crc ^ 0x10, crc)},
      {"no descriptor", zip_record(8, 8, 0, 0, packed, 0),
       wrapper + "zip: member data descriptor is missing or truncated"},
      {"not zip", std::vector<std::byte>(29), wrapper + "zip: RDA log data is not a ZIP local file record"},
      {"encrypted", zip_record(1, 8, crc, 10, packed, 5000), wrapper + "zip: encrypted member"},
      {"truncated member", zip_record(0, 8, crc, uint32_t(packed.size() + 1), packed, 5000),
       wrapper + fmt::format("zip: member of {} bytes is truncated", packed.size() + 1)},
      {"stored over limit", zip_record(0, 0, crc, 5000, data, 5000), "limit"},
      {"stored descriptor", zip_record(8, 0, 0, 0, data, 0),
       wrapper + "zip: stored member with a trailing data descriptor has no size"},
      {"method 12", zip_record(0, 12, crc, 10, packed, 5000), wrapper + "zip: unsupported compression method 12"},
  };
  for (const Case& c : cases) {
    // "limit" is a marker, not a message: that case runs at 4999, one below its 5000 bytes, and
    // the others at exactly the data size.
    const uint64_t limit = c.result == "limit" ? 4999 : 5000;
    const std::string expect =
        c.result == "limit" ? wrapper + "zip: stored member exceeds 4999 bytes" : c.result;
    EXPECT_EQ(error_of(log_body(3, c.record), limit), expect) << c.name;
  }
  auto past = zip_record(0, 8, crc, 0, {}, 0);
  // A name length of 40 instead of 3 moves the data start to 30 + 40 = 70, beyond the 30 + 3 bytes
  // present.
  past[26] = std::byte{40};
  EXPECT_EQ(error_of(log_body(3, past), 5000),
            wrapper + "zip: member data starts at 70, past the 33-byte record");
  EXPECT_EQ(error_of(log_body(3, zip_record(0, 8, crc, uint32_t(packed.size()), packed, 5000)), 4999),
            wrapper + "zip deflate: RDA log data expands beyond the 4999-byte limit");
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad::messages

#include <bzlib.h>

namespace mirvok_radar_io_nexrad::messages {
namespace {

// libbz2 as the oracle encoder of a bzip2 log.
TEST(RdaLogData, Bzip2UnderTheLimit) {
  const auto data = pattern(70000);
  std::vector<char> packed(data.size() + data.size() / 100 + 1000);
  // `len` goes in as the capacity, 70000 + 700 + 1000 = 71700, and comes out as the packed length.
  unsigned int len = static_cast<unsigned int>(packed.size());
  ASSERT_EQ(BZ2_bzBuffToBuffCompress(packed.data(), &len, reinterpret_cast<char*>(const_cast<std::byte*>(data.data())),
                                     static_cast<unsigned int>(data.size()), 9, 0, 0),
            BZ_OK);
  std::vector<std::byte> stream(len);
  std::memcpy(stream.data(), packed.data(), len);
  auto r = RdaLogData::decode_limited(log_body(2, stream).bytes(), data.size());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->first.data, data);
  EXPECT_EQ(error_of(log_body(2, stream), data.size() - 1),
            "unsupported or corrupt compression wrapper: RDA log data expands beyond the 69999-byte limit");
  // The first four bytes are the bzip2 stream header, so byte 4 opens the first block's marker;
  // flipping it breaks the stream just after a valid header.
  stream[4] ^= std::byte{0xFF};
  // rfind from position 0 tests for a prefix, which leaves the wording after "bzip2" open.
  EXPECT_EQ(error_of(log_body(2, stream), 1 << 20).rfind("unsupported or corrupt compression wrapper: RDA log data: bzip2", 0), 0u);
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad::messages
