// Classic netCDF headers and variables: the header's limits and errors, attribute decoding,
// record layout, streaming record counts and data ranges checked against the file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mirvok_radar_io_cfradial/classic_builder_test.h"
#include "mirvok_radar_io_cfradial/netcdf.h"

namespace mirvok_radar_io_cfradial {
namespace {

using namespace testing;
using netcdf::read_classic;
using netcdf3::ArrayKind;

// The tests build classic files in memory, either byte by byte or with ClassicBuilder, and hand
// them to read_classic. Damaged headers are compared by their full message, so the offsets and
// numbers in it are part of what is tested. Intact ones are read back through read_var, with the
// record size checked where padding matters. Two tests go around the header reader: the slab limit
// uses a view put together by hand, and the text helpers are called directly.
std::vector<std::byte> raw(std::initializer_list<uint8_t> v) {
  std::vector<std::byte> out;
  for (uint8_t b : v) out.push_back(std::byte{b});
  return out;
}
// Copies the builder's uint8_t bytes into the std::byte form that read_classic takes.
std::vector<std::byte> bytes_of(const std::vector<uint8_t>& v) {
  std::vector<std::byte> out(v.size());
  std::memcpy(out.data(), v.data(), v.size());
  return out;
}

TEST(ClassicHeader, RefusesDamagedHeadersWithTheirMessages) {
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    std::string message;
  };
  ClassicBuilder two_records;
  // Length 0 marks a dimension as the record dimension, so two of them are refused.
  two_records.dim("a", 0);
  two_records.dim("b", 0);
  ClassicBuilder bad_dim;
  bad_dim.dim("x", 2);
  bad_dim.dim("y", 2);
  // With two dimensions the valid indices are 0 and 1, so 2 is the first one out of range.
  bad_dim.vars.push_back({"v", {2}, 6, {}, {}});
  ClassicBuilder rank;
  rank.dim("x", 1);
  // The 33 references are all to an existing dimension, so the rank alone is at fault.
  rank.vars.push_back({"v", std::vector<uint32_t>(33, 0), 6, {}, {}});
  ClassicBuilder many_records;
  // One above the limit of 104857600, as with the dimension length below; the limit itself would
  // pass.
  many_records.numrecs = 104857601;
  ClassicBuilder long_dim;
  long_dim.dim("x", 104857601);
  // In the truncation messages "have" is the length of the whole file and not what is left after
  // the offset: with eleven bytes, the read of 4 at offset 8 reports 11. The counts are
  // big-endian, so 0, 0, 4, 1 is 4 * 256 + 1 = 1025, and 0, 0, 16, 1 is 4097.
  const std::vector<Case> cases = {
      {"no magic", raw({'H', 'D', 'F', 1}), "invalid message at offset 0: missing netCDF classic magic"},
      {"version 3", raw({'C', 'D', 'F', 3}), "invalid message at offset 0: missing netCDF classic magic"},
      {"CDF-5", raw({'C', 'D', 'F', 5, 0, 0, 0, 0}),
       "invalid message at offset 3: CDF-5 (64-bit data) netCDF is unsupported; convert with `nccopy -k classic`"},
      {"short record count", raw({'C', 'D', 'F', 1, 0}), "truncated netCDF structure at offset 4: need 4 bytes, have 5"},
      {"eleven bytes", raw({'C', 'D', 'F', 1, 0, 0, 0, 0, 0, 0, 0}),
       "truncated netCDF structure at offset 8: need 4 bytes, have 11"},
      {"dimension count", raw({'C', 'D', 'F', 1, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 4, 1}),
       "decode limit exceeded: netCDF dimension count is 1025 (limit 1024)"},
      {"variable count", raw({'C', 'D', 'F', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11,
                              0, 0, 16, 1}),
       "decode limit exceeded: netCDF variable count is 4097 (limit 4096)"},
      {"tag 0 count 3", raw({'C', 'D', 'F', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}),
       "invalid message at offset 16: malformed dimension list tag"},
      {"record count", many_records.build(), "decode limit exceeded: netCDF record count is 104857601 (limit 104857600)"},
      {"dimension length", long_dim.build(), "decode limit exceeded: netCDF dimension 'x' length is 104857601 (limit 104857600)"},
      {"two record dimensions", two_records.build(), "invalid message at offset 40: netCDF declares multiple record dimensions"},
      {"dimension index", bad_dim.build(), "invalid message at offset 72: netCDF variable 'v' references dimension 2"},
      {"rank", rank.build(), "decode limit exceeded: netCDF variable 'v' rank is 33 (limit 32)"},
  };
  for (const auto& c : cases) {
    auto r = read_classic(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(ClassicHeader, AttributeListsAndTheirLimits) {
  // Puts a global attribute list between 16 fixed bytes (magic, record count 0, absent dimension
  // list) and 8 zero bytes for an absent variable list. The list's tag is therefore at offset 16
  // and its first entry at 24, which the expected offsets below rely on.
  const auto header_with = [](std::vector<uint8_t> attr_list) {
    std::vector<uint8_t> out = {'C', 'D', 'F', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), attr_list.begin(), attr_list.end());
    for (int i = 0; i < 8; ++i) out.push_back(0);
    return bytes_of(out);
  };
  // The count is written as given and not derived from rest, so a test can claim more entries than
  // it supplies.
  const auto list = [](uint32_t tag, uint32_t count, std::vector<uint8_t> rest) {
    std::vector<uint8_t> out;
    put_be(out, tag);
    put_be(out, count);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  // Encodes one attribute; the values are filled up with zeros to a multiple of 4, while count
  // stays the unpadded number.
  const auto attr = [](const std::string& name, uint32_t type, uint32_t count, std::vector<uint8_t> values) {
    std::vector<uint8_t> out;
    ClassicBuilder::name(out, name);
    put_be(out, type);
    put_be(out, count);
    out.insert(out.end(), values.begin(), values.end());
    while (out.size() % 4) out.push_back(0);
    return out;
  };
  {
    SCOPED_TRACE("tag 12 count 0, tag 0 count 1");
    // An empty list may carry the attribute tag 12, but tag 0 must come with count 0.
    EXPECT_TRUE(read_classic(header_with(list(12, 0, {}))));
    EXPECT_EQ(read_classic(header_with(list(0, 1, {}))).error().message(),
              "invalid message at offset 24: malformed attribute list tag");
  }
  {
    SCOPED_TRACE("char values padded, trailing NULs dropped, repeated name keeps its place");
    // The first "units" is replaced by the third entry, so three entries give two attributes and
    // "units" stays in front with the value "km".
    auto a = attr("units", 2, 3, {'m', 0, 0});
    auto b = attr("b", 4, 1, {0, 0, 0, 7});
    auto c = attr("units", 2, 2, {'k', 'm'});
    std::vector<uint8_t> all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    auto f = read_classic(header_with(list(12, 3, all)));
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->attrs.size(), 2u);
    EXPECT_EQ(f->attrs.entries()[0].first, "units");
    EXPECT_EQ(*f->attrs.text("units"), "km");
    EXPECT_EQ(std::get<netcdf3::IntList>(*f->attrs.get("b")).values, std::vector<int64_t>{7});
  }
  {
    SCOPED_TRACE("limits");
    std::vector<uint8_t> name(65537, 'a');
    std::vector<uint8_t> n;
    // The length is given without the name's bytes; the limit error shows that the length is
    // checked before the bytes are fetched, or this would be a truncation.
    put_be(n, uint32_t{65537});
    EXPECT_EQ(read_classic(header_with(list(12, 1, n))).error().message(),
              "decode limit exceeded: netCDF name is 65537 bytes (limit 65536)");
    // 4194305 floats of 4 bytes are 16777220 bytes, one element above the limit. No values follow,
    // so the size is again checked first.
    auto big = attr("x", 5, 4194305, {});
    EXPECT_EQ(read_classic(header_with(list(12, 1, big))).error().message(),
              "decode limit exceeded: netCDF attribute is 16777220 bytes (limit 16777216)");
    // The reported offset 40 lies behind the type and count: 24 for the entry, 8 for the padded
    // name, 8 for the two numbers.
    auto seven = attr("x", 7, 1, {});
    EXPECT_EQ(read_classic(header_with(list(12, 1, seven))).error().message(),
              "invalid message at offset 40: netCDF type 7 unsupported");
    std::vector<uint8_t> count;
    put_be(count, uint32_t{4097});
    EXPECT_EQ(read_classic(header_with(list(12, 4097, {}))).error().message(),
              "decode limit exceeded: netCDF attribute count is 4097 (limit 4096)");
    auto cut = attr("x", 2, 3, {'a', 'b', 'c'});
    auto bytes = header_with(list(12, 1, cut));
    // The values start at 16 + 8 + 8 + 8 = 40 and two bytes of them remain. Three chars take 4
    // bytes with padding, so the message asks for 4 and not 3.
    bytes.resize(16 + 8 + 8 + 8 + 2);
    EXPECT_EQ(read_classic(bytes).error().message(), "truncated netCDF structure at offset 40: need 4 bytes, have 42");
  }
  {
    SCOPED_TRACE("values are charged at their decoded width");
    struct Case {
      const char* label;
      uint32_t type;
      uint32_t element_size;  // in the file
      size_t decoded;         // bytes the 1000 values take once decoded
    };
    const Case cases[] = {
        {"netCDF byte attribute", 1, 1, 8000},  {"netCDF short attribute", 3, 2, 8000},
        {"netCDF int attribute", 4, 4, 8000},   {"netCDF float attribute", 5, 4, 4000},
        {"netCDF double attribute", 6, 8, 8000},
    };
    for (const Case& c : cases) {
      const auto bytes = header_with(list(12, 1, attr("x", c.type, 1000, std::vector<uint8_t>(1000 * c.element_size, 1))));
      // The budget starts at 24 to show that a charge is added to earlier use, and ends exactly at
      // its limit, which is accepted. Integers cost 8 bytes each whatever their width in the file;
      // floats stay at 4.
      mirvok_radar_core::DecodeBudget enough{.used = 24, .limit = 24 + c.decoded};
      EXPECT_TRUE(read_classic(bytes, enough)) << c.label;
      EXPECT_EQ(enough.used, 24 + c.decoded) << c.label;
      // With one byte less the attribute is refused. The message names the full charge and the
      // bytes used before it, not the missing byte.
      mirvok_radar_core::DecodeBudget short_by_one{.used = 24, .limit = 24 + c.decoded - 1};
      EXPECT_EQ(read_classic(bytes, short_by_one).error().message(),
                fmt::format("decode limit exceeded: {} needs {} more decoded bytes with 24 of the {}-byte limit already used",
                            c.label, c.decoded, 24 + c.decoded - 1))
          << c.label;
    }
  }
}

TEST(ClassicVariables, FixedAndRecordLayouts) {
  ClassicBuilder b;
  const auto rec = b.dim("time", 0);
  const auto three = b.dim("three", 3);
  b.numrecs = 2;
  b.vars.push_back({"scalar", {}, 6, {}, be_values<double>({2.5})});
  b.vars.push_back({"s", {rec, three}, 3, {}, be_values<int16_t>({1, 2, 3, 4, 5, 6})});
  {
    SCOPED_TRACE("one record variable: records are not padded");
    const auto bytes = b.build();
    auto f = read_classic(bytes);
    ASSERT_TRUE(f) << f.error().message();
    // Three shorts take 6 bytes, and a lone record variable is stored without padding; rounding to
    // 8 would misplace the second record.
    EXPECT_EQ(std::get<netcdf3::Nc3File>(f->backend).recsize, 6u);
    EXPECT_EQ(f->read_var("scalar")->v, netcdf3::NcArrayBase(std::vector<double>{2.5}));
    EXPECT_EQ(f->read_var("s")->v, netcdf3::NcArrayBase(std::vector<int16_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(f->read_var("nope").error().message(), "invalid message at offset 0: netCDF variable 'nope' not found");
  }
  // A second record variable changes the layout of the first, so the file is built again from the
  // same builder.
  b.vars.push_back({"c", {rec}, 2, {}, {'x', 'y'}});
  {
    SCOPED_TRACE("two record variables: each slab padded to 4 bytes");
    const auto bytes = b.build();
    auto f = read_classic(bytes);
    ASSERT_TRUE(f) << f.error().message();
    // The slab of "s" grows from 6 to 8 bytes and that of "c" from 1 to 4, 12 in all. The values
    // read back must not contain the padding.
    EXPECT_EQ(std::get<netcdf3::Nc3File>(f->backend).recsize, 12u);
    EXPECT_EQ(f->read_var("s")->v, netcdf3::NcArrayBase(std::vector<int16_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(std::get<netcdf3::CharData>(f->read_var("c")->v).bytes, (std::vector<uint8_t>{'x', 'y'}));
  }
}

// A streaming writer leaves the record count as all ones; the count is the number of whole
// records the file holds, as netCDF itself reads such files.
TEST(ClassicVariables, StreamingRecordCountComesFromTheFileLength) {
  // The builder still knows that there are 3 records, but the header doesn't give the number; the
  // reader has to find it from the length.
  ClassicBuilder b;
  const auto rec = b.dim("time", 0);
  b.numrecs = 3;
  b.streaming = true;
  b.vars.push_back({"t", {rec}, 6, {}, be_values<double>({1.0, 2.0, 3.0})});
  auto bytes = b.build();
  auto f = read_classic(bytes);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->dims[0].len, 3u);
  EXPECT_EQ(f->read_var("t")->v, netcdf3::NcArrayBase(std::vector<double>{1.0, 2.0, 3.0}));
  // Three doubles take 24 bytes; with 20 left, two whole records fit and the last 4 bytes are
  // ignored without an error.
  bytes.resize(bytes.size() - 4);  // a partial last record is not a record
  f = read_classic(bytes);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->read_var("t")->v, netcdf3::NcArrayBase(std::vector<double>{1.0, 2.0}));
}

// Data offsets come from the header; a range outside the file is refused before anything reads it.
TEST(ClassicVariables, DataOutsideTheFileIsRefusedByTheHeaderReader) {
  ClassicBuilder b;
  b.dim("x", 4);
  b.vars.push_back({"v", {0}, 6, {}, be_values<double>({1, 2, 3, 4})});
  auto bytes = b.build();
  // The four doubles are the last 32 bytes of the file, so the data begins 32 before its end; this
  // must be computed before the byte is removed.
  const uint64_t begin = bytes.size() - 32;
  bytes.pop_back();
  EXPECT_EQ(read_classic(bytes).error().message(),
            fmt::format("truncated netCDF structure at offset {}: need 32 bytes, have {}", begin, bytes.size()));
  // The CDF-2 form has 64-bit offsets, which such a begin needs. It is 2^64 - 16, so adding 32
  // bytes wraps around to 16; without an overflow check the range would seem to lie inside the
  // file.
  b.cdf2 = true;
  b.vars[0].begin = 0xFFFFFFFFFFFFFFF0ull;
  EXPECT_EQ(read_classic(b.build()).error().message(),
            "invalid message at offset 18446744073709551600: netCDF variable range overflow");
  ClassicBuilder r;
  const auto rec = r.dim("time", 0);
  r.numrecs = 1000;
  r.vars.push_back({"t", {rec}, 6, {}, be_values<double>({1.0})});
  auto cut = r.build();
  // Takes off the size of 999 records of 8 bytes while the header still counts 1000. Unlike a
  // streaming count, a stated count is not reduced to what is there.
  cut.resize(cut.size() - 8 * 999);
  auto e = read_classic(cut);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, CfRadialError::Kind::Truncated);
}

TEST(ClassicVariables, SlabLimit) {
  netcdf::NcFile view;
  netcdf3::Nc3File nc3;
  // 33554433 doubles are 268435464 bytes, one element more than the limit. The backend holds no
  // bytes at all, so the limit has to be checked before the data is touched.
  view.dims = {{"x", 33554433}};
  netcdf3::NcVar v;
  v.name = "x";
  v.dims = {0};
  v.nc_type = 6;
  v.location = netcdf3::Classic{0};
  view.vars["x"] = v;
  view.backend = nc3;
  EXPECT_EQ(view.read_var("x").error().message(),
            "decode limit exceeded: netCDF variable 'x' is 268435464 bytes per slab (limit 268435456)");
}

TEST(ClassicText, CharRowsAndTextOf) {
  const std::vector<uint8_t> b = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0, 0};
  // Ten bytes in rows of 4 leave a last row of two NULs, which is kept as an empty string.
  EXPECT_EQ(netcdf3::char_rows(b, 4), (std::vector<std::string>{"abcd", "efgh", ""}));
  // The text is cut at the NUL first, which drops the "y", and then trimmed on both sides.
  const std::vector<uint8_t> t = {' ', 'x', ' ', 0, 'y'};
  EXPECT_EQ(netcdf3::text_of(t), "x");
}

}  // namespace
}  // namespace mirvok_radar_io_cfradial
