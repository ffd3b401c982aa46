/*
 * Feeds small hand-built records and sample radar files to `unwrap_zip_member` and `route`, and
 * checks the decoded bytes, the volume or the exact error text. The ZIP cases build a `Record`
 * with one field altered, serialise it and run it through `member` or `unwrap_error`, which
 * flatten the result to a string. The `route` cases check which reader an input reaches, mostly
 * through the error kind or the source format, and whether metadata comes back when asked for.
 * Inputs are passed as non-owning views, so their storage must outlive the call. Tests on the
 * shared data skip when a file is absent.
 */
#include "mirvok_radar_io/router.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fmt/format.h>

#include "mirvok_radar_hdf5/write/writer.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mirvok_radar_hdf5/write/netcdf4.h"
#include "mirvok_radar_io_level3/level3.h"
#include "mirvok_radar_io_nexrad/record_bytes.h"

namespace mirvok_radar_io {
namespace router_test {

// Copies the characters, embedded NULs included, into storage that a `Bytes` view can point at. A
// temporary result lives only to the end of the full `route(...)` expression, so later checks may
// use only what the result owns.
std::vector<std::byte> bytes_of(std::string_view s) {
  std::vector<std::byte> out(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<std::byte>(s[i]);
  return out;
}

// Low byte first, so 0x1234 becomes 34 12. The braces pick the initializer-list constructor, which
// keeps zero bytes and gives a string of length 2 for any value.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16)); }

// Negative window bits give a bare deflate stream without zlib header or trailer, the form
// `RawInflater` expects. The buffer is sized from `deflateBound`, so a single `Z_FINISH` call
// completes the stream, and `total_out` then trims the unused tail.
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
  // Nine characters, so with the 30-byte fixed header and no extra field the member's data starts
  // at offset 39.
  std::string name = "scan.ar2v";
  std::string content = "hello radar";
  uint16_t method = 8;
  uint16_t flags = 0;
  // Unset means the true content length. An explicit 0 is different: it turns off both the
  // one-pass decode and the size comparison.
  std::optional<uint32_t> declared;  // uncompressed size
  std::optional<uint32_t> crc_value;
  // Replaces only the payload. The CRC and the declared size still come from `content`, so set
  // that too when they should describe what the payload would decode to.
  std::string data;  // the compressed bytes, when not made from the content
  std::optional<uint32_t> compressed_size;

  // The append order fixes the offsets that `unwrap_zip_member` reads: flags at 6, method at 8,
  // CRC at 14, compressed size at 18, declared size at 22, name length at 26, extra length at 28
  // and the name at 30.
  [[nodiscard]] std::string bytes() const {
    // Any method other than 8 carries the content as it is, so an unsupported method number still
    // gives a record with consistent sizes.
    const std::string d = !data.empty() ? data : method == 8 ? raw_deflate(content) : content;
    std::string r = "PK\x03\x04" + le16(20) + le16(flags) + le16(method) + le32(0);
    r += le32(crc_value.value_or(crc(content)));
    r += le32(compressed_size.value_or(static_cast<uint32_t>(d.size())));
    r += le32(declared.value_or(static_cast<uint32_t>(content.size())));
    r += le16(static_cast<uint16_t>(name.size())) + le16(0) + name + d;
    return r;
  }
};

// "(ok)" covers any non-error result, including input that is not a ZIP record at all; use
// `member` to tell those two apart.
std::string unwrap_error(const std::string& record) {
  const auto b = bytes_of(record);
  auto r = unwrap_zip_member(b);
  return r ? std::string("(ok)") : r.error();
}

// Keeps the three outcomes apart: an error, a value without bytes because the signature did not
// match, and the decoded member.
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
  // Declares 11 bytes, well within 1032 times the compressed size, so the one-pass decode is tried
  // first. The undeclared record below fails `whole_member_fits` and goes straight to the
  // streaming decoder, so both paths must give the same text.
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
  // One byte over `WRAPPER_LIMIT`. The refusal comes from the header field alone, before anything
  // is decompressed.
  huge.declared = 536870913;
  Record truncated;
  // Claims far more data than follows: 30 + 9 + 4000 = 4039 bytes are needed, which is more than
  // the record holds.
  truncated.compressed_size = 4000;
  Record method12;
  method12.method = 12;
  Record wrong_size;
  // The content has 11 bytes, so the one-pass decode into a 5-byte buffer fails. The streaming
  // pass then decodes all 11 and can report both numbers.
  wrong_size.declared = 5;
  Record corrupt;
  // The low three bits of 0xFF mark a final block of type 3, which deflate reserves, so zlib stops
  // at the first block header.
  corrupt.data = std::string("\xFF\xFF\xFF\xFF", 4);
  Record cut;
  // The compressed size is written as 6 to match the cut payload, so the record passes the
  // truncation check and the shortage shows up inside the deflate stream. The declared 5000 bytes
  // are below 1032 * 6 = 6192, so the one-pass decode is tried and fails before the streaming pass
  // supplies the reason.
  cut.data = raw_deflate(std::string(5000, 'x')).substr(0, 6);
  cut.content = std::string(5000, 'x');
  Record bad_crc;
  bad_crc.crc_value = 0x12345678;
  Record bad_crc_stored;
  bad_crc_stored.method = 0;
  // Zero is compared like any other CRC, unlike a declared size of 0, and is printed padded to
  // eight digits.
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

// The limit check uses `>`, so exactly 536870912 is accepted. A stored member takes its bytes from
// the compressed size, here 0, so the test needs no large buffer.
TEST(ZipMember, DeclarationAtTheLimitPasses) {
  Record at_limit;
  at_limit.method = 0;
  at_limit.content = "";
  at_limit.declared = 536870912;
  EXPECT_EQ(member(at_limit.bytes()), "");
}

// The signature matches but 29 bytes are one short of the fixed header. The unwrap error must come
// back as kind `Wrapper`, to which `message()` adds its prefix.
TEST(Route, WrapperFailuresCarryTheWrapperText) {
  const auto b = bytes_of(std::string("PK\x03\x04") + std::string(25, '\0'));
  auto r = route(b, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::Wrapper);
  EXPECT_EQ(r.error().message(), "unsupported or corrupt compression wrapper: not a ZIP local-file record");
}

TEST(Route, DoradeSweepFilesReadIntoOneSweep) {
  std::ifstream in(std::filesystem::path(MIRVOK_SOURCE_DIR) / "testdata" / "dorade" / "be.swp", std::ios::binary);
  const std::string sweep{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(sweep.empty());
  Record zipped;
  zipped.content = sweep;
  // The bare sweep and its deflated ZIP form must route alike. Metadata is requested in both
  // cases, yet a DORADE volume has no NEXRAD record to return.
  for (const std::string& input : {sweep, zipped.bytes()}) {
    auto r = route(bytes_of(input), true);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->volume.source_format(), mirvok_radar_core::model::SourceFormat::Dorade);
    EXPECT_EQ(r->volume.sweeps.size(), 1u);
    EXPECT_FALSE(r->format_metadata.is_nexrad());
  }
  // The reader's own error text, unchanged.
  auto r = route(bytes_of(std::string("SSWB\0\0\0\x08", 8)), false);
  // The length field reads 8 in big-endian order, the smallest value `looks_like_dorade_bytes`
  // accepts and exactly the input size. That gets the input past sniffing, and the DORADE reader
  // itself reports the truncation.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::Dorade);
  EXPECT_EQ(r.error().message(), "truncated SSWB at offset 0: need 20 bytes, have 8");
}

// Classic netCDF goes to the CfRadial reader, whose header errors come back unchanged.
TEST(Route, ClassicNetcdfReachesTheCfRadialReader) {
  // The explicit lengths matter where the literal holds NULs, as in the CDF-5 case below, because
  // a plain C-string conversion would stop at the first one.
  EXPECT_EQ(route(bytes_of(std::string("CDF\x01", 4)), false).error().message(),
            "truncated netCDF structure at offset 4: need 4 bytes, have 4");
  EXPECT_EQ(route(bytes_of(std::string("CDF\x05\0\0\0\0", 8)), false).error().message(),
            "invalid message at offset 3: CDF-5 (64-bit data) netCDF is unsupported; convert with `nccopy -k classic`");
  // A 32-byte header of zeros after the version byte is long enough to be read as an empty file,
  // so the refusal is about the missing dimensions and not about truncation.
  EXPECT_EQ(route(bytes_of(std::string("CDF\x02") + std::string(28, '\0')), false)
                .error()
                .message(),
            "invalid message at offset 0: netCDF file lacks time/range dimensions \u2014 not CfRadial 1.x");
}

// HDF5 files go to the ODIM_H5 reader; one without a /what group is refused before decoding.
TEST(Route, Hdf5FilesReachTheOdimReader) {
  namespace hw = mirvok_radar_hdf5::write;
  // Both variants have a root attribute. With `odim` set, the file also gets /what with its object
  // type and one dataset with an elevation angle and a 2 by 3 array, which is the single sweep
  // expected below.
  auto file = [](bool odim) {
    hw::Writer w;
    EXPECT_TRUE(w.add_attribute(0, "title", hw::Value::text_nul("not radar")).has_value());
    if (odim) {
      auto what = w.add_group(0, "what");
      EXPECT_TRUE(w.add_attribute(*what, "object", hw::Value::text_nul("PVOL")).has_value());
      const auto dataset = w.add_group(0, "dataset1");
      auto where = w.add_group(*dataset, "where");
      EXPECT_TRUE(w.add_attribute(*where, "elangle", hw::Value{hw::Shape::scalar(), hw::Data(std::vector<double>{0.5})}).has_value());
      hw::NewDataset ds;
      ds.value = hw::Value{hw::Shape::simple({2, 3}), hw::Data(std::vector<uint8_t>(6, 4))};
      EXPECT_TRUE(w.add_dataset(*w.add_group(*dataset, "data1"), "data", std::move(ds)).has_value());
    }
    // `finish` consumes the writer, so it has to come after the last `add_` call.
    auto bytes = std::move(w).finish();
    std::vector<std::byte> out(bytes->size());
    std::memcpy(out.data(), bytes->data(), out.size());
    return out;
  };
  const auto plain = file(false);
  auto r = route(plain, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::Odim);
  EXPECT_EQ(r.error().message(),
            "invalid message at offset 0: HDF5 file has no /what group, so it is not ODIM_H5 (netCDF-4 CfRadial and "
            "other HDF5 radar formats do not decode here); ODIM_H5 files carry /what, /where and /how groups");
  const auto odim = file(true);
  auto v = route(odim, false);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->volume.source_format(), mirvok_radar_core::model::SourceFormat::OdimH5);
  EXPECT_EQ(v->volume.sweeps.size(), 1u);
  EXPECT_FALSE(v->format_metadata.is_nexrad());
  // 200 bytes keep the signature at offset 0, the only position `find_hdf5_signature` can test in
  // so short an input. The cut file therefore still reaches the ODIM reader and fails there.
  const auto cut = std::vector<std::byte>(odim.begin(), odim.begin() + 200);
  auto e = route(cut, false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, IoError::Kind::Odim);
}

// A file that cannot be opened gives an empty vector rather than an error, so callers must check
// for that before routing.
std::vector<std::byte> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), {});
  return bytes_of(all);
}

// A ustar header block for a member of `size` bytes, then its data padded to a block.
std::string tar_member(const std::string& name, const std::string& data, std::string size = "") {
  // The name must fit its 100-byte field. An explicit `size` is octal text and lets the header
  // claim more data than follows; otherwise 8 bytes of data are written as 00000000010. Padding
  // rounds up to whole blocks: 8 bytes become 512, and 0 stay 0.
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

  // The name has to look like a JMA member, since sniffing a tar checks the first member's name as
  // well as the ustar mark. The 1024 zero bytes appended below are the two empty blocks that end a
  // tar.
  const std::string name = "Z__C_RJTD_1_RDR_JMAGPV_x.bin";
  const auto junk = bytes_of(tar_member(name, "not GRIB") + std::string(1024, '\0'));
  auto none = route(junk, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoError::Kind::Jma);
  EXPECT_EQ(none.error().message(), "tar archive holds no decodable JMA GRIB2 members");
  // Octal 200000001 is 2 * 8^8 + 1 = 33554433, one byte over the limit named in the message. The
  // declared size alone triggers the refusal, so no data follows the header.
  const auto huge = bytes_of(tar_member(name, "", "200000001") + std::string(1024, '\0'));
  auto limit = route(huge, false);
  ASSERT_FALSE(limit);
  EXPECT_TRUE(limit.error().limit);
  EXPECT_EQ(limit.error().text, "tar member 'Z__C_RJTD_1_RDR_JMAGPV_x.bin' declares 33554433 bytes (limit 33554432)");
}

// A netCDF-4 file that follows neither CfRadial layout is refused by the CfRadial row.
TEST(Route, Netcdf4WithoutACfRadialLayout) {
  namespace wn = mirvok_radar_hdf5::write::netcdf4;
  // The root group has both dimensions but only a time variable and no sweep groups. A netCDF-4
  // file is also an HDF5 file, so the `CfRadial` kind shows that it was not handed to the ODIM
  // reader.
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

// Returns an empty vector when the file is missing, which the callers turn into a skipped test.
std::vector<char> shared_file(const char* name) {
  const std::filesystem::path p = std::filesystem::path(MIRVOK_SHARED_DATA_DIR) / "nexrad_l2" / name;
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A gzip-wrapped Message 1 file is inflated once, with or without its metadata record.
TEST(Route, GzipMessage1FileInflatesOnce) {
  const auto file = shared_file("KTLX19990503_235621.gz");
  if (file.empty()) GTEST_SKIP() << "no shared data";
  const Bytes b = std::as_bytes(std::span(file));
  for (bool with_metadata : {false, true}) {
    // The counter keeps running across calls, so the test compares the difference around a single
    // `route` call.
    const uint64_t before = mirvok_radar_io_nexrad::gzip_payload_inflations();
    auto r = route(b, with_metadata);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(mirvok_radar_io_nexrad::gzip_payload_inflations() - before, 1u) << with_metadata;
    EXPECT_EQ(r->volume.sweeps.size(), 16u);
    EXPECT_EQ(r->format_metadata.is_nexrad(), with_metadata);
  }
}

std::vector<char> level3_file(const char* name) {
  const std::filesystem::path p = std::filesystem::path(MIRVOK_SHARED_DATA_DIR) / "nexrad_l3" / name;
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Adding 16 to the window bits makes zlib write a gzip header and trailer, unlike the bare stream
// of `raw_deflate`.
std::string gzip_of(std::string_view data) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, data.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// A Level III data product keeps its product as format metadata only when asked; bare or behind
// a gzip layer, the product is the same.
TEST(Route, Level3ProductAsFormatMetadata) {
  const auto file = level3_file("KOUN_SDUS54_N0QTLX_201305202016");
  if (file.empty()) GTEST_SKIP() << "no shared data";
  const std::string gz = gzip_of(std::string_view(file.data(), file.size()));
  // The views point into `file` and `gz`, which both outlive the loop.
  for (const Bytes b : {std::as_bytes(std::span(file)), std::as_bytes(std::span(gz))}) {
    for (bool with_metadata : {false, true}) {
      auto r = route(b, with_metadata);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(r->format_metadata.is_nexrad());
      EXPECT_EQ(r->format_metadata.is_level3(), with_metadata);
      // `level3()` is null when no metadata was asked for, so it may be dereferenced only in this
      // branch.
      if (with_metadata) {
        EXPECT_EQ(r->format_metadata.level3()->description.product_code, 94);
      }
      EXPECT_EQ(r->volume.source_format(), mirvok_radar_core::model::SourceFormat::NexradLevel3);
    }
  }
}

// A message that decodes but gives no volume fails with its reason and keeps the whole message.
TEST(Route, Level3MessagesWithoutAVolumeComeBackWhole) {
  namespace l3 = mirvok_radar_io_level3;
  // The NOUS designator is enough for `level3_after_heading` to accept the input, whatever the
  // body holds. The reader then finds text where a product would be.
  const std::string text = "NOUS64 KOUN 011200\r\r\nADMOUN\r\r\nhello\r\r\n\x03";
  auto t = route(std::as_bytes(std::span(text)), true);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, IoError::Kind::NotAVolume);
  EXPECT_EQ(t.error().message(), "plain-text message \"NOUS64 KOUN 011200\" carries no binary product");
  ASSERT_NE(t.error().level3_message, nullptr);
  EXPECT_TRUE(std::holds_alternative<l3::messages::TextMessage>(t.error().level3_message->value));

  const auto file = level3_file("KOUN_SDUS34_NVWTLX_201305202016");
  if (file.empty()) GTEST_SKIP() << "no shared data";
  auto p = route(std::as_bytes(std::span(file)), true);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, IoError::Kind::NotAVolume);
  EXPECT_EQ(p.error().message(), "product 48 has no radial, raster or generic data array");
  ASSERT_NE(p.error().level3_message, nullptr);
  // `get_if` gives null for another message type, so a wrong type fails the assertion below
  // instead of throwing.
  const auto* product = std::get_if<l3::Level3Product>(&p.error().level3_message->value);
  ASSERT_NE(product, nullptr);
  EXPECT_EQ(product->description.product_code, 48);
}

// For the `Jma` kind the `limit` flag alone decides whether `message()` adds the prefix; `text`
// stays bare either way.
TEST(IoErrorText, JmaLimitAndPlain) {
  EXPECT_EQ((IoError{IoError::Kind::Jma, "tar too big", true}).message(), "decode limit exceeded: tar too big");
  EXPECT_EQ((IoError{IoError::Kind::Jma, "no members", false}).message(), "no members");
}

}  // namespace router_test
}  // namespace mirvok_radar_io
