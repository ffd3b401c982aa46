// The file layout of Writer::finish: superblock, object headers, global heap collections,
// contiguous, compact and chunked storage with their B-trees.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <zlib.h>

#include "mirvok_radar_hdf5/write/checksum.h"
#include "mirvok_radar_hdf5/write/testing.h"
#include "mirvok_radar_hdf5/write/writer.h"

namespace mirvok_radar_hdf5::write {
namespace {

using testing::child;
using testing::header_at;
using testing::kUndef;
using testing::layout_of;
using testing::le;

// A failed finish is recorded with its message and gives an empty vector, so the calling test goes
// on.
std::vector<std::uint8_t> finish(Writer&& w) {
  auto r = std::move(w).finish();
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::vector<std::uint8_t>{};
}

// Leaves the fill value unset; tests that need one add it with with_fill_value.
NewDataset dataset(Value v, StorageRequest s, std::optional<std::uint32_t> deflate = std::nullopt, bool shuffle = false) {
  return NewDataset{std::move(v), std::move(s), deflate, shuffle, std::nullopt};
}

// The positions of every occurrence of a 4-byte signature.
std::vector<std::size_t> find_all(const std::vector<std::uint8_t>& f, std::string_view sig) {
  std::vector<std::size_t> at;
  // Scans every byte, so a signature that happened to occur inside stored data would count as
  // well. The tests use values that do not contain one.
  for (std::size_t i = 0; i + 4 <= f.size(); ++i) {
    if (std::memcmp(f.data() + i, sig.data(), 4) == 0) at.push_back(i);
  }
  return at;
}

// The layout tests compare stored checksums with this same function, so they could not notice a
// change in the function itself. Fixed results catch that.
TEST(Lookup3, KnownValues) {
  EXPECT_EQ(lookup3({}), 0xDEADBEEFu);
  const std::string text = "Four score and seven years ago";
  EXPECT_EQ(lookup3({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}), 0x17770551u);
}

TEST(Finish, EmptyFileIsExactly125Bytes) {
  const auto f = finish(Writer());
  static constexpr std::uint8_t kExpected[] = {
      0x89, 0x48, 0x44, 0x46, 0x0d, 0x0a, 0x1a, 0x0a, 0x02, 0x08, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xb6, 0xf7, 0x02, 0x02, 0x4f, 0x48, 0x44, 0x52, 0x02, 0x04,
      0x42, 0x02, 0x1a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0a, 0x02, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x15, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x51, 0xf9, 0xfe, 0x15};
  ASSERT_EQ(f.size(), 125u);
  // The superblock takes 48 bytes and the root header 77. Comparing all bytes catches any change
  // in message order, field widths or checksums that a test of single fields could miss.
  EXPECT_EQ(std::vector<std::uint8_t>(std::begin(kExpected), std::end(kExpected)), f);
  EXPECT_EQ(le(f, 44, 4), lookup3({f.data(), 44}));
  // The root group has three messages even without children or attributes.
  const auto msgs = header_at(f, 48);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].type, 0x02);
  EXPECT_EQ(msgs[1].type, 0x0A);
  EXPECT_EQ(msgs[2].type, 0x15);
}

TEST(Finish, SuperblockPointsAtTheRootAndTheEnd) {
  Writer w;
  ASSERT_TRUE(w.add_group(0, "g"));
  ASSERT_TRUE(w.add_dataset(0, "d", dataset(Value::vector(std::vector<double>{1, 2, 3}), StorageRequest::contiguous())));
  const auto f = finish(std::move(w));
  // Offset 28 follows the 8-byte signature, four single bytes and two 8-byte fields. The root
  // address comes right after it, at 36.
  EXPECT_EQ(le(f, 28, 8), f.size());
  EXPECT_EQ(le(f, 36, 8), 48u);
  const auto d = layout_of(f, child(f, 48, "d"));
  EXPECT_EQ(d.layout_class, 1);
  EXPECT_EQ(d.size, 24u);
  ASSERT_EQ(d.address + 24, f.size());  // the data is the last block
  double back[3];
  std::memcpy(back, f.data() + d.address, 24);
  EXPECT_EQ(back[2], 3.0);
}

// Both datasets end up without an address but differ in size: the empty one has 0 bytes, the
// unallocated one the 100 * 4 = 400 that its shape asks for.
TEST(Finish, ContiguousEmptyAndUnallocatedHaveNoData) {
  Writer w;
  ASSERT_TRUE(w.add_dataset(0, "empty", dataset(Value{Shape::simple({0}), Data(std::vector<float>{})}, StorageRequest::contiguous())));
  ASSERT_TRUE(w.add_dataset(0, "un", dataset(Value{Shape::simple({100}), Data(std::vector<float>{})}, StorageRequest::unallocated())));
  const auto f = finish(std::move(w));
  const auto empty = layout_of(f, child(f, 48, "empty"));
  EXPECT_EQ(empty.address, kUndef);
  EXPECT_EQ(empty.size, 0u);
  const auto un = layout_of(f, child(f, 48, "un"));
  EXPECT_EQ(un.address, kUndef);
  EXPECT_EQ(un.size, 400u);
  // Nothing follows the last object header.
  const std::uint64_t last = child(f, 48, "un");
  // Signature, version and flags take 6 bytes, the length field 1 and the checksum 4. Reading the
  // length as one byte works while the messages stay below 256 bytes.
  EXPECT_EQ(last + le(f, last + 6, 1) + 6 + 1 + 4, f.size());
}

TEST(Finish, CompactLimit) {
  // The last size that is accepted and the first that is refused.
  for (std::size_t n : {60000u, 60001u}) {
    Writer w;
    ASSERT_TRUE(w.add_dataset(0, "c", dataset(Value::vector(std::vector<std::uint8_t>(n, 7)), StorageRequest::compact())));
    auto r = std::move(w).finish();
    if (n == 60000) {
      ASSERT_TRUE(r) << r.error().message();
      const auto msgs = header_at(*r, child(*r, 48, "c"));
      const auto* layout = testing::find_msg(msgs, 0x08);
      ASSERT_NE(layout, nullptr);
      // The layout message holds 4 bytes of its own before the data, so 60,004 must still fit the
      // 16-bit message length.
      EXPECT_EQ(layout->data.size(), 4u + 60000u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "too large: compact dataset of 60001 bytes (at most 60,000)");
    }
  }
}

// The chunk addresses and stored sizes listed in the leaves of a chunk B-tree, and the nodes.
struct Tree {
  struct Node {
    std::uint64_t address, left, right;
    int level, entries;
  };
  // In the order of the walk: the root first, then each level from left to right.
  std::vector<Node> nodes;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> chunks;  // address, size
};

// Expects the address of a real node, so datasets without chunks must not be passed in, as their
// address is undefined.
Tree walk_tree(const std::vector<std::uint8_t>& f, std::uint64_t address, std::size_t rank) {
  Tree t;
  std::vector<std::uint64_t> todo{address};
  // A key has 8 bytes for the stored size and the filter mask, then an offset for each dimension
  // and one more. With rank 1 that is 8 + 8 * 2 = 24.
  const std::size_t key = 8 + 8 * (rank + 1);
  while (!todo.empty()) {
    const std::uint64_t a = todo.front();
    // Taking from the front while children are added at the back visits the tree level by level.
    todo.erase(todo.begin());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(f.data() + a), 4), "TREE");
    Tree::Node n{a, le(f, a + 8, 8), le(f, a + 16, 8), f[a + 5], static_cast<int>(le(f, a + 6, 2))};
    t.nodes.push_back(n);
    for (int i = 0; i < n.entries; ++i) {
      // The node header takes 24 bytes, and each entry is a key followed by an 8-byte child
      // address.
      const std::size_t k = a + 24 + static_cast<std::size_t>(i) * (key + 8);
      const std::uint64_t target = le(f, k + key, 8);
      if (n.level == 0) {
        t.chunks.emplace_back(target, static_cast<std::uint32_t>(le(f, k, 4)));
      } else {
        todo.push_back(target);
      }
    }
  }
  return t;
}

TEST(Finish, EdgeChunksHoldTheFillValue) {
  for (bool with_fill : {true, false}) {
    Writer w;
    // Five values in chunks of 2 make three chunks. The last one starts at element 4 and has one
    // slot past the end, which must hold the fill.
    NewDataset d = dataset(Value::vector(std::vector<std::int32_t>{10, 11, 12, 13, 14}), StorageRequest::chunked({2}));
    if (with_fill) d = std::move(d).with_fill_value(std::vector<std::int32_t>{-1});
    ASSERT_TRUE(w.add_dataset(0, "d", std::move(d)));
    const auto f = finish(std::move(w));
    const auto tree = walk_tree(f, layout_of(f, child(f, 48, "d")).address, 1);
    ASSERT_EQ(tree.chunks.size(), 3u);
    std::int32_t third[2];
    std::memcpy(third, f.data() + tree.chunks[2].first, 8);
    // The real element must survive next to the fill, whichever fill is used.
    EXPECT_EQ(third[0], 14);
    EXPECT_EQ(third[1], with_fill ? -1 : 0);
  }
}

// 64 chunks just fill one leaf, which is then the root itself. One chunk more needs a second leaf
// and a level above to join the two.
TEST(Finish, ChunkBtreeLevels) {
  struct Row {
    std::size_t chunks;
    std::vector<std::pair<int, int>> nodes;  // (level, entries) in walk order from the root
  };
  const Row rows[] = {
      {1, {{0, 1}}},
      {64, {{0, 64}}},
      {65, {{1, 2}, {0, 64}, {0, 1}}},
  };
  for (const auto& row : rows) {
    Writer w;
    ASSERT_TRUE(w.add_dataset(0, "d", dataset(Value::vector(std::vector<std::uint16_t>(row.chunks, 5)), StorageRequest::chunked({1}))));
    const auto f = finish(std::move(w));
    // The layout message points at the root, although the root is stored behind its leaves.
    const std::uint64_t root = layout_of(f, child(f, 48, "d")).address;
    const auto tree = walk_tree(f, root, 1);
    std::vector<std::pair<int, int>> got;
    for (const auto& n : tree.nodes) got.emplace_back(n.level, n.entries);
    EXPECT_EQ(got, row.nodes) << row.chunks;
    EXPECT_EQ(tree.chunks.size(), row.chunks);
    if (row.chunks == 65) {
      // Leaves are siblings of each other; the root has none and is placed after them.
      EXPECT_EQ(tree.nodes[1].left, kUndef);
      EXPECT_EQ(tree.nodes[1].right, tree.nodes[2].address);
      EXPECT_EQ(tree.nodes[2].left, tree.nodes[1].address);
      EXPECT_EQ(tree.nodes[2].right, kUndef);
      EXPECT_EQ(tree.nodes[0].left, kUndef);
      EXPECT_GT(tree.nodes[0].address, tree.nodes[2].address);
      // The full size of a rank-1 node: a 24-byte header, 65 keys of 24 bytes and 64 addresses of
      // 8 bytes make 2096.
      EXPECT_EQ(tree.nodes[2].address - tree.nodes[1].address, 1576u + 520u);
    } else {
      EXPECT_EQ(tree.nodes[0].left, kUndef);
      EXPECT_EQ(tree.nodes[0].right, kUndef);
    }
  }
}

TEST(Finish, ChunkFilters) {
  Writer w;
  // A zero dimension leaves no chunks, so the deflate request has nothing to work on and no tree
  // is written.
  ASSERT_TRUE(w.add_dataset(0, "none", dataset(Value{Shape::simple({0, 3}), Data(std::vector<float>{})}, StorageRequest::chunked({1, 3}), 4u)));
  ASSERT_TRUE(w.add_dataset(0, "level0", dataset(Value::vector(std::vector<std::uint8_t>{1, 2, 3}), StorageRequest::chunked({3}), 0u)));
  ASSERT_TRUE(w.add_dataset(0, "u8shuffle", dataset(Value::vector(std::vector<std::uint8_t>{1, 2, 3}), StorageRequest::chunked({3}), std::nullopt, true)));
  ASSERT_TRUE(w.add_dataset(0, "i16shuffle", dataset(Value::vector(std::vector<std::int16_t>{0x0102, 0x0304}), StorageRequest::chunked({2}), std::nullopt, true)));
  const auto f = finish(std::move(w));
  EXPECT_EQ(layout_of(f, child(f, 48, "none")).address, kUndef);
  // One tree for each of the other three datasets; the empty one adds none.
  EXPECT_EQ(find_all(f, "TREE").size(), 3u);
  auto first_chunk = [&](std::string_view name) {
    const auto tree = walk_tree(f, layout_of(f, child(f, 48, name)).address, 1);
    return std::vector<std::uint8_t>(f.begin() + static_cast<std::ptrdiff_t>(tree.chunks[0].first),
                                     f.begin() + static_cast<std::ptrdiff_t>(tree.chunks[0].first + tree.chunks[0].second));
  };
  // Level 0 means no compression, not no filter, so the chunk is still a zlib stream and has to be
  // unpacked to compare it.
  const auto z = first_chunk("level0");
  ASSERT_GE(z.size(), 2u);
  EXPECT_EQ(z[0], 0x78);  // zlib framing even at level 0
  std::uint8_t back[3];
  uLongf n = 3;
  ASSERT_EQ(uncompress(back, &n, z.data(), static_cast<uLong>(z.size())), Z_OK);
  EXPECT_EQ(std::vector<std::uint8_t>(back, back + n), (std::vector<std::uint8_t>{1, 2, 3}));
  // Shuffling single-byte elements changes nothing, so the bytes come out as they went in.
  EXPECT_EQ(first_chunk("u8shuffle"), (std::vector<std::uint8_t>{1, 2, 3}));
  // Stored low byte first, the values are 02 01 and 04 03. Shuffling puts both low bytes before
  // both high bytes.
  EXPECT_EQ(first_chunk("i16shuffle"), (std::vector<std::uint8_t>{0x02, 0x04, 0x01, 0x03}));
}

TEST(Finish, GlobalHeapCollections) {
  // One string of L bytes takes 16 + round8(L) in its collection, after the 16-byte header.
  struct Row {
    std::size_t length;
    bool free_space;
  };
  // In a collection of 4096 bytes these lengths leave 16, 8 and 0 bytes behind the string. Just
  // the first has room for a free-space record.
  const Row rows[] = {{4048, true}, {4056, false}, {4064, false}};
  for (const auto& row : rows) {
    Writer w;
    ASSERT_TRUE(w.add_attribute(0, "s", Value::vector(VarString{{std::string(row.length, 'x')}, {}})));
    const auto f = finish(std::move(w));
    const auto at = find_all(f, "GCOL");
    ASSERT_EQ(at.size(), 1u);
    const std::size_t c = at[0];
    EXPECT_EQ(le(f, c + 8, 8), 4096u) << row.length;
    EXPECT_EQ(le(f, c + 16, 2), 1u);
    EXPECT_EQ(le(f, c + 24, 8), row.length);
    // The string data starts 32 bytes into the collection, behind the collection header and the
    // object header, and is padded to 8.
    const std::size_t after = c + 32 + (row.length + 7) / 8 * 8;
    if (row.free_space) {
      EXPECT_EQ(le(f, after, 2), 0u);
      EXPECT_EQ(le(f, after + 8, 8), c + 4096 - after);
    } else {
      for (std::size_t i = after; i < c + 4096; ++i) EXPECT_EQ(f[i], 0) << row.length;
    }
  }
  // 65,536 empty strings (16 bytes each): 65,535 objects, then 1. Big strings fill the second
  // collection past 1 MiB and the third string starts another.
  Writer w;
  // 65,535 empty strings add up to 1,048,560 bytes, still under the size limit, so it is the
  // object count that starts the second collection.
  ASSERT_TRUE(w.add_dataset(0, "many", dataset(Value::vector(VarString{std::vector<std::string>(65536, ""), {}}),
                                                StorageRequest::contiguous())));
  ASSERT_TRUE(w.add_dataset(0, "big", dataset(Value::vector(VarString{std::vector<std::string>(3, std::string(600000, 'b')), {}}),
                                                   StorageRequest::contiguous())));
  const auto f = finish(std::move(w));
  const auto at = find_all(f, "GCOL");
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(le(f, at[0] + 8, 8), 16u + 65535u * 16u);
  // The left-over empty string shares this collection with two big ones. After the first big
  // string it holds about 600,000 bytes, so the second is still let in.
  EXPECT_EQ(le(f, at[1] + 8, 8), 16u + 16u + 2 * (16u + 600000u));
  EXPECT_EQ(le(f, at[2] + 8, 8), 16u + 16u + 600000u);
}

TEST(Finish, ReferencesMustNameNodes) {
  Writer w;
  // With the root this makes ten nodes, ids 0 to 9, so reference 1 is valid and 99 is the first
  // that is not.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(w.add_group(0, std::to_string(i)));
  ASSERT_TRUE(w.add_attribute(3, "r", Value::vector(ReferenceSequence{{{1}, {99}}})));
  auto r = std::move(w).finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WriteError::unknown_object(99));
  // A reference may name a node added after it.
  Writer later;
  // Node 1 does not exist yet at this point. The call must succeed, because references are checked
  // in finish.
  ASSERT_TRUE(later.add_attribute(0, "r", Value::vector(ObjectReference{{1}})));
  ASSERT_TRUE(later.add_group(0, "g"));
  const auto f = finish(std::move(later));
  const auto msgs = header_at(f, 48);
  const auto& attr = msgs.back().data;
  // The value is the last part of the attribute message, so its final 8 bytes are the address
  // written for the reference.
  EXPECT_EQ(le(attr, attr.size() - 8, 8), child(f, 48, "g"));
}

TEST(Finish, OutputIsDeterministicWhateverThePool) {
  auto build = [] {
    Writer w;
    std::vector<float> values(300 * 200);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 97) * 0.5f;
    const ObjectId g = w.add_group(0, "sweep").value();
    // The grid is 43 by 4, so 172 chunks are shared among the threads and need a two-level tree.
    // Chunks in the last row and column reach past the dataset, so assembly and fill are exercised
    // along with both filters.
    EXPECT_TRUE(w.add_dataset(g, "f", dataset(Value{Shape::simple({300, 200}), Data(values)}, StorageRequest::chunked({7, 64}), 6u, true)));
    EXPECT_TRUE(w.add_attribute(g, "names", Value::vector(VarString{{"a", "b"}, {}})));
    return finish(std::move(w));
  };
  const auto a = build();
  std::vector<std::uint8_t> b;
  {
    // Limits TBB to one thread for as long as this object lives; the scope ends the limit before
    // the last build runs.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    b = build();
  }
  EXPECT_EQ(a, b);
  // A second run on the full pool, since one match could be luck if the result depended on thread
  // timing.
  EXPECT_EQ(a, build());
}

}  // namespace
}  // namespace mirvok_radar_hdf5::write
