#include "mirvok_radar_io/router.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mirvok_radar_hdf5/write/netcdf4.h"

namespace mirvok_radar_io {
namespace {

std::vector<std::byte> bytes_of(std::string_view s) {
  std::vector<std::byte> out(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<std::byte>(s[i]);
  return out;
}

std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16)); }

std::string raw_deflate(std::string_view data) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, data.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

uint32_t crc(std::string_view data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// One ZIP local-file record; the fields not given follow from the content.
struct Record {
  std::string name = "scan.ar2v";
  std::string content = "hello radar";
  uint16_t method = 8;
  uint16_t flags = 0;
  std::optional<uint32_t> declared;  // uncompressed size
  std::optional<uint32_t> crc_value;
  std::string data;  // the compressed bytes, when not made from the content
  std::optional<uint32_t> compressed_size;

  [[nodiscard]] std::string bytes() const {
    const std::string d = !data.empty() ? data : method == 8 ? raw_deflate(content) : content;
    std::string r = "PK\x03\x04" + le16(20) + le16(flags) + le16(method) + le32(0);
    r += le32(crc_value.value_or(crc(content)));
    r += le32(compressed_size.value_or(static_cast<uint32_t>(d.size())));
    r += le32(declared.value_or(static_cast<uint32_t>(content.size())));
    r += le16(static_cast<uint16_t>(name.size())) + le16(0) + name + d;
    return r;
  }
};

std::string unwrap_error(const std::string& record) {
  const auto b = bytes_of(record);
  auto r = unwrap_zip_member(b);
  return r ? std::string("(ok)") : r.error();
}

std::string member(const std::string& record) {
  const auto b = bytes_of(record);
  auto r = unwrap_zip_member(b);
  if (!r) return "(error) " + r.error();
  if (!*r) return "(not zip)";
  return std::string(reinterpret_cast<const char*>((*r)->data()), (*r)->size());
}

TEST(ZipMember, DecodesStoredAndDeflatedMembers) {
  Record stored;
  stored.method = 0;
  EXPECT_EQ(member(stored.bytes()), "hello radar");
  Record deflated;
  EXPECT_EQ(member(deflated.bytes()), "hello radar");
  Record undeclared;
  undeclared.declared = 0;  // a declared size of 0 is not checked
  EXPECT_EQ(member(undeclared.bytes()), "hello radar");
  EXPECT_EQ(member("not a zip"), "(not zip)");
}

TEST(ZipMember, RefusesDamagedRecordsInOrder) {
  struct Case {
    const char* label;
    std::string record;
    std::string expected;
  };
  Record descriptor;
  descriptor.flags = 0x8;
  Record encrypted;
  encrypted.flags = 0x1;
  Record huge;
  huge.declared = 536870913;
  Record truncated;
  truncated.compressed_size = 4000;
  Record method12;
  method12.method = 12;
  Record wrong_size;
  wrong_size.declared = 5;
  Record corrupt;
  corrupt.data = std::string("\xFF\xFF\xFF\xFF", 4);
  Record cut;
  cut.data = raw_deflate(std::string(5000, 'x')).substr(0, 6);
  cut.content = std::string(5000, 'x');
  Record bad_crc;
  bad_crc.crc_value = 0x12345678;
  Record bad_crc_stored;
  bad_crc_stored.method = 0;
  bad_crc_stored.crc_value = 0;
  const Case cases[] = {
      {"29 bytes", std::string("PK\x03\x04") + std::string(25, '\0'), "not a ZIP local-file record"},
      {"data descriptor", descriptor.bytes(), "ZIP local-file record uses a trailing data descriptor"},
      {"encrypted", encrypted.bytes(), "encrypted ZIP local-file record is unsupported"},
      {"declares too much", huge.bytes(), "ZIP local-file member declares 536870913 expanded bytes (limit 536870912)"},
      {"truncated", truncated.bytes(),
       fmt::format("ZIP local-file data truncated: need {} bytes, have {}", 30 + 9 + 4000, truncated.bytes().size())},
      {"method 12", method12.bytes(), "unsupported ZIP compression method 12"},
      {"wrong size", wrong_size.bytes(), "ZIP deflate member decoded to 11 bytes, expected 5"},
      {"corrupt", corrupt.bytes(), "ZIP deflate member: invalid block type"},
      {"cut short", cut.bytes(), "ZIP deflate member: unexpected end of deflate stream"},
      {"crc", bad_crc.bytes(),
       fmt::format("ZIP member scan.ar2v fails its CRC-32 check: computed {:08x}, the record declares 12345678",
                   crc("hello radar"))},
      {"crc stored", bad_crc_stored.bytes(),
       fmt::format("ZIP member scan.ar2v fails its CRC-32 check: computed {:08x}, the record declares 00000000",
                   crc("hello radar"))},
  };
  for (const Case& c : cases) EXPECT_EQ(unwrap_error(c.record), c.expected) << c.label;
}

TEST(ZipMember, DeclarationAtTheLimitPasses) {
  Record at_limit;
  at_limit.method = 0;
  at_limit.content = "";
  at_limit.declared = 536870912;
  EXPECT_EQ(member(at_limit.bytes()), "");
}

TEST(Route, WrapperFailuresCarryTheWrapperText) {
  const auto b = bytes_of(std::string("PK\x03\x04") + std::string(25, '\0'));
  auto r = route(b, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::Wrapper);
  EXPECT_EQ(r.error().message(), "unsupported or corrupt compression wrapper: not a ZIP local-file record");
}

TEST(Route, FormatsWithoutAReaderInThisBuildSaySo) {
  const auto dorade = bytes_of(std::string("SSWB\0\0\0\x08", 8));
  auto r = route(dorade, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "DORADE files are not supported by this build yet");
}

// Classic netCDF goes to the CfRadial reader, whose header errors come back unchanged.
TEST(Route, ClassicNetcdfReachesTheCfRadialReader) {
  EXPECT_EQ(route(bytes_of(std::string("CDF\x01", 4)), false).error().message(),
            "truncated netCDF structure at offset 4: need 4 bytes, have 4");
  EXPECT_EQ(route(bytes_of(std::string("CDF\x05\0\0\0\0", 8)), false).error().message(),
            "invalid message at offset 3: CDF-5 (64-bit data) netCDF is unsupported; convert with `nccopy -k classic`");
  EXPECT_EQ(route(bytes_of(std::string("CDF\x02") + std::string(28, '\0')), false)
                .error()
                .message(),
            "invalid message at offset 0: netCDF file lacks time/range dimensions \u2014 not CfRadial 1.x");
}

std::vector<std::byte> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), {});
  return bytes_of(all);
}

// A ustar header block for a member of `size` bytes, then its data padded to a block.
std::string tar_member(const std::string& name, const std::string& data, std::string size = "") {
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  if (size.empty()) size = fmt::format("{:011o}", data.size());
  h.replace(124, size.size(), size);
  h[156] = '0';
  h.replace(257, 5, "ustar");
  std::string body = data;
  body.resize((data.size() + 511) / 512 * 512, '\0');
  return h + body;
}

TEST(Route, JmaTarGivesTheFirstDecodableStation) {
  // The generated archive holds ABCD (in two members), KSN and TKY.
  const auto tar = read_bytes(std::string(MIRVOK_SOURCE_DIR) + "/testdata/jma/stations.tar");
  ASSERT_FALSE(tar.empty());
  auto r = route(tar, true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->volume.instrument_name(), "ABCD");
  EXPECT_EQ(r->volume.sweeps.size(), 3u);
  EXPECT_FALSE(r->format_metadata.is_nexrad());

  const std::string name = "Z__C_RJTD_1_RDR_JMAGPV_x.bin";
  const auto junk = bytes_of(tar_member(name, "not GRIB") + std::string(1024, '\0'));
  auto none = route(junk, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoError::Kind::Jma);
  EXPECT_EQ(none.error().message(), "tar archive holds no decodable JMA GRIB2 members");
  const auto huge = bytes_of(tar_member(name, "", "200000001") + std::string(1024, '\0'));
  auto limit = route(huge, false);
  ASSERT_FALSE(limit);
  EXPECT_TRUE(limit.error().limit);
  EXPECT_EQ(limit.error().text, "tar member 'Z__C_RJTD_1_RDR_JMAGPV_x.bin' declares 33554433 bytes (limit 33554432)");
}

// A netCDF-4 file that follows neither CfRadial layout is refused by the CfRadial row.
TEST(Route, Netcdf4WithoutACfRadialLayout) {
  namespace wn = mirvok_radar_hdf5::write::netcdf4;
  wn::NcWriter nc;
  nc.groups[0].dims = {{"time", 2}, {"range", 2}};
  nc.groups[0].variables.push_back(wn::NcVariable{"time", {"time"}, {}, std::nullopt, std::vector<double>{0, 1}});
  auto bytes = std::move(nc).finish();
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto r = route(std::as_bytes(std::span(*bytes)), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::CfRadial);
  EXPECT_EQ(r.error().message(),
            "invalid message at offset 0: netCDF-4 file is neither CfRadial 1 (root time/range dimensions) nor CfRadial 2 "
            "(sweep groups)");
}

TEST(IoErrorText, JmaLimitAndPlain) {
  EXPECT_EQ((IoError{IoError::Kind::Jma, "tar too big", true}).message(), "decode limit exceeded: tar too big");
  EXPECT_EQ((IoError{IoError::Kind::Jma, "no members", false}).message(), "no members");
}

}  // namespace
}  // namespace mirvok_radar_io
