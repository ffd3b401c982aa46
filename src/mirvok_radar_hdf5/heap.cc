// Local heap and global heap collection reading.
#include "mirvok_radar_hdf5/heap.h"

#include <fmt/format.h>

namespace mirvok_radar_hdf5::heap {

// Turns heap addresses into byte views of the file buffer: names in a local heap, numbered objects
// in a global heap collection. LocalHeap::read() takes the segment's size and address from the
// heap's header, and string() then looks names up in the segment view or, failing that, in the
// file's bytes. A global heap collection is parsed whole when first asked for and kept in
// collections_, so later requests are map lookups. scanned_ adds up the collection bytes across
// calls and so limits the work of one GlobalHeaps instance.
Result<LocalHeap> LocalHeap::read(const space::Space& space, uint64_t address) {
  H5_TRY(space.expect_signature(address, "HEAP"));
  H5_TRY_ASSIGN(Bytes all, space.tail(address));
  H5_TRY_ASSIGN(uint64_t start, space.abs(address));
  if (all.size() < 8) return std::unexpected(error::truncated(start, 8, all.size()));
  bytes::Cursor c(all, start);
  H5_TRY(c.skip(8));
  LocalHeap h;
  H5_TRY_ASSIGN(h.segment_size, c.uint(space.length_size));
  H5_TRY(c.skip(space.length_size));
  H5_TRY_ASSIGN(h.segment_address, c.addr(space.offset_size));
  // A segment that cannot be sliced is not an error here: it stays absent, and string() falls back
  // to the file's bytes.
  auto seg = space.slice(h.segment_address, h.segment_size);
  if (seg) h.segment = *seg;
  return h;
}

Result<Bytes> LocalHeap::string(const space::Space& space, uint64_t offset) const {
  uint64_t at;
  if (__builtin_add_overflow(segment_address, offset, &at))
    return std::unexpected(error::invalid("HDF5 local heap name offset overflow"));
  Bytes from;
  if (segment && offset < segment->size()) {
    from = segment->subspan(offset);
  } else {
    H5_TRY_ASSIGN(uint64_t abs, space.abs(at));
    if (abs >= space.bytes.size()) return std::unexpected(error::truncated(abs, 1, 0));
    from = space.bytes.subspan(abs);
  }
  // A name that starts inside the segment view must also end inside it. The NUL is left out of the
  // result, so a NUL at the start gives an empty name.
  for (size_t i = 0; i < from.size(); ++i)
    if (from[i] == std::byte{0}) return from.first(i);
  return std::unexpected(error::invalid("unterminated HDF5 local heap name"));
}

Result<Bytes> GlobalHeaps::object(const space::Space& space, uint64_t collection, uint64_t index) {
  auto it = collections_.find(collection);
  if (it == collections_.end()) {
    H5_TRY(space.expect_signature(collection, "GCOL"));
    H5_TRY_ASSIGN(Bytes all, space.tail(collection));
    H5_TRY_ASSIGN(uint64_t start, space.abs(collection));
    if (all.size() < 8) return std::unexpected(error::truncated(start, 8, all.size()));
    bytes::Cursor hc(all, start);
    H5_TRY(hc.skip(8));
    H5_TRY_ASSIGN(uint64_t size, hc.uint(space.length_size));
    Bytes coll = all.first(std::min<uint64_t>(size, all.size()));
    // Collections may overlap in a hostile file; bound the bytes one cache parses.
    scanned_ = bytes::saturating_add(scanned_, coll.size());
    if (scanned_ > error::MAX_FRACTAL_BUDGET)
      return std::unexpected(error::limit(fmt::format("global heap collections exceed {} bytes per decode (limit)", error::MAX_FRACTAL_BUDGET)));
    Collection col;
    col.offset = start;
    // Both the collection header and each object header take this size, rounded up to 8: with
    // 4-byte lengths 8 + 4 = 12 becomes 16, and with 8-byte lengths it is 16 already.
    size_t header = (8 + space.length_size + 7) / 8 * 8;
    bytes::Cursor c(coll, start);
    if (coll.size() >= header) {
      H5_TRY(c.seek(header));
      while (c.remaining() >= header) {
        H5_TRY_ASSIGN(uint16_t idx, c.u16());
        H5_TRY(c.skip(6));
        H5_TRY_ASSIGN(uint64_t osize, c.uint(space.length_size));
        if (idx == 0) break;
        H5_TRY(c.skip(header - 8 - space.length_size));
        H5_TRY_ASSIGN(Bytes obj, c.take(osize));
        col.objects[idx] = obj;
        // Objects are padded to 8 bytes: a size of 13 gives a pad of 3, a size of 16 gives 0.
        size_t pad = (8 - osize % 8) % 8;
        if (c.remaining() < pad) break;
        H5_TRY(c.skip(pad));
      }
    }
    it = collections_.emplace(collection, std::move(col)).first;
  }
  // Without this check the cast would wrap, and index 65537 would find object 1.
  if (index < 65536) {
    auto o = it->second.objects.find(static_cast<uint16_t>(index));
    if (o != it->second.objects.end()) return o->second;
  }
  return std::unexpected(error::invalid_at(it->second.offset, fmt::format("global heap object {} not found", index)));
}

}  // namespace mirvok_radar_hdf5::heap
