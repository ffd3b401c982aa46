// Version-1 B-tree walks. A child's level must be its parent's level minus one (the format's
// rule), which also bounds the recursion depth by the root's level.
#include "mirvok_radar_hdf5/btree1.h"

#include <fmt/format.h>

#include "mirvok_radar_hdf5/chunks.h"

namespace mirvok_radar_hdf5::btree1 {

namespace {
const char* kind_name(NodeKind k) { return k == NodeKind::Group ? "group" : "chunk"; }

// The root is checked with no expected level, so it may have any. Below a node of level 2 the
// expected level is 1, and the message adds one back to name the parent's level.
error::Status check_level(const space::Space& space, uint64_t address, NodeKind kind, unsigned level,
                          std::optional<unsigned> expected) {
  if (expected && level != *expected)
    return std::unexpected(error::invalid_at(space.offset_of(address),
                                             fmt::format("HDF5 {} B-tree node of level {} below a node of level {}",
                                                         kind_name(kind), level, *expected + 1)));
  return {};
}
}  // namespace

// Checks the part common to both node kinds and returns a cursor standing at the first key. The
// same visited set must be passed through a whole walk, since both the cycle check and the node
// limit depend on it.
error::Result<NodeHeader> node_header(const space::Space& space, uint64_t address, NodeKind kind, Visited& visited) {
  H5_TRY_ASSIGN(uint64_t start, space.abs(address));
  // A node reached a second time fails even when two different parents point to it, so no entry or
  // chunk is collected twice.
  if (visited.contains(address))
    return std::unexpected(error::invalid_at(start, fmt::format("cycle in HDF5 {} B-tree", kind_name(kind))));
  visited.insert(address);
  if (visited.size() > error::MAX_BTREE_NODES)
    return std::unexpected(error::limit(fmt::format("HDF5 B-tree has more than {} nodes (limit)", error::MAX_BTREE_NODES)));
  H5_TRY(space.expect_signature(address, "TREE"));
  bytes::Cursor c(space.bytes.subspan(start), start);
  H5_TRY(c.skip(4));
  H5_TRY_ASSIGN(uint8_t type, c.u8());
  H5_TRY_ASSIGN(uint8_t level, c.u8());
  H5_TRY_ASSIGN(uint16_t entries, c.u16());
  // The two sibling addresses (16 bytes with 8-byte offsets) are not followed, because the walks
  // reach nodes through their parents.
  H5_TRY(c.skip(2 * size_t{space.offset_size}));
  if (type != static_cast<uint8_t>(kind))
    return std::unexpected(error::invalid_at(start, fmt::format("expected {} B-tree node", kind_name(kind))));
  return NodeHeader{entries, level, c};
}

namespace {

// Reads one symbol table node, the level below the group B-tree's leaves. Entries read before a
// failure stay in the vector.
error::Status symbol_node(const space::Space& space, uint64_t address, std::vector<SymbolEntry>& entries) {
  H5_TRY(space.expect_signature(address, "SNOD"));
  H5_TRY_ASSIGN(uint64_t start, space.abs(address));
  bytes::Bytes all = space.bytes.subspan(start);
  if (all.size() < 6) return std::unexpected(error::truncated(start, 6, all.size()));
  // The entry count sits in bytes 6 and 7 and load_uint checks no bounds, so both must be known to
  // exist first. With 7 bytes left the error reports 2 needed and 1 present.
  if (all.size() < 8) return std::unexpected(error::truncated(start + 6, 2, all.size() - 6));
  uint16_t n = static_cast<uint16_t>(bytes::load_uint(all.data() + 6, 2));
  bytes::Cursor c(all, start);
  H5_TRY(c.skip(8));
  for (unsigned i = 0; i < n; ++i) {
    if (entries.size() >= error::MAX_ENTRIES)
      return std::unexpected(error::limit(fmt::format("HDF5 group has more than {} entries (limit)", error::MAX_ENTRIES)));
    SymbolEntry e;
    H5_TRY_ASSIGN(e.name_offset, c.uint(space.offset_size));
    H5_TRY_ASSIGN(e.address, c.addr(space.offset_size));
    entries.push_back(e);
    // The rest of an entry is stepped over only when another follows, so a file that ends right
    // after the last address still reads. With 8-byte offsets an entry spans 8 + 8 + 24 = 40
    // bytes.
    if (i + 1 < n) H5_TRY(c.skip(24));
  }
  return {};
}

error::Status group_walk(const space::Space& space, uint64_t address, std::vector<SymbolEntry>& entries,
                         Visited& visited, std::optional<unsigned> expected_level) {
  H5_TRY_ASSIGN(NodeHeader h, node_header(space, address, NodeKind::Group, visited));
  H5_TRY(check_level(space, address, NodeKind::Group, h.level, expected_level));
  for (unsigned i = 0; i < h.entries; ++i) {
    // Each child address is preceded by a key. Since every child is visited, the keys are not
    // needed, and the one after the last child is never read.
    H5_TRY(h.cursor.skip(space.length_size));
    H5_TRY_ASSIGN(uint64_t child, h.cursor.addr(space.offset_size));
    if (h.level > 0) {
      H5_TRY(group_walk(space, child, entries, visited, h.level - 1u));
    } else {
      H5_TRY(symbol_node(space, child, entries));
    }
  }
  return {};
}

// Descends depth first like group_walk, but the keys matter here: at level 0 each key and its
// child address together describe one chunk. In higher nodes the record is filled just to get at
// the child address and is then dropped.
error::Status chunk_walk(const space::Space& space, uint64_t address, size_t rank, std::vector<chunks::ChunkRecord>& out,
                         Visited& visited, std::optional<unsigned> expected_level) {
  H5_TRY_ASSIGN(NodeHeader h, node_header(space, address, NodeKind::Chunk, visited));
  H5_TRY(check_level(space, address, NodeKind::Chunk, h.level, expected_level));
  for (unsigned i = 0; i < h.entries; ++i) {
    chunks::ChunkRecord r;
    H5_TRY_ASSIGN(uint32_t size, h.cursor.u32());
    H5_TRY_ASSIGN(r.filter_mask, h.cursor.u32());
    r.size = size;
    r.offsets.reserve(rank);
    for (size_t d = 0; d < rank; ++d) {
      H5_TRY_ASSIGN(uint64_t o, h.cursor.u64());
      r.offsets.push_back(o);
    }
    // A key holds one more 8-byte offset than the dataset has dimensions, and it must be passed to
    // reach the address. For rank 2 the key takes 4 + 4 + 16 + 8 = 32 bytes.
    H5_TRY(h.cursor.skip(8));
    H5_TRY_ASSIGN(r.address, h.cursor.addr(space.offset_size));
    if (h.level > 0) {
      H5_TRY(chunk_walk(space, r.address, rank, out, visited, h.level - 1u));
    } else {
      if (out.size() >= error::MAX_CHUNKS)
        return std::unexpected(error::limit(fmt::format("HDF5 dataset has more than {} chunks (limit)", error::MAX_CHUNKS)));
      out.push_back(std::move(r));
    }
  }
  return {};
}

}  // namespace

error::Status group_node(const space::Space& space, uint64_t address, std::vector<SymbolEntry>& entries, Visited& visited) {
  return group_walk(space, address, entries, visited, std::nullopt);
}

// The rank must not count the extra key offset, or the reads would drift out of step. Each call
// has its own visited set, whereas group_node shares the caller's.
error::Result<std::vector<chunks::ChunkRecord>> chunks(const space::Space& space, uint64_t address, size_t rank) {
  std::vector<chunks::ChunkRecord> out;
  Visited visited;
  H5_TRY(chunk_walk(space, address, rank, out, visited, std::nullopt));
  return out;
}

}  // namespace mirvok_radar_hdf5::btree1
