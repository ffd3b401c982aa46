// Behaviour of the HDF5 reader's parts and its answers to damaged and hostile files: exact error
// texts, the safe forms of B-tree walks, chunk decoding and link names.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mirvok_radar_hdf5/checksum.h"
#include "mirvok_radar_hdf5/chunks.h"
#include "mirvok_radar_hdf5/dataspace.h"
#include "mirvok_radar_hdf5/datatype.h"
#include "mirvok_radar_hdf5/file.h"
#include "mirvok_radar_hdf5/filters.h"
#include "mirvok_radar_hdf5/layout.h"
#include "mirvok_radar_hdf5/netcdf4.h"

namespace reader_test {

using namespace mirvok_radar_hdf5;
using Buf = std::vector<std::byte>;

Buf fixture(const char* name) {
  std::ifstream in(std::string(MIRVOK_SOURCE_DIR) + "/testdata/hdf5/" + name, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. A fixture that
  // cannot be opened gives an empty buffer.
  std::vector<char> c((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Buf b(c.size());
  std::memcpy(b.data(), c.data(), c.size());
  return b;
}

// Takes ints so that numbers and character literals can stand in one list; each is cut to its low
// byte.
Buf bytes_of(std::initializer_list<int> v) {
  Buf b;
  for (int x : v) b.push_back(static_cast<std::byte>(x));
  return b;
}

// Returns the first match at or after from, or npos. Adding on the left of the comparison, instead
// of subtracting on the right, keeps a buffer shorter than s from wrapping round.
size_t find(const Buf& b, std::string_view s, size_t from = 0) {
  for (size_t i = from; i + s.size() <= b.size(); ++i)
    if (std::memcmp(b.data() + i, s.data(), s.size()) == 0) return i;
  return std::string::npos;
}

// Success becomes the text "ok", so one string comparison covers both outcome and message. The
// overload below does the same for a Status, which carries no value.
template <class T>
std::string message_of(const error::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}
std::string message_of(const error::Status& r) { return r ? std::string("ok") : r.error().message(); }

// Overwrites eight bytes in host order, which matches HDF5's little-endian fields on a
// little-endian machine. at + 8 must not pass the end of b, as nothing checks it.
void put_u64(Buf& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

TEST(Hdf5Cursor, ReadsAndRefusals) {
  Buf b = bytes_of({0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b', 'c', 0, 'd'});
  // The second argument is the file offset of the buffer's first byte; it is added to the position
  // in error texts, so position 8 is reported as 1008.
  bytes::Cursor c(b, 1000);
  // A zero-width integer reads as 0 and leaves the cursor where it was.
  EXPECT_EQ(*c.uint(0), 0u);
  EXPECT_EQ(c.pos(), 0u);
  EXPECT_EQ(message_of(c.uint(9)), "invalid message at offset 1000: 9-byte integer field exceeds 8 bytes");
  // All bits set at the given width means an undefined address: FF FF does so at width 2. At width
  // 4 the top byte is 7F, so the same buffer gives the ordinary address 0x7FFFFFFF.
  EXPECT_EQ(*bytes::Cursor(b).addr(2), bytes::UNDEF);
  EXPECT_EQ(*bytes::Cursor(b).addr(4), 0x7FFFFFFFu);
  ASSERT_TRUE(c.skip(4));
  auto s = c.c_string();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 3u);
  // The string starts at 4 and has 3 bytes; its terminator is consumed but not counted, which
  // leaves the cursor at 8.
  EXPECT_EQ(c.pos(), 8u);
  EXPECT_EQ(message_of(c.u32()), "truncated HDF5 structure at offset 1008: need 4 bytes, have 1");
  // Offset 1008 again: the refused u32 before it did not move the cursor.
  EXPECT_EQ(message_of(c.c_string()), "invalid message at offset 1008: unterminated HDF5 string");
}

TEST(Hdf5Checksums, Lookup3AndMessages) {
  // With no input, lookup3 returns its starting constant.
  EXPECT_EQ(checksum::lookup3({}), 0xDEADBEEFu);
  EXPECT_EQ(error::checksum_mismatch("superblock", 0, 0, 0xAB).message(),
            "superblock checksum mismatch at offset 0 (stored 0x00000000, computed 0x000000ab)");
  // The limit is inclusive: 268435456 bytes, or 256 MiB, pass and one more is refused.
  EXPECT_EQ(message_of(file::checked_bytes(268435456, 1)), "ok");
  EXPECT_EQ(message_of(file::checked_bytes(268435457, 1)),
            "decode limit exceeded: HDF5 attribute requires 268435457 bytes (limit 268435456)");
}

TEST(Hdf5Superblock, SignatureSearchAndRefusals) {
  Buf good = fixture("userblock.h5");
  auto f = file::H5File::open_with(good);
  ASSERT_TRUE(f) << f.error().message();
  // The user block in front of the superblock takes 512 bytes, and that becomes the base of the
  // file's addresses.
  EXPECT_EQ(f->space.base, 512u);
  EXPECT_EQ(f->superblock_version, 2);

  struct Case {
    const char* name;
    Buf bytes;
    std::string message;
  };
  Buf sig = bytes_of({0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A});
  // The signature is looked for at 0, 512, 1024 and on by doubling, so 768 is passed over. The
  // 2000 bytes cover the first three places, which hold zeros.
  Buf at768(2000);
  std::memcpy(at768.data() + 768, sig.data(), 8);
  Buf v4 = sig;
  v4.push_back(std::byte{4});
  Buf sizes = sig;
  // These bytes follow the 8-byte signature, so the 3 lands at offset 13, the one the expected
  // error names, with the length size 8 right after it.
  for (int x : {0, 0, 0, 0, 0, 3, 8}) sizes.push_back(std::byte(x));
  Buf crc = fixture("latest.h5");
  // Byte 20 lies inside the 44 bytes the checksum covers, and the checksum itself is at 44. The
  // computed value is taken after the change, because the reader will hash the changed bytes too.
  crc[20] ^= std::byte{1};
  uint32_t computed = checksum::lookup3(std::span(crc).first(44));
  uint32_t stored;
  std::memcpy(&stored, crc.data() + 44, 4);
  std::vector<Case> cases = {
      {"no signature", Buf(100), "invalid message at offset 0: missing HDF5 superblock signature"},
      {"signature at 768 is not a candidate", at768, "invalid message at offset 0: missing HDF5 superblock signature"},
      {"signature only", sig, "truncated HDF5 structure at offset 8: need 1 bytes, have 0"},
      {"version 4", v4, "unsupported HDF5 feature: HDF5 superblock version 4"},
      {"offset size 3", sizes, "invalid message at offset 13: unsupported HDF5 offset/length sizes 3/8"},
      {"version 3 checksum", crc, fmt::format("superblock checksum mismatch at offset 0 (stored {:#010x}, computed {:#010x})", stored, computed)},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(file::H5File::open_with(c.bytes)), c.message) << c.name;
}

TEST(Hdf5Messages, DataspaceLayoutFillFilters) {
  struct Case {
    const char* name;
    // A closure per row lets one table hold calls to parsers with different result types.
    std::function<std::string()> run;
    std::string expected;
  };
  auto ds = [](Buf b) { return message_of(dataspace::parse(b, 0, 8)); };
  auto lay = [](Buf b) { return message_of(layout::parse(b, 0, 8, 8)); };
  // The first row has both an unknown version and a rank over the limit and expects the rank
  // error, which fixes the order of the two checks.
  std::vector<Case> cases = {
      {"rank 33 before version", [&] { return ds(bytes_of({9, 33, 0, 0})); }, "decode limit exceeded: HDF5 dataspace rank is 33 (limit 32)"},
      {"dataspace type 3", [&] { return ds(bytes_of({2, 0, 0, 3})); }, "invalid message at offset 0: dataspace type 3 unknown"},
      {"layout version 6", [&] { return lay(bytes_of({6, 1})); }, "invalid message at offset 0: data layout message version 6 unsupported"},
      {"virtual in version 3", [&] { return lay(bytes_of({3, 3})); }, "invalid message at offset 0: data layout class 3 unsupported"},
      {"index type 6", [&] { return lay(bytes_of({4, 2, 0, 2, 1, 4, 1, 6})); }, "unsupported HDF5 feature: chunk index type 6"},
      {"zero chunk dimension", [&] { return message_of(layout::chunk_dims_checked({0, 4}, 7)); }, "invalid message at offset 7: invalid HDF5 chunk dimension"},
      {"33 filters", [&] { return message_of(filters::parse(bytes_of({2, 33}), 0)); }, "decode limit exceeded: HDF5 filter pipeline has 33 filters (limit 32)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.name;

  auto null_space = dataspace::parse(bytes_of({2, 0, 0, 2}), 0, 8);
  ASSERT_TRUE(null_space);
  EXPECT_TRUE(null_space->null);
  // A null dataspace has no elements although it also has no dimensions, unlike a scalar, which
  // has one.
  EXPECT_EQ(*null_space->element_count(), 0u);
  // Version 1 with one dimension and 4-byte lengths: the size 5 is followed by a maximum with all
  // bits set. That has to become UNLIMITED at this width too, not the number 4294967295.
  auto unl = dataspace::parse(bytes_of({1, 1, 1, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), 0, 4);
  ASSERT_TRUE(unl);
  EXPECT_EQ((*unl->max_dims)[0], dataspace::UNLIMITED);
  // The product is 2 to the 64th, which would wrap to 0 in 64 bits and pass for an empty dataset.
  dataspace::Dataspace big{{1ull << 32, 1ull << 32}, {}, false};
  EXPECT_EQ(message_of(big.element_count()), "invalid message at offset 0: HDF5 dataspace element count overflow");
  // The two messages differ in the version byte alone. The fourth byte, 0, says that no fill value
  // is defined; version 2 obeys it, while version 1 takes the four bytes that follow regardless.
  EXPECT_FALSE(*layout::parse_fill(bytes_of({2, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4}), 0));
  EXPECT_TRUE(*layout::parse_fill(bytes_of({1, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4}), 0));
  // The identifier is 44 + 1 * 256 = 300, with no name stored. Version 1 pads an odd number of
  // client values with four bytes, hence the zeros after the 3.
  auto v1 = filters::parse(bytes_of({1, 1, 0, 0, 0, 0, 0, 0, 44, 1, 0, 0, 0, 0, 3, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}), 0);
  ASSERT_TRUE(v1) << v1.error().message();
  EXPECT_EQ((*v1)[0].name, "unregistered");
  EXPECT_EQ((*v1)[0].client_values, (std::vector<uint32_t>{1, 2, 3}));
}

TEST(Hdf5Values, IntegerConversions) {
  using datatype::ByteOrder;
  Buf ff = bytes_of({0xFF, 0xFF, 0xFF});
  // Three-byte integers have no C++ type of their own and widen to 64 bits. FF FF FF is -1 when
  // signed and 16777215 when unsigned.
  EXPECT_EQ(std::get<std::vector<int64_t>>(values::integers(ff, 3, true, ByteOrder::LittleEndian, 0, 24).v)[0], -1);
  EXPECT_EQ(std::get<std::vector<uint64_t>>(values::integers(ff, 3, false, ByteOrder::LittleEndian, 0, 24).v)[0], 16777215u);
  // In little-endian order the bytes are 0x0AF0. Dropping 4 bits and keeping 8 gives 0xAF, or 175;
  // read as signed, its top bit is set and it becomes 175 - 256 = -81.
  Buf bits = bytes_of({0xF0, 0x0A});
  EXPECT_EQ(std::get<std::vector<uint64_t>>(values::integers(bits, 2, false, ByteOrder::LittleEndian, 4, 8).v)[0], 0xAFu);
  EXPECT_EQ(std::get<std::vector<int64_t>>(values::integers(bits, 2, true, ByteOrder::LittleEndian, 4, 8).v)[0], -81);
  Buf be = bytes_of({1, 2});
  EXPECT_EQ(std::get<std::vector<uint16_t>>(values::integers(be, 2, false, ByteOrder::BigEndian, 0, 16).v)[0], 258);
  values::Values u;
  // One more than int64_t can hold, so get_i64 must give nothing instead of a negative number,
  // while a double represents this power of two exactly.
  u.v = std::vector<uint64_t>{1ull << 63};
  EXPECT_FALSE(u.get_i64(0));
  EXPECT_EQ(*u.get_f64(0), 9223372036854775808.0);
  values::Values fs;
  fs.v = values::FixedStrings{bytes_of({'a', 'b', ' ', ' '}), 4, datatype::StringPadding::space_pad(), datatype::CharSet::ascii()};
  // Space padding is cut from the end. Under null padding, set next, the same two spaces are part
  // of the text.
  EXPECT_EQ((*fs.strings())[0], "ab");
  std::get<values::FixedStrings>(fs.v).padding = datatype::StringPadding::null_pad();
  EXPECT_EQ((*fs.strings())[0], "ab  ");
}

TEST(Hdf5Filters, InverseOfTheSupportedFilters) {
  std::vector<uint8_t> plain(1000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  uLongf n = compressBound(plain.size());
  Buf z(n);
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, plain.data(), plain.size(), 6);
  z.resize(n);
  // The second argument is the chunk size plus 64 bytes of slack. Error texts subtract the slack
  // again, so 500 + 64 below is reported as 500 bytes.
  auto out = filters::inflate(z, 1000 + 64);
  ASSERT_TRUE(out);
  EXPECT_EQ(0, std::memcmp(out->data(), plain.data(), 1000));
  EXPECT_EQ(message_of(filters::inflate(z, 500 + 64)),
            "decode limit exceeded: HDF5 deflate chunk expands beyond its 500-byte chunk size (limit)");
  EXPECT_EQ(message_of(filters::inflate(std::span(z).first(z.size() / 2), 1064)),
            "invalid message at offset 0: HDF5 deflate chunk: truncated stream");
  // Shuffle of 2-byte elements: planes of low and high bytes.
  Buf shuffled = bytes_of({1, 3, 5, 2, 4, 6, 9});
  // The client value 2 is the element size the bytes were shuffled with.
  std::vector<filters::Filter> shuffle{{2, "shuffle", false, {2}}};
  // Seven bytes make three whole elements: low bytes 1 3 5 and high bytes 2 4 6 are woven
  // together, and the odd byte 9 stays at the end.
  auto un = filters::apply_inverse(shuffled, shuffle, 0, 2, 7);
  EXPECT_EQ(*un, bytes_of({1, 2, 3, 4, 5, 6, 9}));
  EXPECT_EQ(*filters::apply_inverse(shuffled, shuffle, 1, 2, 7), shuffled) << "mask bit 0 skips the filter";
  // Fletcher-32, also with the halves' bytes exchanged.
  Buf data = bytes_of({1, 2, 3, 4, 5});
  uint32_t sum = checksum::fletcher32(data);
  std::vector<filters::Filter> fl{{3, "fletcher32", false, {}}};
  // The second form swaps the two bytes in each 16-bit half: 0x11223344 becomes 0x22114433. Both
  // have to be accepted.
  for (uint32_t stored : {sum, ((sum & 0x00FF00FFu) << 8) | ((sum & 0xFF00FF00u) >> 8)}) {
    Buf with = data;
    // Five data bytes plus four for the checksum. Undoing the filter removes those four, so the
    // result must equal data again.
    with.resize(9);
    std::memcpy(with.data() + 5, &stored, 4);
    EXPECT_EQ(*filters::apply_inverse(with, fl, 0, 1, 5), data);
  }
  // Three bytes cannot even hold the four-byte checksum, so this must be refused before the data
  // length is computed by subtraction.
  EXPECT_EQ(message_of(filters::apply_inverse(bytes_of({1, 2, 3}), fl, 0, 1, 5)),
            "invalid message at offset 0: HDF5 Fletcher-32 chunk shorter than its checksum");
  EXPECT_EQ(message_of(filters::check_supported({{4, "szip", true, {}}})), "HDF5 filter 4 (szip) is not supported");
}

TEST(Hdf5Chunks, ChunkIndexKindsOfTheLatestFormat) {
  Buf b = fixture("latest.h5");
  auto f = file::H5File::open_with(b);
  ASSERT_TRUE(f) << f.error().message();
  using K = layout::ChunkIndexKind;
  struct Row {
    const char* path;
    K kind;
  };
  // The paged fixed array is expected to report the same kind as the plain one, so paging does not
  // show in the index kind.
  for (const Row& r : {Row{"/chunk_indexes/single", K::SingleChunk}, Row{"/chunk_indexes/implicit", K::Implicit},
                       Row{"/chunk_indexes/fixed_array", K::FixedArray}, Row{"/chunk_indexes/fixed_array_paged", K::FixedArray},
                       Row{"/chunk_indexes/extensible", K::ExtensibleArray}, Row{"/chunk_indexes/btree2", K::BTreeV2}}) {
    auto info = f->dataset_info(r.path);
    ASSERT_TRUE(info) << r.path << ": " << info.error().message();
    EXPECT_EQ(info->storage.kind, layout::StorageKind::Kind::Chunked) << r.path;
    EXPECT_EQ(info->storage.index, r.kind) << r.path;
  }
  EXPECT_EQ(message_of(f->dataset_info("/nope")), "HDF5 object '/nope' not found");
  // The root exists but is a group, so the error differs from the one for an unknown path.
  EXPECT_EQ(message_of(f->dataset_info("/")), "invalid message at offset 0: dataset '/' has no dataspace");
}

TEST(Hdf5Chunks, DecodeWorkOfOneReadIsBounded) {
  // Ten chunks of 1000 bytes stored at one address, over a 10000-byte dataset.
  Buf file(1000, std::byte{7});
  space::Space sp{file, 0, 8, 8, true};
  chunks::Geometry g{{10000}, {10000}, {1000}, 1};
  std::vector<chunks::ChunkRecord> recs;
  // All ten records point at the same 1000 stored bytes, so a small file asks for 10000 bytes of
  // work. The budget counts every decode, and the sixth chunk goes over 5000.
  for (uint64_t i = 0; i < 10; ++i) recs.push_back({{i}, 0, 1000, 0});
  Buf out(10000);
  EXPECT_EQ(message_of(chunks::assemble(sp, recs, g, {}, false, out, 5000)),
            "decode limit exceeded: HDF5 dataset decodes more than 5000 chunk bytes (limit)");
  // Many records naming one chunk decode once: the last one is kept.
  Buf two(2000);
  std::memset(two.data() + 1000, 9, 1000);
  space::Space sp2{two, 0, 8, 8, true};
  // Fifty records for one coordinate, all naming the zeros at address 0 except the last, which
  // names the nines at 1000. The budget of 1500 covers a single decode, so duplicates have to be
  // removed before the work is charged.
  std::vector<chunks::ChunkRecord> same(50, chunks::ChunkRecord{{0}, 0, 1000, 0});
  same.back().address = 1000;
  Buf out2(1000);
  ASSERT_EQ(message_of(chunks::assemble(sp2, same, chunks::Geometry{{1000}, {1000}, {1000}, 1}, {}, false, out2, 1500)), "ok");
  EXPECT_EQ(out2[0], std::byte{9});
}

// Location and header fields of a version 1 B-tree node. Type 0 is a group node and type 1 a chunk
// node; level 0 is a leaf.
struct Tree {
  size_t at;
  unsigned type, level, entries;
};
// Finds nodes by their signature and reads the fields behind it: type at byte 4, level at 5 and
// the entry count in 6 and 7, low byte first.
std::vector<Tree> trees(const Buf& b) {
  std::vector<Tree> out;
  for (size_t at = find(b, "TREE"); at != std::string::npos; at = find(b, "TREE", at + 1))
    out.push_back({at, unsigned(b[at + 4]), unsigned(b[at + 5]), unsigned(b[at + 6]) | unsigned(b[at + 7]) << 8});
  return out;
}

TEST(Hdf5Hostile, VersionOneBTreeLevelsAndCycles) {
  Buf base = fixture("earliest.h5");
  auto ts = trees(base);
  const Tree* root = &ts[0];
  const Tree* many = nullptr;
  const Tree* chunk = nullptr;
  for (const auto& t : ts) {
    // A group node with several entries, needed because its first child pointer is about to be
    // overwritten.
    if (t.type == 0 && t.entries >= 5 && !many) many = &t;
    if (t.type == 1 && !chunk) chunk = &t;
  }
  ASSERT_TRUE(many && chunk);
  {
    Buf b = base;  // a level-2 node whose child is a level-0 node
    b[many->at + 5] = std::byte{2};
    // Offset 32 is the first child pointer: a 24-byte node header and one 8-byte key come before
    // it.
    put_u64(b, many->at + 32, root->at);
    EXPECT_EQ(message_of(file::H5File::open_with(b)),
              fmt::format("invalid message at offset {}: HDF5 group B-tree node of level 0 below a node of level 2", root->at));
  }
  {
    Buf b = base;  // a node that is its own child
    // Level 1 makes the entries count as child nodes, so the pointer back to the node itself is
    // followed. A level 1 node below level 1 is wrong as well, but the cycle is what gets
    // reported.
    b[many->at + 5] = std::byte{1};
    put_u64(b, many->at + 32, many->at);
    EXPECT_EQ(message_of(file::H5File::open_with(b)), fmt::format("invalid message at offset {}: cycle in HDF5 group B-tree", many->at));
  }
  {
    Buf b = base;  // a chunk node naming itself: the dataset read fails, the open does not
    b[chunk->at + 5] = std::byte{1};
    // Chunk keys are longer than group keys: 8 bytes for size and mask and three 8-byte offsets,
    // so the first child pointer sits 24 + 32 bytes into the node.
    size_t child = chunk->at + 24 + 8 + 8 * 3;  // size, mask, 2 offsets + element-size offset
    put_u64(b, child, chunk->at);
    // Opening succeeds because the chunk tree is not walked until the dataset is read.
    auto f = file::H5File::open_with(b);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(message_of(f->dataset("/data/deflate")), fmt::format("invalid message at offset {}: cycle in HDF5 chunk B-tree", chunk->at));
  }
  {
    Buf b = base;  // the second chunk record names the first chunk's coordinates: the later one wins
    auto orig = file::H5File::open_with(base);
    auto before = orig->dataset("/data/deflate");
    ASSERT_TRUE(before);
    // The second key follows the 24-byte header, the first 32-byte key and its 8-byte child
    // pointer, so it starts at 64. Its two offsets come after 8 bytes of size and mask and are set
    // to 0, 0.
    size_t key1 = chunk->at + 24 + (8 + 8 * 3 + 8);
    put_u64(b, key1 + 8, 0);
    put_u64(b, key1 + 16, 0);
    auto f = file::H5File::open_with(b);
    auto after = f->dataset("/data/deflate");
    ASSERT_TRUE(after) << after.error().message();
    const auto& x = std::get<std::vector<uint16_t>>(before->values.v);
    const auto& y = std::get<std::vector<uint16_t>>(after->values.v);
    // In the undamaged data the second chunk begins at element 8, so its first value now stands at
    // element 0.
    EXPECT_EQ(y[0], x[8]);
    EXPECT_EQ(y[8], 0) << "the moved chunk's place keeps the fill value";
  }
}

TEST(Hdf5Hostile, LinkNamesThatWouldShadowPaths) {
  Buf base = fixture("earliest.h5");
  size_t base_paths = file::H5File::open_with(base)->paths.size();
  // The replacement has the length of the text it overwrites, so nothing else in the file moves.
  // gone is the path that must vanish and parent the group that held it.
  struct Case {
    std::string_view from, to;
    const char* gone;
    const char* parent;
  };
  using namespace std::string_view_literals;
  for (const Case& c : {Case{"deeper"sv, "de/per"sv, "/where/deeper", "/where"}, Case{"g00\0"sv, "..\0\0"sv, "/many/g00", "/many"},
                        Case{"g01\0"sv, ".\0\0\0"sv, "/many/g01", "/many"}, Case{"g02\0"sv, "\0\0\0\0"sv, "/many/g02", "/many"}}) {
    Buf b = base;
    // The first match in the file is the one changed, so the name must occur there first.
    size_t at = find(b, c.from);
    ASSERT_NE(at, std::string::npos);
    std::memcpy(b.data() + at, c.to.data(), c.to.size());
    auto f = file::H5File::open_with(b);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_FALSE(f->paths.contains(c.gone)) << c.gone;
    for (const auto& [p, n] : f->paths) EXPECT_TRUE(p == "/" || (!p.ends_with("/..") && !p.ends_with("/.") && !p.ends_with("/"))) << p;
    // Exactly one path is lost: a refused name drops its own link, while its siblings stay
    // readable and the open still succeeds.
    EXPECT_EQ(f->paths.size(), base_paths - 1) << c.gone;
    EXPECT_FALSE(f->paths.contains("/where/de/per"));
    for (const auto& name : f->child_names(c.parent)) EXPECT_TRUE(name != "de/per" && name != ".." && name != "." && !name.empty()) << name;
  }
}

TEST(Hdf5Hostile, DamagedHeadersAndAttributes) {
  Buf latest = fixture("latest.h5");
  uint64_t root;
  // In this superblock version the root header's address follows 12 bytes of signature and sizes
  // and three 8-byte addresses: 12 + 24 = 36.
  std::memcpy(&root, latest.data() + 36, 8);
  uint8_t flags = uint8_t(latest[root + 5]);
  // The flags follow the 4-byte signature and the version. Bit 0x20 adds four 4-byte times and bit
  // 0x10 two 2-byte attribute limits, and the field with the chunk's size comes after them.
  size_t at = root + 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
  // The low two bits give the width of the size field as 1, 2, 4 or 8 bytes. size starts at 0, so
  // a narrow field fills its low bytes on a little-endian machine.
  size_t width = size_t{1} << (flags & 3);
  uint64_t size = 0;
  std::memcpy(&size, latest.data() + at, width);
  Buf b = latest;
  // The last byte of the first chunk of messages, just ahead of the checksum. The change must be
  // reported as a mismatch, at the header's own start, and not as some malformed message.
  b[at + width + size - 1] ^= std::byte{0x55};
  auto r = file::H5File::open_with(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, error::ErrorKind::ChecksumMismatch);
  EXPECT_EQ(r.error().text, "HDF5 v2 object header");
  EXPECT_EQ(r.error().offset, root);

  Buf early = fixture("earliest.h5");
  auto ok = file::H5File::open_with(early);
  ASSERT_TRUE(ok);
  uint64_t deeper = ok->objects[ok->paths.at("/where/deeper")].address;
  // The terminator keeps longer names starting with "lat" from matching. A version 1 attribute
  // message has 8 bytes in front of the name, so name - 8 is its version byte.
  size_t name = find(early, std::string_view("lat\0", 4));
  Buf bad = early;
  bad[name - 8] = std::byte{9};
  // Attributes are read while opening, so a bad one fails the open. The outer text gives the
  // object's address and path, the inner one the place of the attribute itself.
  EXPECT_EQ(message_of(file::H5File::open_with(bad)),
            fmt::format("invalid message at offset {}: an attribute of HDF5 object '/where/deeper' cannot be read: "
                        "invalid message at offset {}: attribute version 9 unsupported",
                        deeper, name - 8));
  // The cuts fall just behind the superblock, a little further on and in the middle. Where the
  // reader first runs out of bytes depends on the fixture, so only the failure is required and no
  // text.
  for (size_t cut : {size_t{100}, size_t{1000}, latest.size() / 2}) {
    Buf t(latest.begin(), latest.begin() + static_cast<ptrdiff_t>(cut));
    EXPECT_FALSE(file::H5File::open_with(t)) << cut;
  }
}

TEST(Hdf5Netcdf, ViewOfFixtures) {
  Buf ph = fixture("phony.h5");
  auto f = file::H5File::open_with(ph);
  ASSERT_TRUE(f);
  EXPECT_FALSE(netcdf4::is_netcdf4(*f));
  // A file without netCDF-4 conventions still gets a view, with invented dimension names. The file
  // is moved away here, so is_netcdf4 had to be asked first.
  auto nc = netcdf4::NcFile::from_hdf5(std::move(*f));
  ASSERT_TRUE(nc) << nc.error().message();
  const auto* g = nc->group("/");
  ASSERT_TRUE(g);
  auto names = [&](const char* var) {
    std::string s;
    for (size_t d : g->variable(var)->dims) s += nc->dims[d].name + ",";
    return s;
  };
  // Variables share phony dimensions within the group: b uses the two of a in reverse order, and c
  // takes one of them and adds a third.
  EXPECT_EQ(names("a"), "phony_dim_0,phony_dim_1,");
  EXPECT_EQ(names("b"), "phony_dim_1,phony_dim_0,");
  EXPECT_EQ(names("c"), "phony_dim_0,phony_dim_2,");
  // Groups are found by their exact path; a doubled slash is not reduced to "/".
  EXPECT_EQ(nc->group("//"), nullptr);

  Buf ncb = fixture("netcdf4.nc");
  auto f2 = file::H5File::open_with(ncb);
  ASSERT_TRUE(f2);
  EXPECT_TRUE(netcdf4::is_netcdf4(*f2));
  auto v = netcdf4::NcFile::from_hdf5(std::move(*f2));
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->properties);
  EXPECT_NE(v->properties->find("netcdf"), std::string::npos);
  const auto* sweep = v->group("/sweep_0000");
  ASSERT_TRUE(sweep);
  const auto* vel = sweep->variable("VEL");
  ASSERT_TRUE(vel);
  // The group is checked as well as the name, because dimensions from all groups stand in one list
  // and a sweep's own dimension must be the one chosen.
  EXPECT_EQ(v->dims[vel->dims[0]].group, "/sweep_0000");
  EXPECT_EQ(v->dims[vel->dims[1]].name, "range");
  const auto* time = v->group("/")->variable("time");
  ASSERT_TRUE(time);
  // An unlimited dimension still reports its present length, 4 here, and not a marker for no
  // limit.
  EXPECT_TRUE(v->dims[time->dims[0]].unlimited);
  EXPECT_EQ(v->dims[time->dims[0]].len, 4u);
}

}  // namespace reader_test

namespace reader_test {

// The first error of opening the file and reading every dataset, or "ok".
std::string open_and_read(const Buf& b) {
  auto f = file::H5File::open_with(b);
  if (!f) return f.error().message();
  for (const auto& [path, n] : f->paths) {
    // Groups and named types are skipped: what the reader finds wrong with them already came out
    // of open_with.
    if (f->objects[n].kind != file::ObjectKind::Dataset) continue;
    auto d = f->dataset(path);
    if (!d) return d.error().message();
  }
  return "ok";
}

TEST(Hdf5Hostile, ChecksummedStructuresOfTheLatestFormat) {
  Buf base = fixture("latest.h5");
  // The undamaged file has to read without error, or an error found below could not be put down to
  // the changed byte.
  ASSERT_EQ(open_and_read(base), "ok");
  struct Row {
    const char* signature;
    const char* what;
  };
  for (const Row& r : {Row{"BTHD", "v2 B-tree header"}, Row{"BTLF", "v2 B-tree node"}, Row{"FRHP", "fractal heap header"},
                       Row{"FHDB", "fractal heap direct block"}, Row{"FAHD", "fixed array header"},
                       Row{"FADB", "fixed array data block"}, Row{"EAHD", "extensible array header"},
                       Row{"EAIB", "extensible array index block"}, Row{"EASB", "extensible array secondary block"},
                       Row{"EADB", "extensible array data block"}}) {
    size_t at = find(base, r.signature);
    ASSERT_NE(at, std::string::npos) << r.signature;
    Buf b = base;
    // Byte 6 lies just past the 4-byte signature and the version, so the structure is still
    // recognised and its checksum is reached. In a direct block that byte belongs to the address
    // of its heap header, so a byte further in is changed there.
    size_t flip = at + (std::string_view(r.signature) == "FHDB" ? 40 : 6);
    b[flip] ^= std::byte{0x40};
    std::string got = open_and_read(b);
    // Searches for the text instead of comparing the whole message, because an error may arrive
    // wrapped in another, as attribute errors do. The offset must be that of the signature, not of
    // the changed byte.
    EXPECT_NE(got.find(fmt::format("{} checksum mismatch at offset {}", r.what, at)), std::string::npos) << r.signature << ": " << got;
  }
}

}  // namespace reader_test
