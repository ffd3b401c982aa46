/*
 * Checks format recognition with small hand-built byte strings and, where the shared folder
 * exists, with real files. Helpers assemble just enough of a header to trigger or narrowly miss a
 * rule, and the table test runs each string through both sniffing functions, so the two cannot
 * drift apart. Further tests pin the row order, the probe's open-once and hand-over behaviour, and
 * two byte-level helpers.
 */
#include "mirvok_radar_io/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirvok_radar_io {
namespace {

// Copies by size, so embedded NULs survive; the result owns its bytes and must outlive any probe
// made from it.
std::vector<std::byte> bytes_of(std::string_view s) {
  std::vector<std::byte> out(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<std::byte>(s[i]);
  return out;
}

// High byte first whatever the host order: 0x0E10 gives 0x0E, 0x10.
std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string be32(uint32_t v) { return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v)); }

// An 18-byte message header with `code`, then a Product Description Block whose product code
// (offset 30) is `product`.
std::string product(int16_t code, uint16_t product_code) {
  std::string p = be16(static_cast<uint16_t>(code)) + std::string(16, '\0');
  // Two 0xFF bytes at offsets 18 and 19 and ten zeros up to 29 put the product code at 30; eight
  // more zeros bring the total to 40 bytes.
  p += "\xFF\xFF" + std::string(10, '\0') + be16(product_code) + std::string(8, '\0');
  return p;
}

// `offset` must not exceed `total`, or replace() throws; the rest stays zero, so the file has a
// signature but cannot be opened.
std::string hdf5_at(size_t offset, size_t total) {
  std::string s(total, '\0');
  s.replace(offset, 8, "\x89HDF\r\n\x1A\n");
  return s;
}

std::string tar_with_first_member(std::string_view name) {
  std::string s(1024, '\0');
  s.replace(0, name.size(), name);
  // The tar magic sits at offset 257 of the header block; the explicit length 6 keeps its closing
  // NUL.
  s.replace(257, 6, std::string("ustar\0", 6));
  return s;
}

// `bytes` is a std::string rather than a C string because many cases contain NULs; `label` serves
// both failure messages and the generated test name.
struct SniffCase {
  const char* label;
  std::string bytes;
  const char* expected;
};

class SniffTable : public ::testing::TestWithParam<SniffCase> {};

// What sniff_outside_hdf5 must give for bytes sniff_supported_volume_format names `format`.
std::optional<SupportedVolumeFormat> outside_hdf5(SupportedVolumeFormat format) {
  // These are the same three formats that sniff_outside_hdf5 declines to tell apart; the two lists
  // have to change together.
  const bool hdf5 = format == SupportedVolumeFormat::OdimH5 || format == SupportedVolumeFormat::CfRadial2 ||
                    format == SupportedVolumeFormat::CfRadialNetcdf4;
  return hdf5 ? std::nullopt : std::optional(format);
}

TEST_P(SniffTable, NamesTheFormat) {
  const auto b = bytes_of(GetParam().bytes);
  const SupportedVolumeFormat format = sniff_supported_volume_format(b);
  EXPECT_EQ(format_text(format), GetParam().expected) << GetParam().label;
  // Every case also checks the function that opens no file against the full sniffer's answer.
  EXPECT_EQ(sniff_outside_hdf5(b), outside_hdf5(format)) << GetParam().label;
}

const std::string HEADING = "SDUS54 KOUN 011200\r\r\nN0QOUN\r\r\n";

// Many cases come in pairs on either side of a rule. A DORADE block length of 8 fits its 8-byte
// buffer, while 9 runs past the end and falls through to Level II. The HDF5 signature counts at 0
// and 1024 but not at 768, as the format allows it only at 0, 512 and further doublings. Product
// 94 is accepted when the message code and the code at offset 30 agree, and refused with 95.
// Literals holding a NUL are given an explicit length, otherwise they would be cut short there.
INSTANTIATE_TEST_SUITE_P(
    Cases, SniffTable,
    ::testing::Values(
        SniffCase{"empty", "", "nexrad_level2"},
        SniffCase{"three bytes", "abc", "nexrad_level2"},
        SniffCase{"dorade block", std::string("SSWB") + be32(8), "dorade"},
        SniffCase{"dorade little-endian length", std::string("VOLD\x08\0\0\0", 8), "dorade"},
        SniffCase{"dorade length beyond buffer", std::string("RADD") + be32(9), "nexrad_level2"},
        SniffCase{"cdf 1", std::string("CDF\x01", 4), "cfradial"},
        SniffCase{"cdf 2", std::string("CDF\x02", 4), "cfradial"},
        SniffCase{"cdf 5", std::string("CDF\x05", 4), "cfradial"},
        SniffCase{"cdf 3", std::string("CDF\x03", 4), "nexrad_level2"},
        SniffCase{"cdf 0", std::string("CDF\0", 4), "nexrad_level2"},
        SniffCase{"hdf5 at 0", hdf5_at(0, 64), "odim_h5"},
        SniffCase{"hdf5 at 1024", hdf5_at(1024, 2048), "odim_h5"},
        SniffCase{"hdf5 at 768 only", hdf5_at(768, 2048), "nexrad_level2"},
        SniffCase{"jma tar", tar_with_first_member("x/Z__C_RJTD_20240501_RDR_JMAGPV_Gll.bin"), "jma_grib2_tar"},
        SniffCase{"tar with readme first", tar_with_first_member("README"), "nexrad_level2"},
        SniffCase{"bare product 94", product(94, 94), "nexrad_level3"},
        SniffCase{"bare product code mismatch", product(94, 95), "nexrad_level2"},
        SniffCase{"general status message", be16(2) + std::string(2, '\0') + be32(3600) + std::string(8, '\0') +
                                               be16(2) + "\xFF\xFF",
                  "nexrad_level3"},
        SniffCase{"broadcast text product", "\x01\r\r\n123\r\r\n" + HEADING + "SOME TEXT\n", "nexrad_level3"},
        SniffCase{"broadcast body with NUL", "\x01\r\r\n123\r\r\n" + HEADING + std::string(1, '\0'), "nexrad_level2"},
        SniffCase{"broadcast without heading", "\x01\r\r\n" + product(94, 94), "nexrad_level2"},
        SniffCase{"heading then zlib", HEADING + "\x78\x9C", "nexrad_level3"},
        SniffCase{"NOUS heading", "NOUS64 KOUN 011200\r\r\n", "nexrad_level3"},
        SniffCase{"archive2", "AR2V0006.1" + std::string(30, '\0'), "nexrad_level2"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores here, and names must be unique:
      // "cdf 1" becomes "cdf_1", so two labels differing only in punctuation would clash.
      std::string n = info.param.label;
      for (char& c : n) {
        // The cast matters because isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

// Every real file under the shared data folder, by the folder it sits in.
TEST(SniffRealFiles, EveryFileGetsItsFolderFormat) {
  const std::filesystem::path root = MIRVOK_SHARED_DATA_DIR;
  // A checkout without the data skips this test instead of failing it.
  if (!std::filesystem::is_directory(root)) GTEST_SKIP() << "no shared data";
  const std::map<std::string, std::string> expected = {
      {"cfradial1", "cfradial_netcdf4"}, {"cfradial2", "cfradial2"},     {"dorade", "dorade"},
      {"nexrad_l2", "nexrad_level2"},    {"nexrad_l2_chunks", "nexrad_level2"}, {"nexrad_l3", "nexrad_level3"},
      {"odim", "odim_h5"},
  };
  size_t seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().filename() == "MANIFEST.md") continue;
    // The first component below the root decides, however deep the file lies: odim/a/b.h5 gives
    // "odim". A stray file directly in the root yields its own name and fails the lookup below.
    const std::string folder = entry.path().lexically_relative(root).begin()->string();
    const auto want = expected.find(folder);
    // Has to be an ASSERT, since `want` is dereferenced further down.
    ASSERT_NE(want, expected.end()) << "no expected format for " << entry.path();
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<char> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const SupportedVolumeFormat format = sniff_supported_volume_format(std::as_bytes(std::span(data)));
    EXPECT_EQ(format_text(format), want->second) << entry.path();
    EXPECT_EQ(sniff_outside_hdf5(std::as_bytes(std::span(data))), outside_hdf5(format)) << entry.path();
    ++seen;
  }
  // Guards against a nearly empty folder passing without having tested anything.
  EXPECT_GT(seen, 20u);
}

// The table is in sniffing order and names each format once; Level II is last.
TEST(FormatRows, OneRowPerFormatLevel2Last) {
  std::vector<std::string_view> names;
  for (const Row& row : format_rows()) names.push_back(format_text(row.format));
  // Comparing the whole list catches a missing, repeated or misplaced row at once; a new format
  // must be added here too.
  EXPECT_EQ(names, (std::vector<std::string_view>{"dorade", "odim_h5", "cfradial2", "cfradial_netcdf4", "cfradial",
                                                  "jma_grib2_tar", "nexrad_level3", "nexrad_level2"}));
}

TEST(Probe, OpensAnHdf5FileOnceAndHandsItOver) {
  const auto b = bytes_of(hdf5_at(0, 64));
  Probe probe(b);
  // The pointer is non-null even though opening fails: null means no signature or already taken,
  // while a failed open is a stored error.
  ASSERT_NE(probe.hdf5(), nullptr);
  EXPECT_FALSE(*probe.hdf5());  // 64 bytes of signature and zeros do not open
  // Equal addresses show that the second call returns the stored result.
  EXPECT_EQ(probe.hdf5(), probe.hdf5());
  // True here means that something was handed over, in this case the error.
  EXPECT_TRUE(probe.take_hdf5().has_value());
  // After the hand-over the probe must not open the file a second time.
  EXPECT_EQ(probe.hdf5(), nullptr);
  const auto plain = bytes_of("AR2V0006.");
  Probe level2(plain);
  EXPECT_EQ(level2.hdf5(), nullptr);
  EXPECT_EQ(claiming_row(level2)->format, SupportedVolumeFormat::NexradLevel2);
}

TEST(StartsLikeLevel2, Wrappings) {
  EXPECT_TRUE(starts_like_level2(bytes_of("\x1F\x8B")));
  EXPECT_FALSE(starts_like_level2(bytes_of("BZ")));
  EXPECT_TRUE(starts_like_level2(bytes_of("BZh9")));
  // The bzip2 mark may also follow a four-byte prefix; the length 7 covers those four bytes plus
  // "BZh".
  EXPECT_TRUE(starts_like_level2(bytes_of(std::string("\0\0\x10\0BZh", 7))));
  EXPECT_TRUE(starts_like_level2(bytes_of("AR2V")));
  EXPECT_FALSE(starts_like_level2(bytes_of("ARCHIVE")));
  EXPECT_TRUE(starts_like_level2(bytes_of("ARCHIVE2")));
  EXPECT_FALSE(starts_like_level2(bytes_of("\x1F")));
  // A ZIP signature does not count, unlike the gzip one above.
  EXPECT_FALSE(starts_like_level2(bytes_of("PK\x03\x04")));
}

TEST(TarFieldStr, StopsAtNulAndTrims) {
  // The 12 bytes are two spaces, "name", a space, a NUL and "junk"; the text after the NUL is
  // dropped before the spaces are trimmed.
  EXPECT_EQ(tar_field_str(bytes_of(std::string("  name \0junk", 12))), "name");
  // A byte that is not valid UTF-8 becomes U+FFFD, which is EF BF BD when encoded.
  EXPECT_EQ(tar_field_str(bytes_of("a\xFF")), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace mirvok_radar_io
