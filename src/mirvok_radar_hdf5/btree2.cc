// Version-2 B-tree reading.
#include "mirvok_radar_hdf5/btree2.h"

#include <fmt/format.h>

#include <algorithm>

namespace mirvok_radar_hdf5::btree2 {

namespace {
// Gives the fewest bytes that hold v: 255 needs 1, 256 needs 2. Zero is handled apart because
// __builtin_clzll is undefined for it.
uint8_t bytes_for(uint64_t v) {
  if (v == 0) return 1;
  return static_cast<uint8_t>((63 - __builtin_clzll(v)) / 8 + 1);
}
}  // namespace

// Reads the fixed header fields, then derives from the node and record sizes how many records a
// node can hold at each depth and how wide the counts in child pointers are. Walk::node relies on
// these tables to find its way through a node.
error::Result<Header> header(const space::Space& space, uint64_t address) {
  H5_TRY(space.expect_signature(address, "BTHD"));
  H5_TRY_ASSIGN(uint64_t start, space.abs(address));
  bytes::Cursor c(space.bytes.subspan(start), start);
  H5_TRY(c.skip(4));
  Header h;
  h.offset = start;
  H5_TRY_ASSIGN(uint8_t version, c.u8());
  if (version != 0) return std::unexpected(error::invalid_at(start, fmt::format("v2 B-tree version {} unsupported", version)));
  H5_TRY_ASSIGN(h.record_type, c.u8());
  H5_TRY_ASSIGN(h.node_size, c.u32());
  H5_TRY_ASSIGN(h.record_size, c.u16());
  H5_TRY_ASSIGN(h.depth, c.u16());
  H5_TRY(c.skip(2));
  H5_TRY_ASSIGN(h.root, c.addr(space.offset_size));
  H5_TRY_ASSIGN(h.root_records, c.u16());
  H5_TRY(c.skip(space.length_size));
  // Taken before the stored checksum is read, so the hashed range runs from the signature up to
  // the checksum itself.
  size_t covered = c.pos();
  H5_TRY_ASSIGN(uint32_t stored, c.u32());
  H5_TRY(space::check_checksum(space.verify_checksums, stored, start, space.bytes.subspan(start, covered), "v2 B-tree header"));
  if (h.depth > error::MAX_BTREE2_DEPTH)
    return std::unexpected(error::limit(fmt::format("v2 B-tree depth {} (limit {})", h.depth, error::MAX_BTREE2_DEPTH)));
  // These bounds keep the division below from dividing by zero and n - 10 from wrapping.
  if (h.record_size == 0 || h.node_size < 11)
    return std::unexpected(error::invalid_at(start, "v2 B-tree node or record size is invalid"));
  if (h.node_size > error::MAX_BTREE2_NODE)
    return std::unexpected(error::limit(fmt::format("v2 B-tree nodes of {} bytes (limit {})", h.node_size, error::MAX_BTREE2_NODE)));
  uint32_t n = h.node_size, r = h.record_size;
  // Ten bytes of each node go to the 6-byte prefix and the 4-byte checksum. A 512-byte node with
  // 24-byte records holds 502 / 24 = 20 in a leaf.
  uint64_t leaf = (n - 10) / r;
  h.max_records.push_back(leaf);
  h.count_size = bytes_for(leaf);
  // A placeholder for leaves, so that the vector can be indexed by depth.
  h.total_count_size.push_back(0);
  uint64_t cumulative = leaf;
  for (unsigned u = 1; u <= h.depth; ++u) {
    // A child pointer is an address, a record count and, when the child is itself an inner node,
    // the total count below it. A node has one pointer more than records, so one p is set aside
    // before dividing. Continuing the example with 8-byte offsets, depth 1 has p = 9 and (512 -
    // 19) / 33 = 14 records.
    uint64_t p = uint64_t{space.offset_size} + h.count_size + (u > 1 ? h.total_count_size[u - 1] : 0);
    uint64_t avail = n > p + 10 ? n - (p + 10) : 0;
    uint64_t mr = avail / (p + r);
    h.max_records.push_back(mr);
    uint64_t next;
    // The most records a subtree can hold: 15 children of 20 plus 14 own records make 314, which
    // needs a 2-byte total. On overflow the sum sticks at the maximum, giving an 8-byte width.
    if (__builtin_mul_overflow(mr + 1, cumulative, &next) || __builtin_add_overflow(next, mr, &next)) next = bytes::UNDEF;
    cumulative = next;
    h.total_count_size.push_back(bytes_for(cumulative));
  }
  return h;
}

// Visits one subtree in key order. The count comes from the parent's pointer, or from the header
// for the root, as the node does not store it. The depth falls by one per level and 0 marks a
// leaf.
error::Status Walk::node(uint64_t address, uint64_t count, unsigned depth, const RecordFn& fn) {
  H5_TRY_ASSIGN(uint64_t start, space.abs(address));
  if (!visited.insert(address).second) return std::unexpected(error::invalid_at(start, "cycle in v2 B-tree"));
  if (visited.size() > error::MAX_BTREE_NODES)
    return std::unexpected(error::limit(fmt::format("v2 B-tree has more than {} nodes (limit)", error::MAX_BTREE_NODES)));
  // Saturating, so a huge claimed count cannot wrap the sum back under the limit.
  records = bytes::saturating_add(records, count);
  if (records > error::MAX_BTREE2_RECORDS)
    return std::unexpected(error::limit(fmt::format("v2 B-tree has more than {} records (limit)", error::MAX_BTREE2_RECORDS)));
  uint64_t cap = depth < header.max_records.size() ? header.max_records[depth] : 0;
  if (count > cap)
    return std::unexpected(error::invalid_at(start, fmt::format("v2 B-tree node claims {} records (capacity {})", count, cap)));
  H5_TRY(space.expect_signature(address, depth == 0 ? "BTLF" : "BTIN"));
  H5_TRY_ASSIGN(bytes::Bytes pre, space.slice(address, 6));
  if (static_cast<uint8_t>(pre[4]) != 0 || static_cast<uint8_t>(pre[5]) != header.record_type)
    return std::unexpected(error::invalid_at(start, "v2 B-tree node version or type mismatch"));
  uint64_t rec_bytes, ptr_bytes = 0, psize = 0;
  if (__builtin_mul_overflow(count, uint64_t{header.record_size}, &rec_bytes))
    return std::unexpected(error::invalid_at(start, "v2 B-tree node size overflow"));
  if (depth > 0) {
    // Must match the pointer layout that header() used for the capacities.
    psize = uint64_t{space.offset_size} + header.count_size + (depth > 1 ? header.total_count_size[depth - 1] : 0);
    if (__builtin_mul_overflow(count + 1, psize, &ptr_bytes))
      return std::unexpected(error::invalid_at(start, "v2 B-tree node size overflow"));
  }
  uint64_t total = 6 + rec_bytes;
  if (__builtin_add_overflow(total, ptr_bytes, &total) || __builtin_add_overflow(total, uint64_t{4}, &total))
    return std::unexpected(error::invalid_at(start, "v2 B-tree node size overflow"));
  // Nodes may overlap in a hostile file; bound the bytes one walk hashes.
  node_bytes = bytes::saturating_add(node_bytes, total);
  if (node_bytes > error::MAX_DATA_BYTES)
    return std::unexpected(error::limit(fmt::format("v2 B-tree nodes exceed {} bytes per walk (limit)", error::MAX_DATA_BYTES)));
  H5_TRY_ASSIGN(bytes::Bytes all, space.slice(address, total));
  uint32_t stored = static_cast<uint32_t>(bytes::load_uint(all.data() + total - 4, 4));
  H5_TRY(space::check_checksum(space.verify_checksums, stored, start, all.first(total - 4), "v2 B-tree node"));
  bytes::Bytes recs = all.subspan(6, rec_bytes);
  if (depth == 0) {
    // The callback gets a view of the record within the file bytes, and an error from it ends the
    // whole walk.
    for (uint64_t i = 0; i < count; ++i) H5_TRY(fn(recs.subspan(i * header.record_size, header.record_size)));
    return {};
  }
  struct Child {
    uint64_t address, count;
  };
  std::vector<Child> children;
  children.reserve(count + 1);
  bytes::Cursor pc(all.subspan(6 + rec_bytes, ptr_bytes), 0);
  for (uint64_t i = 0; i <= count; ++i) {
    Child ch;
    H5_TRY_ASSIGN(ch.address, pc.addr(space.offset_size));
    H5_TRY_ASSIGN(ch.count, pc.uint(header.count_size));
    if (depth > 1) H5_TRY(pc.skip(header.total_count_size[depth - 1]));
    children.push_back(ch);
  }
  // Child i holds the keys before record i, and the last child those after the last record. Two
  // records give child 0, record 0, child 1, record 1, child 2.
  for (uint64_t i = 0; i <= count; ++i) {
    H5_TRY(node(children[i].address, children[i].count, depth - 1, fn));
    if (i < count) H5_TRY(fn(recs.subspan(i * header.record_size, header.record_size)));
  }
  return {};
}

error::Result<Header> for_each_record(const space::Space& space, uint64_t address, std::initializer_list<uint8_t> types,
                                      uint64_t min_record_size, const RecordFn& fn) {
  H5_TRY_ASSIGN(Header h, header(space, address));
  if (std::find(types.begin(), types.end(), h.record_type) == types.end()) {
    std::string list = "[";
    bool first = true;
    for (uint8_t t : types) {
      if (!first) list += ", ";
      list += std::to_string(t);
      first = false;
    }
    list += "]";
    return std::unexpected(error::invalid_at(h.offset, fmt::format("v2 B-tree holds records of type {} (need {})", h.record_type, list)));
  }
  if (h.record_size < min_record_size)
    return std::unexpected(error::invalid_at(h.offset, fmt::format("v2 B-tree records of type {} are {} bytes (need at least {})",
                                                                   h.record_type, h.record_size, min_record_size)));
  // An empty tree is not an error: fn is not called and the header is still returned.
  if (h.root != bytes::UNDEF && h.root_records > 0) {
    Walk w{space, h, {}, 0, 0};
    H5_TRY(w.node(h.root, h.root_records, h.depth, fn));
  }
  return h;
}

}  // namespace mirvok_radar_hdf5::btree2
