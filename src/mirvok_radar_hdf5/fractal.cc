// Fractal heap header and object lookup.
#include "mirvok_radar_hdf5/fractal.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "mirvok_radar_hdf5/btree2.h"
#include "mirvok_radar_hdf5/checksum.h"

namespace mirvok_radar_hdf5::fractal {

using error::invalid;

// Turns fractal heap IDs into object bytes. The header is read first and yields the doubling-table
// numbers; object() then follows the type bits of an ID to bytes inside the ID itself, to a huge
// object, or through the block table to a managed one. Results are views into the file bytes or
// into buffers the heap owns, so they must not outlive either. Work is charged to the caller's
// budget, which saturates instead of wrapping and fails past the limit; the verified, decoded and
// huge members keep finished block checks and index reads from being charged twice.
error::Status charge(uint64_t& budget, uint64_t n) {
  budget = bytes::saturating_add(budget, n);
  if (budget > error::MAX_FRACTAL_BUDGET)
    return std::unexpected(error::limit(fmt::format(
        "fractal heaps exceed {} checksummed, inflated or indexed bytes per file (limit)", error::MAX_FRACTAL_BUDGET)));
  return {};
}

namespace {
// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, but 12 & 11 is 8.
// Zero would pass that test, so it is excluded first.
bool pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }
// The argument must not be zero, because __builtin_clzll(0) is undefined.
unsigned log2u(uint64_t v) { return static_cast<unsigned>(63 - __builtin_clzll(v)); }
// Smallest whole number of bytes that can hold v: 255 gives 7 / 8 + 1 = 1, and 256 gives 8 / 8 + 1
// = 2.
uint8_t bytes_needed(uint64_t v) {
  if (v == 0) return 1;
  return static_cast<uint8_t>(log2u(v) / 8 + 1);
}
}  // namespace

// Fields are taken strictly in file order, since each position depends on the address and length
// sizes of the file. The derived members are filled in last, once the checksum and the table
// parameters have passed.
error::Result<FractalHeap> FractalHeap::read(const space::Space& space, uint64_t address) {
  H5_TRY(space.expect_signature(address, "FRHP"));
  H5_TRY_ASSIGN(uint64_t start, space.abs(address));
  bytes::Cursor c(space.bytes.subspan(start), start);
  H5_TRY(c.skip(4));
  H5_TRY_ASSIGN(uint8_t version, c.u8());
  if (version != 0) return std::unexpected(error::invalid_at(start, fmt::format("fractal heap version {} unsupported", version)));
  FractalHeap h;
  h.address = address;
  h.offset = start;
  uint8_t O = space.offset_size, L = space.length_size;
  H5_TRY_ASSIGN(h.id_length, c.u16());
  H5_TRY_ASSIGN(uint16_t filter_len, c.u16());
  H5_TRY_ASSIGN(uint8_t flags, c.u8());
  H5_TRY_ASSIGN(h.max_managed, c.u32());
  H5_TRY(c.skip(L));
  H5_TRY_ASSIGN(h.huge_btree, c.addr(O));
  H5_TRY(c.skip(L));
  H5_TRY(c.skip(O));
  H5_TRY(c.skip(size_t{8} * L));
  H5_TRY_ASSIGN(h.table_width, c.u16());
  H5_TRY_ASSIGN(h.start_block, c.uint(L));
  H5_TRY_ASSIGN(h.max_direct, c.uint(L));
  H5_TRY_ASSIGN(h.max_heap_bits, c.u16());
  H5_TRY(c.skip(2));
  H5_TRY_ASSIGN(h.root, c.addr(O));
  H5_TRY_ASSIGN(h.root_rows, c.u16());
  // The root block's stored size, its filter mask and the pipeline are present only when the
  // filter length is non-zero. The two root values matter only if the root is itself a direct
  // block.
  if (filter_len != 0) {
    H5_TRY_ASSIGN(h.root_filtered_size, c.uint(L));
    H5_TRY_ASSIGN(h.root_filter_mask, c.u32());
    uint64_t at = c.offset();
    H5_TRY_ASSIGN(bytes::Bytes fb, c.take(filter_len));
    H5_TRY_ASSIGN(h.pipeline, filters::parse(fb, at));
  }
  // Taken before the stored checksum is read, so that the checksum covers all header bytes in
  // front of it but not itself.
  size_t covered = c.pos();
  H5_TRY_ASSIGN(uint32_t stored, c.u32());
  H5_TRY(space::check_checksum(space.verify_checksums, stored, start, space.bytes.subspan(start, covered), "fractal heap header"));
  h.checksummed = (flags & 2) != 0;
  // The row arithmetic in managed() works with log2 of these sizes and is exact only for non-zero
  // powers of two. The bound of 64 heap bits keeps an offset within 8 bytes.
  if (h.id_length == 0 || !pow2(h.table_width) || !pow2(h.start_block) || !pow2(h.max_direct) ||
      h.max_direct < h.start_block || h.max_heap_bits < 1 || h.max_heap_bits > 64)
    return std::unexpected(error::invalid_at(start, "fractal heap doubling table parameters are invalid"));
  if (h.max_direct > error::MAX_DIRECT_BLOCK)
    return std::unexpected(error::limit(fmt::format("fractal heap direct blocks of {} bytes (limit {})", h.max_direct, error::MAX_DIRECT_BLOCK)));
  // Rounds bits up to whole bytes: 32 bits take 4 bytes, 33 take 5.
  h.heap_offset_size = static_cast<uint8_t>((h.max_heap_bits + 7) / 8);
  // An object's length is bounded both by the largest direct block and by the largest managed
  // object, so the narrower width is the one stored in IDs. With 65536 and 200 the widths are 2
  // and 1, giving 1.
  h.heap_length_size = std::min<uint8_t>(static_cast<uint8_t>((log2u(h.max_direct) + 7) / 8), bytes_needed(h.max_managed));
  // A largest direct block of one byte has log2 0 and would give a width of 0.
  if (h.heap_length_size == 0) h.heap_length_size = 1;
  // Rows 0 and 1 both use the starting size and each later row doubles it, hence the 2. Going from
  // 512 to 65536 gives 16 - 9 + 2 = 9 direct rows, 0 to 8.
  h.max_direct_rows = log2u(h.max_direct) - log2u(h.start_block) + 2;
  // log2 of the bytes that row 0 spans: 4 blocks of 512 are 2048 bytes, so 11.
  h.first_row_bits = log2u(h.start_block) + log2u(h.table_width);
  return h;
}

// The top two bits of the first byte are the version and the next two the type, so 0x00 is
// managed, 0x10 huge and 0x20 tiny. A managed lookup may fill the caches, and the returned view
// may point into them.
error::Result<bytes::Bytes> FractalHeap::object(const space::Space& space, bytes::Bytes id, uint64_t& budget) {
  if (id.empty()) return std::unexpected(invalid("empty fractal heap ID"));
  uint8_t b0 = static_cast<uint8_t>(id[0]);
  if ((b0 >> 6) != 0) return std::unexpected(invalid(fmt::format("fractal heap ID version {}", b0 >> 6)));
  unsigned type = (b0 >> 4) & 3;
  if (type == 3) return std::unexpected(invalid("fractal heap ID type 3 is reserved"));
  if (type == 2) {
    size_t len, at;
    // Short IDs keep the length minus one in four bits, so at most 16 bytes. Longer IDs use twelve
    // bits with the high four first: 0x21 then 0x02 means 0x102 + 1 = 259 bytes, starting at the
    // third byte.
    if (id_length <= 18) {
      len = (b0 & 0x0F) + 1u;
      at = 1;
    } else {
      if (id.size() < 2) return std::unexpected(invalid("short tiny heap ID"));
      len = ((size_t{b0} & 0x0F) << 8 | static_cast<uint8_t>(id[1])) + 1;
      at = 2;
    }
    if (at + len > id.size()) return std::unexpected(invalid("tiny fractal heap object overruns its ID"));
    // The bytes are copied because the view must outlast the caller's ID. Growing the outer vector
    // moves the inner ones without moving their storage, so views handed out earlier stay valid.
    copies.emplace_back(id.begin() + static_cast<ptrdiff_t>(at), id.begin() + static_cast<ptrdiff_t>(at + len));
    return bytes::Bytes(copies.back());
  }
  if (type == 1) return huge_object(space, id, budget);
  return managed(space, id, budget);
}

// The signature is tested on each call, the checksum only until it has matched once for this
// address. Filtered blocks must be passed in decoded form.
error::Status FractalHeap::check_direct(const space::Space& space, uint64_t address, bytes::Bytes block, uint64_t& budget) {
  uint64_t at = space.offset_of(address);
  if (block.size() < 4 || std::memcmp(block.data(), "FHDB", 4) != 0)
    return std::unexpected(error::invalid_at(at, "expected FHDB signature"));
  if (checksummed && !verified.contains(address)) {
    H5_TRY(charge(budget, block.size()));
    // The checksum follows the signature, a version byte, the heap header address and the block
    // offset: with 8-byte addresses and 4-byte offsets that is 5 + 8 + 4 = 17.
    size_t pos = 5 + size_t{space.offset_size} + heap_offset_size;
    if (block.size() < pos + 4) return std::unexpected(error::invalid_at(at, "fractal heap direct block checksum"));
    uint32_t stored = static_cast<uint32_t>(bytes::load_uint(block.data() + pos, 4));
    // This checksum lies inside the range it covers and is computed with its own four bytes as
    // zero, so that is done on a copy and the block stays unchanged.
    std::vector<std::byte> copy(block.begin(), block.end());
    std::memset(copy.data() + pos, 0, 4);
    uint32_t computed = checksum::lookup3(copy);
    if (stored != computed) return std::unexpected(error::checksum_mismatch("fractal heap direct block", at, stored, computed));
    verified.insert(address);
  }
  return {};
}

// The ID gives an offset in the heap's own linear space and a length. The walk finds the direct
// block that spans the offset, then cuts the object out of it.
error::Result<bytes::Bytes> FractalHeap::managed(const space::Space& space, bytes::Bytes id, uint64_t& budget) {
  bytes::Cursor c(id, 0);
  H5_TRY(c.skip(1));
  H5_TRY_ASSIGN(uint64_t hoff, c.uint(heap_offset_size));
  H5_TRY_ASSIGN(uint64_t len, c.uint(heap_length_size));
  if (len > error::MAX_DIRECT_BLOCK)
    return std::unexpected(error::limit(fmt::format("fractal heap object of {} bytes (limit {})", len, error::MAX_DIRECT_BLOCK)));
  if (root == bytes::UNDEF) return std::unexpected(invalid("managed object in a fractal heap without a root block"));
  uint8_t O = space.offset_size, L = space.length_size;
  uint64_t block_addr = root, block_start = 0, block_size = start_block;
  bool block_filtered = false;
  uint64_t fsize = 0;
  uint32_t fmask = 0;
  // With no rows the root is a direct block of the starting size, and its filter data comes from
  // the heap header instead of a parent entry.
  if (root_rows == 0) {
    block_filtered = filtered();
    fsize = root_filtered_size;
    fmask = root_filter_mask;
  } else {
    uint64_t ib_addr = root;
    unsigned rows = root_rows;
    uint64_t ib_start = 0;
    for (unsigned level = 0;; ++level) {
      // The level count also ends a walk through indirect blocks that point back at each other.
      if (level >= error::MAX_FRACTAL_DEPTH)
        return std::unexpected(error::limit(fmt::format("fractal heap deeper than {} indirect blocks (limit)", error::MAX_FRACTAL_DEPTH)));
      if (hoff < ib_start) return std::unexpected(invalid("fractal heap offset precedes its block"));
      uint64_t rel = hoff - ib_start;
      uint64_t row, col;
      uint64_t row0;
      if (__builtin_mul_overflow(uint64_t{table_width}, start_block, &row0)) return std::unexpected(invalid("fractal heap row size overflow"));
      // Row 0 is split evenly; beyond it the highest set bit picks the row. With 4 blocks of 512,
      // an offset of 6000 has log2 12, so row 12 - 11 + 1 = 2, whose blocks are 1024 bytes, and
      // column (6000 - 4096) / 1024 = 1.
      if (rel < row0) {
        row = 0;
        col = rel / start_block;
      } else {
        unsigned lg = log2u(rel);
        if (lg + 1 < first_row_bits) return std::unexpected(invalid("fractal heap row size overflow"));
        row = lg - first_row_bits + 1;
        if (row > 64 || row - 1 >= 64) return std::unexpected(invalid("fractal heap row size overflow"));
        uint64_t bs;
        if (row - 1 >= 64 || __builtin_mul_overflow(start_block, uint64_t{1} << (row - 1), &bs))
          return std::unexpected(invalid("fractal heap row size overflow"));
        col = (rel - (uint64_t{1} << lg)) / bs;
      }
      if (row >= rows || col >= table_width)
        return std::unexpected(invalid(fmt::format("fractal heap offset {} outside its table", hoff)));
      H5_TRY(space.expect_signature(ib_addr, "FHIB"));
      uint64_t ib_abs = space.offset_of(ib_addr);
      // Direct entries come first and carry a stored size and filter mask after the address when
      // the heap is filtered. Indirect entries are a bare address, so the two kinds need separate
      // strides.
      uint64_t drows = std::min<uint64_t>(rows, max_direct_rows), irows = rows - drows;
      uint64_t dentry = O + (filtered() ? uint64_t{L} + 4 : 0);
      uint64_t area, a2;
      if (__builtin_mul_overflow(drows * table_width, dentry, &area) ||
          __builtin_mul_overflow(irows * table_width, uint64_t{O}, &a2) || __builtin_add_overflow(area, a2, &area))
        return std::unexpected(error::invalid_at(ib_abs, "fractal heap indirect block size overflow"));
      if (area > error::MAX_DIRECT_BLOCK)
        return std::unexpected(error::limit(fmt::format("fractal heap indirect block of {} bytes (limit {})", area, error::MAX_DIRECT_BLOCK)));
      uint64_t hdr = 5 + uint64_t{O} + heap_offset_size;
      H5_TRY_ASSIGN(bytes::Bytes ib, space.slice(ib_addr, hdr + area + 4));
      // Charging and checking happen once per block address, however many objects are looked up
      // through it.
      if (!verified.contains(ib_addr)) {
        H5_TRY(charge(budget, ib.size()));
        uint32_t stored = static_cast<uint32_t>(bytes::load_uint(ib.data() + hdr + area, 4));
        H5_TRY(space::check_checksum(space.verify_checksums, stored, ib_abs, ib.first(hdr + area), "fractal heap indirect block"));
        verified.insert(ib_addr);
      }
      uint64_t child_addr;
      bool child_filtered = false;
      uint64_t cf_size = 0;
      uint32_t cf_mask = 0;
      if (row < drows) {
        uint64_t e = (row * table_width + col) * dentry;
        bytes::Cursor ec(ib.subspan(hdr + e, dentry), ib_abs + hdr + e);
        H5_TRY_ASSIGN(child_addr, ec.addr(O));
        if (filtered()) {
          H5_TRY_ASSIGN(cf_size, ec.uint(L));
          H5_TRY_ASSIGN(cf_mask, ec.u32());
          child_filtered = true;
        }
      } else {
        // Indirect entries start after all direct ones, so the row is counted from the first
        // indirect row.
        uint64_t e = drows * table_width * dentry + ((row - drows) * table_width + col) * O;
        bytes::Cursor ec(ib.subspan(hdr + e, O), ib_abs + hdr + e);
        H5_TRY_ASSIGN(child_addr, ec.addr(O));
      }
      uint64_t child_size, child_start;
      if (row == 0) {
        child_size = start_block;
        child_start = col * start_block;
      } else {
        // Row r from 1 on starts at row0 << (r - 1), with blocks of start_block << (r - 1). In the
        // example above, row 2 starts at 4096 and column 1 at 4096 + 1024 = 5120.
        uint64_t scale = uint64_t{1} << (row - 1);
        uint64_t row_start;
        if (__builtin_mul_overflow(row0, scale, &row_start)) return std::unexpected(invalid("fractal heap row offset overflow"));
        if (__builtin_mul_overflow(start_block, scale, &child_size)) return std::unexpected(invalid("fractal heap row size overflow"));
        uint64_t colpart;
        if (__builtin_mul_overflow(col, child_size, &colpart) || __builtin_add_overflow(row_start, colpart, &child_start))
          return std::unexpected(invalid("fractal heap block offset overflow"));
      }
      // Up to here the start was relative to this indirect block; the next level and the final cut
      // need it relative to the whole heap.
      if (__builtin_add_overflow(ib_start, child_start, &child_start))
        return std::unexpected(invalid("fractal heap block offset overflow"));
      if (child_addr == bytes::UNDEF)
        return std::unexpected(invalid(fmt::format("fractal heap object at offset {} is not allocated", hoff)));
      if (row < max_direct_rows) {
        block_addr = child_addr;
        block_start = child_start;
        block_size = child_size;
        block_filtered = child_filtered;
        fsize = cf_size;
        fmask = cf_mask;
        break;
      }
      ib_addr = child_addr;
      ib_start = child_start;
      // A child table has just enough rows to span its size. For 131072 bytes and a first row of
      // 2048 that is 17 + 1 - 11 = 7 rows, as 2048 << 6 is 131072.
      rows = log2u(child_size) + 1 - first_row_bits;
    }
  }
  uint64_t s = hoff - block_start, e;
  if (hoff < block_start || __builtin_add_overflow(s, len, &e)) return std::unexpected(invalid("fractal heap object range overflow"));
  // Heap offsets count the block's own header too, so an object that starts before this many bytes
  // would overlap the header and is rejected below.
  uint64_t dh = 5 + uint64_t{O} + heap_offset_size + (checksummed ? 4 : 0);
  bytes::Bytes block;
  if (!block_filtered) {
    H5_TRY_ASSIGN(block, space.slice(block_addr, block_size));
    H5_TRY(check_direct(space, block_addr, block, budget));
  } else {
    auto it = decoded.find(block_addr);
    if (it == decoded.end()) {
      if (fsize > error::MAX_DIRECT_BLOCK)
        return std::unexpected(error::limit(fmt::format("filtered fractal heap block of {} bytes (limit {})", fsize, error::MAX_DIRECT_BLOCK)));
      // Charged before the filters run, so a spent budget stops the lookup before anything is
      // inflated.
      H5_TRY(charge(budget, fsize + block_size));
      H5_TRY_ASSIGN(bytes::Bytes stored, space.slice(block_addr, fsize));
      H5_TRY_ASSIGN(std::vector<std::byte> out, filters::apply_inverse(stored, pipeline, fmask, 1, block_size));
      if (out.size() > block_size) out.resize(block_size);
      // The signature and checksum belong to the unfiltered bytes, so the check comes after
      // decoding, and only a block that passes is cached. Views into the map's vectors survive
      // later insertions.
      H5_TRY(check_direct(space, block_addr, out, budget));
      it = decoded.emplace(block_addr, std::move(out)).first;
    }
    block = it->second;
  }
  if (s < dh || e > block.size())
    return std::unexpected(invalid(fmt::format("fractal heap object [{}, {}) outside its {}-byte block", s, e, block.size())));
  return block.subspan(s, len);
}

// Loads all huge-object records into a map keyed by object number. The map is built locally and
// stored only on success, so after a failure the index stays unset and the next lookup reads it
// again.
error::Status FractalHeap::read_huge_index(const space::Space& space, uint64_t& budget) {
  if (huge_btree == bytes::UNDEF) return std::unexpected(invalid("huge fractal heap object without a huge-object B-tree"));
  uint8_t O = space.offset_size, L = space.length_size;
  std::unordered_map<uint64_t, HugeEntry> index;
  bool f = filtered();
  uint8_t type = f ? 2 : 1;
  // Smallest record accepted: with 8-byte addresses and lengths, 24 bytes unfiltered and 36
  // filtered.
  uint64_t min = f ? uint64_t{O} + L + 4 + L + L : uint64_t{O} + L + L;
  auto on_record = [&](bytes::Bytes rec) -> error::Status {
    H5_TRY(charge(budget, rec.size()));
    bytes::Cursor c(rec, 0);
    HugeEntry e;
    H5_TRY_ASSIGN(e.address, c.addr(O));
    H5_TRY_ASSIGN(e.length, c.uint(L));
    if (f) {
      e.filtered = true;
      H5_TRY_ASSIGN(e.filter_mask, c.u32());
      H5_TRY_ASSIGN(e.memory_size, c.uint(L));
    }
    H5_TRY_ASSIGN(uint64_t number, c.uint(L));
    // If a number occurs twice, the first record stays.
    index.emplace(number, e);
    return {};
  };
  H5_TRY(btree2::for_each_record(space, huge_btree, {type}, min, on_record));
  huge = std::move(index);
  return {};
}

error::Result<bytes::Bytes> FractalHeap::huge_object(const space::Space& space, bytes::Bytes id, uint64_t& budget) {
  uint8_t O = space.offset_size, L = space.length_size;
  HugeEntry e;
  bool f = filtered();
  uint64_t direct_min = f ? uint64_t{O} + L + 4 + L : uint64_t{O} + L;
  // An ID with room for the location after its first byte holds it directly; otherwise it holds a
  // number to look up in the B-tree. Unfiltered with 8-byte sizes, that takes an ID length of at
  // least 17.
  if (id_length > direct_min) {
    bytes::Cursor c(id, 0);
    H5_TRY(c.skip(1));
    H5_TRY_ASSIGN(e.address, c.addr(O));
    H5_TRY_ASSIGN(e.length, c.uint(L));
    if (f) {
      e.filtered = true;
      H5_TRY_ASSIGN(e.filter_mask, c.u32());
      H5_TRY_ASSIGN(e.memory_size, c.uint(L));
    }
  } else {
    size_t w = std::min<size_t>(8, id_length - 1u);
    if (id.size() <= w) return std::unexpected(invalid("short huge heap ID"));
    uint64_t number = bytes::load_uint(id.data() + 1, w);
    if (!huge) H5_TRY(read_huge_index(space, budget));
    auto it = huge->find(number);
    if (it == huge->end()) return std::unexpected(invalid(fmt::format("huge fractal heap object {} not found", number)));
    e = it->second;
  }
  if (e.length > error::MAX_DIRECT_BLOCK)
    return std::unexpected(error::limit(fmt::format("huge fractal heap object of {} bytes (limit {})", e.length, error::MAX_DIRECT_BLOCK)));
  H5_TRY_ASSIGN(bytes::Bytes stored, space.slice(e.address, e.length));
  if (!e.filtered) return stored;
  if (e.memory_size > error::MAX_DIRECT_BLOCK)
    return std::unexpected(error::limit(fmt::format("huge fractal heap object of {} bytes (limit {})", e.memory_size, error::MAX_DIRECT_BLOCK)));
  // Decoded huge objects are not cached by ID, so each call charges the budget and adds another
  // buffer to copies.
  H5_TRY(charge(budget, e.length + e.memory_size));
  H5_TRY_ASSIGN(std::vector<std::byte> out, filters::apply_inverse(stored, pipeline, e.filter_mask, 1, e.memory_size));
  if (out.size() > e.memory_size) out.resize(e.memory_size);
  copies.push_back(std::move(out));
  return bytes::Bytes(copies.back());
}

}  // namespace mirvok_radar_hdf5::fractal
