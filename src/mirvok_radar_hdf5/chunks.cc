// Chunk indexes (version-1 B-tree, single chunk, implicit, fixed array, extensible array,
// version-2 B-tree) and chunk assembly.
#include "mirvok_radar_hdf5/chunks.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "mirvok_radar_hdf5/btree1.h"
#include "mirvok_radar_hdf5/btree2.h"

namespace mirvok_radar_hdf5::chunks {

using bytes::UNDEF;
using error::invalid;
using error::invalid_at;

namespace {
// Adding the remainder test to the quotient rounds up without forming a + b - 1, which could
// overflow. For example 10 over 4 gives 2 + 1 = 3, and 8 over 4 gives 2.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }
// A product that does not fit becomes UNDEF instead of wrapping to a small number that could pass
// for a valid index.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UNDEF : r;
}
}  // namespace

// Rounds up, so a partly filled chunk at the edge counts as a chunk: an extent of 10 with chunks
// of 4 gives 3. The loop stops at the shorter vector, so a rank mismatch shortens the result;
// collect and assemble check the ranks themselves.
std::vector<uint64_t> Geometry::chunk_counts() const {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < dims.size() && i < chunk.size(); ++i) out.push_back(ceil_div(dims[i], chunk[i]));
  return out;
}
std::vector<uint64_t> Geometry::max_chunk_counts() const {
  std::vector<uint64_t> out;
  // UNDEF marks an unlimited dimension and is passed through undivided, because the array indexes
  // test for it by that value.
  for (size_t i = 0; i < max_dims.size() && i < chunk.size(); ++i)
    out.push_back(max_dims[i] == UNDEF ? UNDEF : ceil_div(max_dims[i], chunk[i]));
  return out;
}

// Row-major strides: counts {3, 4, 5} give {20, 5, 1}. The first count never enters a product, and
// extensible_array relies on this by placing its unlimited dimension first.
std::vector<uint64_t> down(const std::vector<uint64_t>& counts) {
  std::vector<uint64_t> s(counts.size(), 1);
  for (size_t i = counts.size(); i-- > 1;) s[i - 1] = sat_mul(s[i], counts[i]);
  return s;
}

namespace {

// Size in bytes of one decoded chunk, element size times every chunk extent. It also serves as the
// stored size of chunks that have no filters.
error::Result<uint64_t> chunk_bytes(const Geometry& g) {
  uint64_t n = g.element_size;
  bool over = false;
  // The flag is sticky: once a product wraps, later factors could bring n back under the limit, so
  // the overflow must be remembered until the test below.
  for (uint64_t c : g.chunk) over |= __builtin_mul_overflow(n, c, &n);
  if (over || n > error::MAX_DATA_BYTES)
    return std::unexpected(error::limit(fmt::format("HDF5 chunk exceeds {} bytes (limit)", error::MAX_DATA_BYTES)));
  return n;
}

// Multiplies the counts to bound a grid walk before it begins. The array indexes call it for the
// limit check alone, while the implicit index also reserves space from the result.
error::Result<uint64_t> grid_positions(const std::vector<uint64_t>& counts) {
  uint64_t n = 1;
  for (uint64_t c : counts)
    if (__builtin_mul_overflow(n, c, &n)) return std::unexpected(invalid("HDF5 chunk count overflow"));
  if (n > error::MAX_CHUNKS)
    return std::unexpected(error::limit(fmt::format("HDF5 dataset has {} chunks (limit {})", n, error::MAX_CHUNKS)));
  return n;
}

// Row-major odometer over the grid; stops at the first error.
error::Status for_each_coordinate(const std::vector<uint64_t>& counts,
                                  const std::function<error::Status(const std::vector<uint64_t>&)>& fn) {
  // An axis without chunks leaves nothing to visit. Without this test the loop below would still
  // call fn once, at the all-zero position.
  for (uint64_t c : counts)
    if (c == 0) return {};
  std::vector<uint64_t> pos(counts.size(), 0);
  for (;;) {
    H5_TRY(fn(pos));
    // The last axis moves fastest and carries to the left. With counts {2, 3}, position (0, 2)
    // becomes (1, 0), and after (1, 2) the carry runs out of axis 0 and ends the walk.
    size_t d = counts.size();
    while (d > 0) {
      --d;
      if (++pos[d] < counts[d]) break;
      pos[d] = 0;
      if (d == 0) return {};
    }
    // With no axes there is nothing to advance, so fn has run once with an empty coordinate and
    // the walk ends here.
    if (counts.empty()) return {};
  }
}

// Turns a grid coordinate into one index: {1, 2, 3} with strides {20, 5, 1} gives 20 + 10 + 3 =
// 33. Both steps saturate, so an oversized coordinate cannot wrap round to a small index. There
// must be a stride for each coordinate.
uint64_t linear(const std::vector<uint64_t>& coords, const std::vector<uint64_t>& strides) {
  uint64_t v = 0;
  for (size_t i = 0; i < coords.size(); ++i) v = bytes::saturating_add(v, sat_mul(coords[i], strides[i]));
  return v;
}

// The stored checksum is the four bytes directly after the covered ones. Callers that parse with a
// cursor pass its position as `covered`, so they must have read every field up to the checksum,
// and nothing beyond it, before calling.
error::Status verify(const space::Space& space, bytes::Bytes b, size_t covered, const char* subject, uint64_t offset) {
  if (b.size() < covered + 4) return std::unexpected(invalid_at(offset, fmt::format("{} checksum missing", subject)));
  uint32_t stored = static_cast<uint32_t>(bytes::load_uint(b.data() + covered, 4));
  return space::check_checksum(space.verify_checksums, stored, offset, b.first(covered), subject);
}

// The entry at `index` or nothing when its address is undefined.
error::Result<std::optional<bytes::Bytes>> element(bytes::Bytes b, uint64_t index, uint64_t entry_size, uint8_t os) {
  uint64_t at;
  if (__builtin_mul_overflow(index, entry_size, &at)) return std::unexpected(invalid("array element offset overflow"));
  // Testing `at` against the size first keeps the subtraction from wrapping below zero.
  if (at > b.size() || b.size() - at < entry_size) return std::unexpected(invalid("array element out of range"));
  bytes::Bytes e = b.subspan(at, entry_size);
  // An entry begins with its chunk address. The width is capped by the entry itself and by the 8
  // bytes that fit the result.
  size_t w = std::min<size_t>({entry_size, os, 8});
  uint64_t a = bytes::normalise_addr(bytes::load_uint(e.data(), w), w);
  if (a == UNDEF) return std::optional<bytes::Bytes>{};
  return std::optional<bytes::Bytes>(e);
}

// Reads an address, then for filtered chunks a stored size and a four-byte filter mask. Which of
// the two layouts applies is decided from the entry length alone.
error::Result<ChunkRecord> chunk_from_entry(bytes::Bytes e, uint8_t os, uint64_t cbytes, const std::vector<uint64_t>& coords) {
  ChunkRecord r;
  r.offsets = coords;
  r.address = bytes::normalise_addr(bytes::load_uint(e.data(), std::min<size_t>(os, e.size())), os);
  // An entry with room for the address only describes an unfiltered chunk, whose stored size
  // equals its decoded size.
  if (e.size() <= os) {
    r.size = cbytes;
    return r;
  }
  // The size field has no fixed width; it is what remains after the address and the mask, and must
  // be 1 to 8 bytes. With 8-byte addresses a 14-byte entry leaves 14 - 8 - 4 = 2 bytes for the
  // size.
  if (e.size() < size_t{os} + 4 + 1 || e.size() - os - 4 > 8) return std::unexpected(invalid("filtered chunk entry size"));
  size_t w = e.size() - os - 4;
  r.size = bytes::load_uint(e.data() + os, w);
  r.filter_mask = static_cast<uint32_t>(bytes::load_uint(e.data() + os + w, 4));
  return r;
}

// Checks the header, then the data block, then looks up every chunk of the current grid by its
// linear index. Chunks with an undefined address, or in a page marked as unwritten, get no record.
error::Status fixed_array(const space::Space& space, uint64_t address, const Geometry& g, uint64_t cbytes,
                          std::vector<ChunkRecord>& out) {
  auto maxc = g.max_chunk_counts();
  for (uint64_t m : maxc)
    if (m == UNDEF) return std::unexpected(invalid("fixed array chunk index on an unlimited dimension"));
  // Entries are numbered over the maximum extent, so the strides come from the maximum counts
  // although the walk below covers only the current ones. Using the current counts here would pick
  // wrong entries whenever the two differ.
  auto strides = down(maxc);
  uint8_t os = space.offset_size;
  H5_TRY(space.expect_signature(address, "FAHD"));
  H5_TRY_ASSIGN(uint64_t hpos, space.abs(address));
  bytes::Cursor c(space.bytes.subspan(hpos), hpos);
  H5_TRY(c.skip(6));
  H5_TRY_ASSIGN(uint8_t entry_size, c.u8());
  H5_TRY_ASSIGN(uint8_t page_bits, c.u8());
  H5_TRY_ASSIGN(uint64_t nentries, c.uint(space.length_size));
  H5_TRY_ASSIGN(uint64_t dblock, c.addr(os));
  H5_TRY(verify(space, c.data(), c.pos(), "fixed array header", hpos));
  if (nentries > error::MAX_CHUNKS)
    return std::unexpected(error::limit(fmt::format("fixed array of {} entries (limit {})", nentries, error::MAX_CHUNKS)));
  // An entry must at least hold an address, and the bound on page_bits keeps the shift that
  // computes the page size well defined.
  if (entry_size < os || page_bits > 30) return std::unexpected(invalid_at(hpos, "fixed array entry size or page bits invalid"));
  H5_TRY(space.expect_signature(dblock, "FADB"));
  H5_TRY_ASSIGN(uint64_t dpos, space.abs(dblock));
  bytes::Bytes db = space.bytes.subspan(dpos);
  uint64_t prefix = 6 + uint64_t{os};
  uint64_t page = uint64_t{1} << page_bits;
  // An array that fits in one page is stored as a plain run with a single checksum. With page_bits
  // 10 a page holds 1024 entries, so 2500 entries take 3 pages and one bitmap byte.
  bool paged = page < nentries;
  bytes::Bytes entries, bitmap;
  uint64_t pages_start = 0;
  if (paged) {
    uint64_t npages = ceil_div(nentries, page);
    uint64_t bm = ceil_div(npages, 8);
    if (db.size() < prefix + bm) return std::unexpected(error::truncated(dpos, prefix + bm, db.size()));
    H5_TRY(verify(space, db, prefix + bm, "fixed array data block", dpos));
    bitmap = db.subspan(prefix, bm);
    // The first page follows the block prefix, the bitmap and the four-byte checksum over both.
    pages_start = prefix + bm + 4;
  } else {
    uint64_t n = nentries * entry_size;
    if (db.size() < prefix + n) return std::unexpected(error::truncated(dpos, prefix + n, db.size()));
    H5_TRY(verify(space, db, prefix + n, "fixed array data block", dpos));
    entries = db.subspan(prefix, n);
  }
  // Holds the page numbers already checksummed. Many chunks share a page, and without this set
  // each lookup would hash the whole page again.
  std::unordered_set<uint64_t> verified;
  // Called for its limit check only, so that an oversized grid is refused before the walk starts.
  H5_TRY_ASSIGN(uint64_t n, grid_positions(g.chunk_counts()));
  (void)n;
  return for_each_coordinate(g.chunk_counts(), [&](const std::vector<uint64_t>& coords) -> error::Status {
    uint64_t idx = linear(coords, strides);
    if (idx >= nentries) return std::unexpected(invalid(fmt::format("fixed array index {} >= {}", idx, nentries)));
    std::optional<bytes::Bytes> e;
    if (paged) {
      uint64_t p = idx / page;
      // Bitmap bits run from the highest bit of each byte down: page 10 is in byte 1, shifted
      // right by 7 - 2 = 5. A clear bit means the page was never written, so its bytes must not be
      // read or checksummed, and the walk goes on to the next chunk.
      if (p / 8 >= bitmap.size() || ((static_cast<uint8_t>(bitmap[p / 8]) >> (7 - p % 8)) & 1) == 0) return {};
      // Each page carries its own four-byte checksum. Multiplying by the full page size finds any
      // page, since only the last one can be shorter.
      uint64_t per = page * entry_size + 4;
      uint64_t at;
      if (__builtin_mul_overflow(p, per, &at) || __builtin_add_overflow(at, pages_start, &at))
        return std::unexpected(invalid("fixed array page address overflow"));
      // The last page holds just the remaining entries: of 2500 entries in pages of 1024, page 2
      // has 2500 - 2048 = 452. The checksum follows those entries directly, so the length has to
      // be exact.
      uint64_t count = std::min(page, nentries - p * page);
      uint64_t len = count * entry_size;
      if (at > db.size() || db.size() - at < len + 4) return std::unexpected(error::truncated(dpos + at, len + 4, at < db.size() ? db.size() - at : 0));
      bytes::Bytes pg = db.subspan(at, len + 4);
      if (verified.insert(p).second) H5_TRY(verify(space, pg, len, "fixed array page", dpos + at));
      H5_TRY_ASSIGN(e, element(pg.first(len), idx % page, entry_size, os));
    } else {
      H5_TRY_ASSIGN(e, element(entries, idx, entry_size, os));
    }
    // An undefined address means that no chunk is stored here. Leaving out the record keeps the
    // fill pattern in that part of the output.
    if (!e) return {};
    H5_TRY_ASSIGN(ChunkRecord r, chunk_from_entry(*e, os, cbytes, coords));
    out.push_back(std::move(r));
    return {};
  });
}

// A group of equally sized data blocks. `first_element` counts from the first element not held in
// the index block, and `first_block` is the number of data blocks in all earlier groups.
struct SuperBlock {
  uint64_t data_blocks, elements_per_block, first_element, first_block;
};

// Finds chunks in an array that can grow along one dimension. The first elements sit in the index
// block itself, the next in data blocks it points to directly, and the rest in data blocks reached
// through secondary blocks.
error::Status extensible_array(const space::Space& space, uint64_t address, const Geometry& g, uint64_t cbytes,
                               std::vector<ChunkRecord>& out) {
  auto maxc = g.max_chunk_counts();
  size_t unlimited = 0, ud = 0;
  for (size_t i = 0; i < maxc.size(); ++i)
    if (maxc[i] == UNDEF) {
      ++unlimited;
      ud = i;
    }
  if (unlimited != 1) return std::unexpected(invalid("extensible array chunk index needs exactly one unlimited dimension"));
  // The unlimited dimension goes first, where its count takes no part in the strides, so the index
  // of a chunk does not change as the dataset grows. Maximum counts {5, UNDEF, 4} give the order
  // {1, 0, 2} and the strides {20, 4, 1}.
  std::vector<size_t> order{ud};
  for (size_t i = 0; i < maxc.size(); ++i)
    if (i != ud) order.push_back(i);
  std::vector<uint64_t> swz;
  for (size_t i : order) swz.push_back(maxc[i]);
  auto strides = down(swz);
  uint8_t os = space.offset_size, ls = space.length_size;
  H5_TRY(space.expect_signature(address, "EAHD"));
  H5_TRY_ASSIGN(uint64_t hpos, space.abs(address));
  bytes::Cursor c(space.bytes.subspan(hpos), hpos);
  H5_TRY(c.skip(6));
  H5_TRY_ASSIGN(uint8_t esize, c.u8());
  H5_TRY_ASSIGN(uint8_t max_bits, c.u8());
  H5_TRY_ASSIGN(uint8_t ib_elems, c.u8());
  H5_TRY_ASSIGN(uint8_t db_min, c.u8());
  H5_TRY_ASSIGN(uint8_t sb_min_ptrs, c.u8());
  H5_TRY_ASSIGN(uint8_t page_bits, c.u8());
  // Six length-sized fields lie between the parameters and the index block address; the lookup
  // does not need them.
  H5_TRY(c.skip(size_t{6} * ls));
  H5_TRY_ASSIGN(uint64_t ib_addr, c.addr(os));
  H5_TRY(verify(space, c.data(), c.pos(), "extensible array header", hpos));
  auto pow2 = [](uint64_t v) { return v != 0 && (v & (v - 1)) == 0; };
  // The order of these tests matters: the power-of-two checks also reject zero, for which
  // __builtin_ctz is undefined, and the last comparison keeps max_bits - lg_db from wrapping in
  // the loop below.
  if (esize < os || page_bits > 30 || !pow2(sb_min_ptrs) || !pow2(db_min) || max_bits < 1 || max_bits > 64 ||
      static_cast<unsigned>(__builtin_ctz(db_min)) >= max_bits)
    return std::unexpected(invalid_at(hpos, "extensible array parameters are invalid"));
  unsigned lg_db = static_cast<unsigned>(__builtin_ctz(db_min));
  unsigned lg_ptr = static_cast<unsigned>(__builtin_ctz(sb_min_ptrs));
  std::vector<SuperBlock> sbs;
  uint64_t fe = 0, fb = 0;
  // Blocks per group and elements per block double in turn, so group s spans db_min * 2^s
  // elements. With db_min 16 the groups are 1x16, 1x32, 2x32 and 2x64, starting at elements 0, 16,
  // 48 and 112 and at blocks 0, 1, 2 and 4.
  for (unsigned s = 0; s <= max_bits - lg_db; ++s) {
    if (sbs.size() >= 128) return std::unexpected(invalid_at(hpos, "extensible array super block overflow"));
    unsigned e1 = s / 2, e2 = (s + 1) / 2;
    if (e1 >= 64 || e2 + lg_db >= 64) return std::unexpected(invalid_at(hpos, "extensible array super block overflow"));
    SuperBlock sb{uint64_t{1} << e1, (uint64_t{1} << e2) * db_min, fe, fb};
    uint64_t span;
    if (__builtin_mul_overflow(sb.data_blocks, sb.elements_per_block, &span))
      return std::unexpected(invalid_at(hpos, "extensible array super block overflow"));
    fe = bytes::saturating_add(fe, span);
    fb = bytes::saturating_add(fb, sb.data_blocks);
    sbs.push_back(sb);
  }
  // The index block addresses the data blocks of the first 2 * lg_ptr groups directly. With
  // sb_min_ptrs 4 that is 4 groups holding 1 + 1 + 2 + 2 = 6 data blocks, which matches 2 * (4 -
  // 1); later groups have one secondary block each.
  uint64_t ib_sbs = 2 * uint64_t{lg_ptr};
  uint64_t n_db_addrs = 2 * (uint64_t{sb_min_ptrs} - 1);
  uint64_t n_sb_addrs = sbs.size() > ib_sbs ? sbs.size() - ib_sbs : 0;
  // Without an index block no chunk has been stored, so the list stays empty and this is no error.
  if (ib_addr == UNDEF) return {};
  H5_TRY(space.expect_signature(ib_addr, "EAIB"));
  H5_TRY_ASSIGN(uint64_t ipos, space.abs(ib_addr));
  bytes::Cursor ic(space.bytes.subspan(ipos), ipos);
  H5_TRY(ic.skip(6 + size_t{os}));
  H5_TRY_ASSIGN(bytes::Bytes ib_elements, ic.take(uint64_t{ib_elems} * esize));
  std::vector<uint64_t> db_addrs, sb_addrs;
  for (uint64_t i = 0; i < n_db_addrs; ++i) {
    H5_TRY_ASSIGN(uint64_t a, ic.addr(os));
    db_addrs.push_back(a);
  }
  for (uint64_t i = 0; i < n_sb_addrs; ++i) {
    H5_TRY_ASSIGN(uint64_t a, ic.addr(os));
    sb_addrs.push_back(a);
  }
  H5_TRY(verify(space, ic.data(), ic.pos(), "extensible array index block", ipos));
  // Width in bytes of the block offset field, max_bits rounded up to whole bytes: 32 bits take 4.
  // Data blocks and secondary blocks both have this field in their prefix.
  size_t off_width = (max_bits + 7u) / 8u;
  uint64_t page = uint64_t{1} << page_bits;
  // The parsed form of one secondary block, kept by address so that the many chunks reached
  // through it parse and checksum it just once.
  struct Secondary {
    bytes::Bytes bitmap;
    std::vector<uint64_t> blocks;
    uint64_t pages_per_block = 0;
  };
  std::unordered_map<uint64_t, Secondary> secondaries;
  std::unordered_set<uint64_t> verified;
  // Data blocks may overlap in a hostile file; bound the bytes one read checksums.
  uint64_t hashed = 0;
  auto charge = [&](uint64_t n) -> error::Status {
    hashed = bytes::saturating_add(hashed, n);
    if (hashed > error::MAX_FRACTAL_BUDGET)
      return std::unexpected(error::limit(fmt::format("extensible array blocks exceed {} checksummed bytes per read (limit)", error::MAX_FRACTAL_BUDGET)));
    return {};
  };

  // Returns entry `within` of one data block, or nothing when its page is unwritten or its address
  // undefined. A block larger than one page is checked page by page, a smaller one as a whole.
  auto data_block_element = [&](uint64_t addr, uint64_t per_block, uint64_t within, bool page_written)
      -> error::Result<std::optional<bytes::Bytes>> {
    H5_TRY(space.expect_signature(addr, "EADB"));
    H5_TRY_ASSIGN(uint64_t dpos, space.abs(addr));
    bytes::Bytes db = space.bytes.subspan(dpos);
    uint64_t prefix = 6 + uint64_t{os} + off_width;
    if (per_block > page) {
      if (!page_written) return std::optional<bytes::Bytes>{};
      uint64_t k = within / page;
      uint64_t per = page * esize + 4, at;
      // Pages start after the block prefix and its four-byte checksum. Unlike in the fixed array
      // the page bitmap is not stored here but in the secondary block, which is why the caller
      // passes `page_written`.
      if (__builtin_mul_overflow(k, per, &at) || __builtin_add_overflow(at, prefix + 4, &at))
        return std::unexpected(invalid_at(dpos, "extensible array data block size overflow"));
      // Both the block and the page sizes are powers of two and the block is the larger, so it
      // divides into full pages and there is no short last page.
      uint64_t len = page * esize;
      if (at > db.size() || db.size() - at < len + 4)
        return std::unexpected(error::truncated(dpos + at, len + 4, at < db.size() ? db.size() - at : 0));
      bytes::Bytes pg = db.subspan(at, len + 4);
      if (verified.insert(dpos + at).second) {
        // Charged only for bytes not checksummed before in this call, and ahead of the hashing, so
        // the limit takes effect before the work is done.
        H5_TRY(charge(len));
        H5_TRY(verify(space, pg, len, "extensible array data block page", dpos + at));
      }
      return element(pg.first(len), within % page, esize, os);
    }
    uint64_t len;
    if (__builtin_mul_overflow(per_block, uint64_t{esize}, &len) || len > error::MAX_DATA_BYTES)
      return std::unexpected(invalid_at(dpos, "extensible array data block size overflow"));
    if (db.size() < prefix + len + 4) return std::unexpected(error::truncated(dpos, prefix + len + 4, db.size()));
    if (verified.insert(dpos).second) {
      H5_TRY(charge(prefix + len));
      H5_TRY(verify(space, db, prefix + len, "extensible array data block", dpos));
    }
    return element(db.subspan(prefix, len), within, esize, os);
  };

  H5_TRY_ASSIGN(uint64_t npos, grid_positions(g.chunk_counts()));
  (void)npos;
  return for_each_coordinate(g.chunk_counts(), [&](const std::vector<uint64_t>& coords) -> error::Status {
    std::vector<uint64_t> sc;
    // Coordinates must be put in the same order as the counts from which the strides were made.
    for (size_t i : order) sc.push_back(coords[i]);
    uint64_t v = linear(sc, strides);
    std::optional<bytes::Bytes> e;
    if (v < ib_elems) {
      H5_TRY_ASSIGN(e, element(ib_elements, v, esize, os));
    } else {
      // Group s starts at db_min * (2^s - 1), so the highest set bit of q is the group number.
      // With db_min 16 and 4 elements in the index block, v = 60 gives q = 56 / 16 + 1 = 4 and s =
      // 2; place is 56 - 48 = 8, which is entry 8 of block 0 in that group.
      uint64_t q = (v - ib_elems) / db_min + 1;
      uint64_t s = static_cast<uint64_t>(63 - __builtin_clzll(q));
      if (s >= sbs.size()) return std::unexpected(invalid(fmt::format("extensible array index {} beyond its super blocks", v)));
      const SuperBlock& sb = sbs[s];
      uint64_t place = v - ib_elems - sb.first_element;
      uint64_t block = place / sb.elements_per_block, within = place % sb.elements_per_block;
      if (s < ib_sbs) {
        uint64_t num = sb.first_block + block;
        if (num >= db_addrs.size()) return std::unexpected(invalid("extensible array data block index out of range"));
        // An undefined block address means that none of the block's elements refer to a stored
        // chunk.
        if (db_addrs[num] == UNDEF) return {};
        H5_TRY_ASSIGN(e, data_block_element(db_addrs[num], sb.elements_per_block, within, true));
      } else {
        uint64_t k = s - ib_sbs;
        if (k >= sb_addrs.size()) return std::unexpected(invalid("extensible array super block index out of range"));
        uint64_t sa = sb_addrs[k];
        if (sa == UNDEF) return {};
        auto it = secondaries.find(sa);
        if (it == secondaries.end()) {
          H5_TRY(space.expect_signature(sa, "EASB"));
          H5_TRY_ASSIGN(uint64_t spos, space.abs(sa));
          bytes::Cursor scur(space.bytes.subspan(spos), spos);
          H5_TRY(scur.skip(6 + size_t{os} + off_width));
          Secondary sec;
          bool paged = sb.elements_per_block > page;
          if (paged) {
            sec.pages_per_block = ceil_div(sb.elements_per_block, page);
            uint64_t bm;
            // The bitmap comes before the block addresses and its length depends on the group, so
            // it has to be taken first for the addresses to be read from the right place.
            if (__builtin_mul_overflow(ceil_div(sec.pages_per_block, 8), sb.data_blocks, &bm))
              return std::unexpected(invalid_at(spos, "extensible array secondary block size overflow"));
            H5_TRY_ASSIGN(sec.bitmap, scur.take(bm));
          }
          for (uint64_t i = 0; i < sb.data_blocks; ++i) {
            H5_TRY_ASSIGN(uint64_t a, scur.addr(os));
            sec.blocks.push_back(a);
          }
          H5_TRY(verify(space, scur.data(), scur.pos(), "extensible array secondary block", spos));
          it = secondaries.emplace(sa, std::move(sec)).first;
        }
        const Secondary& sec = it->second;
        if (block >= sec.blocks.size()) return std::unexpected(invalid("extensible array data block index out of range"));
        if (sec.blocks[block] == UNDEF) return {};
        bool written = true;
        if (sb.elements_per_block > page) {
          // Pages are numbered on through all data blocks of the group: with 4 pages per block,
          // page 1 of block 2 is bit 9, which is byte 1 shifted right by 6. A bit past the end of
          // the bitmap counts as unwritten.
          uint64_t bit = block * sec.pages_per_block + within / page;
          written = bit / 8 < sec.bitmap.size() && ((static_cast<uint8_t>(sec.bitmap[bit / 8]) >> (7 - bit % 8)) & 1);
        }
        H5_TRY_ASSIGN(e, data_block_element(sec.blocks[block], sb.elements_per_block, within, written));
      }
    }
    if (!e) return {};
    H5_TRY_ASSIGN(ChunkRecord r, chunk_from_entry(*e, os, cbytes, coords));
    out.push_back(std::move(r));
    return {};
  });
}

// Turns every record of the tree into a chunk record. Type 11 records carry a stored size and a
// filter mask, while type 10 records have neither and take the decoded chunk size.
error::Status btree2_chunks(const space::Space& space, uint64_t address, size_t rank, uint64_t cbytes,
                            std::vector<ChunkRecord>& out) {
  H5_TRY_ASSIGN(btree2::Header h, btree2::header(space, address));
  if (h.record_type != 10 && h.record_type != 11)
    return std::unexpected(invalid(fmt::format("v2 B-tree chunk index with record type {}", h.record_type)));
  uint8_t os = space.offset_size;
  size_t w = 0;
  if (h.record_type == 11) {
    // The size field again gets what the fixed fields leave over. With 8-byte addresses and rank 2
    // those take 8 + 16 + 4 = 28 bytes, so a 30-byte record has a 2-byte size.
    size_t fixed = size_t{os} + 8 * rank + 4;
    if (h.record_size < fixed + 1 || h.record_size - fixed > 8) return std::unexpected(invalid("v2 B-tree chunk record size"));
    w = h.record_size - fixed;
  }
  bool filtered = h.record_type == 11;
  auto on_record = [&](bytes::Bytes rec) -> error::Status {
    // The number of records is not known from the grid here, so the limit is tested before each
    // one is added.
    if (out.size() >= error::MAX_CHUNKS)
      return std::unexpected(error::limit(fmt::format("HDF5 dataset has more than {} chunks (limit)", error::MAX_CHUNKS)));
    bytes::Cursor c(rec, 0);
    ChunkRecord r;
    H5_TRY_ASSIGN(r.address, c.addr(os));
    if (filtered) {
      H5_TRY_ASSIGN(r.size, c.uint(w));
      H5_TRY_ASSIGN(r.filter_mask, c.u32());
    } else {
      r.size = cbytes;
    }
    // These values are used as chunk grid coordinates as they stand, unlike the version-1 keys,
    // which collect divides by the chunk extents.
    for (size_t d = 0; d < rank; ++d) {
      H5_TRY_ASSIGN(uint64_t o, c.u64());
      r.offsets.push_back(o);
    }
    out.push_back(std::move(r));
    return {};
  };
  H5_TRY(btree2::for_each_record(space, address, {h.record_type}, uint64_t{os} + 8 * rank, on_record));
  return {};
}

}  // namespace

// Reads whichever index the layout names and returns one list whose offsets are chunk grid
// coordinates. Chunks that are not stored are missing from the list, except with the implicit
// index, which has no way to mark them.
error::Result<std::vector<ChunkRecord>> collect(const space::Space& space, const layout::ChunkIndex& index, const Geometry& g) {
  H5_TRY_ASSIGN(uint64_t cbytes, chunk_bytes(g));
  // The index readers step through dims, max_dims and chunk with the same subscript, so the three
  // ranks have to agree before any of them runs.
  if (g.chunk.size() != g.dims.size() || g.chunk.size() != g.max_dims.size())
    return std::unexpected(invalid(fmt::format("HDF5 chunks of rank {} in a dataspace of rank {} (maximum rank {})",
                                               g.chunk.size(), g.dims.size(), g.max_dims.size())));
  std::vector<ChunkRecord> out;
  // No index address means that no chunk was ever allocated; the empty list leaves the output as
  // the caller filled it.
  if (index.address == UNDEF) return out;
  size_t rank = g.dims.size();
  switch (index.kind) {
    case layout::ChunkIndexKind::BTreeV1: {
      H5_TRY_ASSIGN(out, btree1::chunks(space, index.address, rank));
      for (auto& r : out) {
        // Coordinates beyond the dataset rank are dropped. The others are element offsets and
        // become grid coordinates by division: offset 200 with chunks of 100 is chunk 2.
        if (r.offsets.size() > rank) r.offsets.resize(rank);
        for (size_t d = 0; d < r.offsets.size(); ++d) r.offsets[d] /= g.chunk[d];
      }
      return out;
    }
    case layout::ChunkIndexKind::SingleChunk: {
      ChunkRecord r;
      // The only chunk is at the grid origin. No index structure exists to describe it, so its
      // filtered size and mask come from the layout.
      r.offsets.assign(rank, 0);
      r.address = index.address;
      if (index.filtered) {
        r.size = index.filtered->size;
        r.filter_mask = index.filtered->filter_mask;
      } else {
        r.size = cbytes;
      }
      out.push_back(std::move(r));
      return out;
    }
    case layout::ChunkIndexKind::Implicit: {
      // Chunks lie one after another in the order of the maximum grid, so the address is pure
      // arithmetic: index 3 with 4096-byte chunks is 12288 bytes past the start.
      auto strides = down(g.max_chunk_counts());
      auto counts = g.chunk_counts();
      H5_TRY_ASSIGN(uint64_t n, grid_positions(counts));
      out.reserve(n);
      H5_TRY(for_each_coordinate(counts, [&](const std::vector<uint64_t>& coords) -> error::Status {
        uint64_t idx = linear(coords, strides), a;
        if (__builtin_mul_overflow(idx, cbytes, &a) || __builtin_add_overflow(a, index.address, &a))
          return std::unexpected(invalid("implicit chunk address overflow"));
        out.push_back(ChunkRecord{coords, a, cbytes, 0});
        return {};
      }));
      return out;
    }
    case layout::ChunkIndexKind::FixedArray:
      H5_TRY(fixed_array(space, index.address, g, cbytes, out));
      return out;
    case layout::ChunkIndexKind::ExtensibleArray:
      H5_TRY(extensible_array(space, index.address, g, cbytes, out));
      return out;
    case layout::ChunkIndexKind::BTreeV2:
      H5_TRY(btree2_chunks(space, index.address, rank, cbytes, out));
      return out;
  }
  return out;
}

namespace {

// The shape facts every chunk of one assemble call shares.
struct Plan {
  // The plan only borrows the space, geometry, filters and output, so it must not outlive the
  // assemble call that builds it. Jobs share it and change nothing in it but the bytes behind
  // `output`.
  const space::Space& space;
  const Geometry& g;
  const std::vector<filters::Filter>& filters;
  bool dont_filter_partial;
  std::span<std::byte> output;
  uint64_t cbytes;
  std::vector<uint64_t> strides;  // dataset strides in elements
};

// One chunk whose limits were charged and whose stored bytes were found, ready to decode.
struct Job {
  // Points into the caller's chunk list, which has to stay in place until all jobs are done.
  const ChunkRecord* record;
  bytes::Bytes stored;
};

// Undoes the filters of one chunk and places its elements; touches only the chunk's own part of
// the output, so jobs of distinct chunks may run at once.
error::Status place_chunk(const Plan& p, const Job& job, std::vector<std::byte>& scratch) {
  const Geometry& g = p.g;
  const auto& filters = p.filters;
  const ChunkRecord& r = *job.record;
  const bytes::Bytes stored = job.stored;
  const uint64_t cbytes = p.cbytes;
  const uint64_t es = g.element_size;
  const size_t rank = g.dims.size();
  std::span<std::byte> output = p.output;
  const auto& strides = p.strides;
  std::vector<uint64_t> start(rank), extent(rank), local(rank);
  bool partial = false;
  bool empty = false;
  // Finds where the chunk starts and how much of it lies inside the dataset. With an extent of 10
  // and chunks of 4, chunk 2 starts at 8, has extent 2 and is partial because 10 < 12. The
  // subtraction needs offsets inside the grid, which assemble makes sure of.
  for (size_t d = 0; d < rank; ++d) {
    start[d] = r.offsets[d] * g.chunk[d];
    extent[d] = std::min(g.chunk[d], g.dims[d] - start[d]);
    partial |= g.dims[d] < (r.offsets[d] + 1) * g.chunk[d];
    empty |= extent[d] == 0;
  }
  // A whole chunk whose rows are whole dataset rows lands in one contiguous run of the output:
  // when deflate is its only filter it is inflated in place.
  bool contiguous = !partial && !empty;
  // Every axis after the first must span the whole dataset. Chunks of {10, 8} in a dataset of
  // {100, 8} qualify, but chunks of {10, 4} would leave gaps between their rows.
  for (size_t d = 1; d < rank && contiguous; ++d) contiguous = g.chunk[d] == g.dims[d];
  if (contiguous && !filters.empty()) {
    size_t active = 0, which = 0;
    // A set bit j in the mask means that filter j was skipped for this chunk. The mask has 32
    // bits, so filters from 32 on count as active, and the j < 32 test also keeps the shift
    // defined.
    for (size_t j = 0; j < filters.size(); ++j)
      if (!(j < 32 && ((r.filter_mask >> j) & 1))) {
        ++active;
        which = j;
      }
    uint64_t dst = start[0] * strides[0] * es;
    bool fits = dst <= output.size() && output.size() - dst >= cbytes;
    if (stored.size() > error::MAX_DATA_BYTES && fits)
      return std::unexpected(error::limit(fmt::format("HDF5 stored filter input is {} bytes (limit {})", stored.size(), error::MAX_DATA_BYTES)));
    if (active == 1 && filters[which].id == 1 && fits) {
      H5_TRY_ASSIGN(uint64_t made, filters::inflate_into(stored, output.subspan(dst, cbytes)));
      if (made < cbytes)
        return std::unexpected(invalid_at(p.space.offset_of(r.address), "decoded chunk shorter than chunk dimensions"));
      return {};
    }
    // Shuffle then deflate, the usual pair: inflate into a reused buffer, unshuffle in place.
    if (active == 2 && which < filters.size() && filters[which].id == 1 && fits) {
      size_t first = filters.size();
      for (size_t j = 0; j < which; ++j)
        if (!(j < 32 && ((r.filter_mask >> j) & 1))) first = j;
      if (first < filters.size() && filters[first].id == 2) {
        // The first client value of the shuffle filter is the element size it worked with; without
        // one the dataset's own element size is used.
        uint64_t s = filters[first].client_values.empty() ? es : filters[first].client_values[0];
        if (scratch.size() < cbytes) scratch.resize(cbytes);
        H5_TRY_ASSIGN(uint64_t made, filters::inflate_into(stored, std::span(scratch).first(cbytes)));
        if (made < cbytes)
          return std::unexpected(invalid_at(p.space.offset_of(r.address), "decoded chunk shorter than chunk dimensions"));
        auto in = std::span<const std::byte>(scratch).first(cbytes);
        auto dest = output.subspan(dst, cbytes);
        // With one-byte elements, or fewer than two elements, shuffling leaves the byte order
        // unchanged and a plain copy is enough.
        if (s >= 2 && cbytes / s >= 2) filters::unshuffle_into(in, s, dest);
        else std::memcpy(dest.data(), in.data(), cbytes);
        return {};
      }
    }
  }
  std::vector<std::byte> owned;
  bytes::Bytes data = stored;
  uint64_t planes = 0;  // > 0: `data` still holds shuffled planes of this many elements
  // When dont_filter_partial is set, chunks that cross the dataset edge are stored unfiltered, and
  // running the inverse filters on them would fail or garble them.
  if (!filters.empty() && !(partial && p.dont_filter_partial)) {
    // Deflate alone, or shuffle then deflate: inflate into the reused buffer and take the
    // elements needed straight from the shuffled planes.
    std::vector<size_t> act;
    for (size_t j = 0; j < filters.size(); ++j)
      if (!(j < 32 && ((r.filter_mask >> j) & 1))) act.push_back(j);
    bool deflate_last = !act.empty() && filters[act.back()].id == 1;
    // Reading straight from the planes works only if the shuffle used the dataset's element size,
    // because copy_run takes one byte from each plane for every element. Any other size goes
    // through apply_inverse.
    bool shuffle_first = act.size() == 2 && filters[act[0]].id == 2 &&
                         (filters[act[0]].client_values.empty() ? es : filters[act[0]].client_values[0]) == es;
    if (deflate_last && (act.size() == 1 || shuffle_first) && stored.size() <= error::MAX_DATA_BYTES) {
      if (scratch.size() < cbytes) scratch.resize(cbytes);
      H5_TRY_ASSIGN(uint64_t made, filters::inflate_into(stored, std::span(scratch).first(cbytes)));
      if (made < cbytes)
        return std::unexpected(invalid_at(p.space.offset_of(r.address), "decoded chunk shorter than chunk dimensions"));
      data = std::span<const std::byte>(scratch).first(cbytes);
      if (act.size() == 2 && es >= 2 && cbytes / es >= 2) planes = cbytes / es;
    } else {
      H5_TRY_ASSIGN(owned, filters::apply_inverse(stored, filters, r.filter_mask, es, cbytes));
      data = owned;
    }
  }
  if (data.size() < cbytes)
    return std::unexpected(invalid_at(p.space.offset_of(r.address), "decoded chunk shorter than chunk dimensions"));
  if (empty) return {};
  uint64_t run = extent[rank - 1] * es;
  auto copy_run = [&](uint64_t dst, uint64_t src) {
    // A run that would pass the end of the source or of the output is left out as a whole.
    if (src + run > data.size() || dst > output.size() || output.size() - dst < run) return;
    if (planes == 0) {
      std::memcpy(output.data() + dst, data.data() + src, run);
      return;
    }
    // Byte b of every element lies in plane b. With 4-byte elements and planes of 100, source byte
    // 40 is element 10, and its byte 2 is at 2 * 100 + 10 = 210. Only the elements inside the
    // dataset are gathered, so a clipped chunk needs no full unshuffle.
    uint64_t first = src / es, n = run / es;
    std::byte* o = output.data() + dst;
    for (uint64_t k = 0; k < n; ++k)
      for (uint64_t b = 0; b < es; ++b) o[k * es + b] = data[b * planes + first + k];
  };
  if (rank == 1) {
    copy_run(start[0] * es, 0);
    return {};
  }
  for (;;) {
    // The source position uses the full chunk extents, even for a clipped chunk, and the target
    // uses the dataset strides. For chunks of {4, 5} in a dataset of {10, 12}, row 2 of chunk (1,
    // 1) is read from element 10 and written to element (4 + 2) * 12 + 5 = 77.
    uint64_t src = 0, dst = 0;
    for (size_t d = 0; d + 1 < rank; ++d) {
      src = src * g.chunk[d] + local[d];
      dst += (start[d] + local[d]) * strides[d];
    }
    src = src * g.chunk[rank - 1] * es;
    dst = (dst + start[rank - 1]) * es;
    copy_run(dst, src);
    // The odometer leaves out the last axis, which copy_run covers, and turns over at the clipped
    // extent so that rows outside the dataset are not visited.
    size_t d = rank - 1;
    bool done = true;
    while (d-- > 0) {
      if (++local[d] < extent[d]) {
        done = false;
        break;
      }
      local[d] = 0;
    }
    if (done) break;
  }
  return {};
}

}  // namespace

// Works in three passes: choose the record to use for each chunk, charge limits and find the
// stored bytes in list order, then decode on this thread or on the pool. Parts of the output that
// no chunk covers are left untouched.
error::Status assemble(const space::Space& space, const std::vector<ChunkRecord>& chunks, const Geometry& g,
                       const std::vector<filters::Filter>& filters, bool dont_filter_partial, std::span<std::byte> output,
                       uint64_t decode_limit) {
  H5_TRY_ASSIGN(uint64_t cbytes, chunk_bytes(g));
  size_t rank = g.dims.size();
  if (g.chunk.size() != rank) return std::unexpected(invalid("HDF5 chunk dimensionality does not match dataset rank"));
  auto counts = g.chunk_counts();
  Plan plan{space, g, filters, dont_filter_partial, output, cbytes, std::vector<uint64_t>(rank, 1)};
  for (size_t i = rank; i-- > 1;) plan.strides[i - 1] = plan.strides[i] * g.dims[i];
  auto gstrides = down(counts);
  // Of several records for one chunk the last is the one placement keeps; decode only that one.
  std::unordered_map<uint64_t, size_t> last;
  last.reserve(chunks.size());
  std::vector<bool> inside(chunks.size(), false);
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto& r = chunks[i];
    // Records of the wrong rank or outside the current grid are passed over without an error.
    // place_chunk depends on this, since it indexes by rank and subtracts the chunk start from the
    // extent.
    if (r.offsets.size() != rank) continue;
    bool ok = true;
    for (size_t d = 0; d < rank; ++d) ok &= r.offsets[d] < counts[d];
    if (!ok) continue;
    inside[i] = true;
    last[linear(r.offsets, gstrides)] = i;
  }
  // Every limit is charged, in list order, before any chunk is decoded: the first failure ends
  // the list, and is reported unless a chunk before it fails to decode.
  std::vector<Job> jobs;
  jobs.reserve(last.size());
  std::optional<error::Error> stop;
  uint64_t decoded_total = 0;
  uint64_t stored_total = 0;
  for (size_t i = 0; i < chunks.size() && !stop; ++i) {
    if (!inside[i]) continue;
    const auto& r = chunks[i];
    if (last[linear(r.offsets, gstrides)] != i) continue;
    if (r.size > error::MAX_DATA_BYTES) {
      stop = error::limit(fmt::format("HDF5 stored chunk is {} bytes (limit {})", r.size, error::MAX_DATA_BYTES));
      break;
    }
    // A chunk clipped by the dataset edge is charged at full size too, because decoding produces
    // all of its bytes.
    decoded_total = bytes::saturating_add(decoded_total, cbytes);
    if (decoded_total > decode_limit) {
      stop = error::limit(fmt::format("HDF5 dataset decodes more than {} chunk bytes (limit)", decode_limit));
      break;
    }
    auto stored = space.slice(r.address, r.size);
    if (!stored) {
      stop = std::move(stored).error();
      break;
    }
    stored_total += stored->size();
    jobs.push_back(Job{&r, *stored});
  }
  if (jobs.size() >= 2 && stored_total >= PARALLEL_STORED_BYTES) {
    // Each job has its own slot, so tasks need no lock. Scanning the slots in job order afterwards
    // yields the first failure in the list, whichever task finished first.
    std::vector<std::optional<error::Error>> failed(jobs.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, jobs.size(), 1), [&](const tbb::blocked_range<size_t>& range) {
      std::vector<std::byte> scratch;  // per range, so no thread keeps a large buffer
      for (size_t k = range.begin(); k != range.end(); ++k) {
        auto placed = place_chunk(plan, jobs[k], scratch);
        if (!placed) failed[k] = std::move(placed).error();
      }
    });
    for (auto& f : failed)
      if (f) return std::unexpected(std::move(*f));
  } else {
    std::vector<std::byte> scratch;
    for (const auto& job : jobs) H5_TRY(place_chunk(plan, job, scratch));
  }
  // Reported last, because the jobs collected before the limit or read failure come earlier in the
  // list and their own errors take precedence. Their chunks are already in the output by now.
  if (stop) return std::unexpected(std::move(*stop));
  return {};
}

}  // namespace mirvok_radar_hdf5::chunks
