// Writer::finish: checks references, plans storage (chunking, shuffling and compressing chunked
// data), collects variable-length values into global heap collections, measures every object
// header with placeholder addresses, assigns all addresses in one sweep and writes the file
// front to back. Superblock version 2, version-2 object headers, version-1 chunk B-trees;
// offsets and lengths are 8 bytes wide.
#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <zlib.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_hdf5/write/checksum.h"
#include "mirvok_radar_hdf5/write/encode.h"
#include "mirvok_radar_hdf5/write/layout.h"
#include "mirvok_radar_hdf5/write/writer.h"

namespace mirvok_radar_hdf5::write {

using mirvok_radar_base::checked_mul;
using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_base::Status;

namespace {

// Rounds up to a multiple of 8: 0 stays 0, 8 stays 8, 9 becomes 16.
constexpr std::uint64_t round8(std::uint64_t n) { return (n + 7) / 8 * 8; }
// Chunk sizes must stay below this, because a B-tree key stores the size of a chunk in 32 bits.
constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;
// The most children a B-tree node gets. A node also carries one key more than it has children.
constexpr std::size_t kBtreeFanout = 64;

}  // namespace

// Keeps the pointers inside the payload, not the bytes, so the strings and id lists must stay
// alive and unmoved until the collections have been written.
HeapSlot Heap::push(HeapPayload payload) {
  // The size is tested before the payload is added, so a collection may pass 1 MiB by its last
  // object, and a single huge string still fits in one. The count limit keeps the 1-based index
  // within 16 bits.
  if (collections.empty() || collections.back().size() >= 65535 || last_size > 1048575) {
    collections.emplace_back();
    last_size = 0;
  }
  collections.back().push_back(payload);
  last_size += 16 + round8(payload.size());
  // The payload is already in the collection, so its size is the 1-based index of the new object.
  // Index 0 is left for the free-space record that finish writes.
  return HeapSlot{collections.size() - 1, static_cast<std::uint16_t>(collections.back().size())};
}

// Must agree byte for byte with the collection loop in finish: a 16-byte collection header, then
// for each object a 16-byte header and its payload padded to 8.
std::uint64_t Heap::collection_size(std::size_t index) const {
  std::uint64_t total = 16;
  for (const auto& p : collections[index]) total += 16 + round8(p.size());
  // Small collections are stretched to 4096 bytes. A single 4048-byte string needs 16 + 16 + 4048
  // = 4080, which leaves 16 bytes free.
  return std::max<std::uint64_t>(4096, total);
}

// Returns one slot per string or per id sequence, in element order. Other kinds of data put
// nothing on the heap and get an empty list.
std::vector<HeapSlot> heap_slots(const Data& data, Heap& heap) {
  std::vector<HeapSlot> slots;
  if (const auto* s = std::get_if<VarString>(&data.v)) {
    slots.reserve(s->texts.size());
    for (const auto& t : s->texts) slots.push_back(heap.push(HeapPayload{&t, nullptr}));
  } else if (const auto* r = std::get_if<ReferenceSequence>(&data.v)) {
    slots.reserve(r->sequences.size());
    for (const auto& ids : r->sequences) slots.push_back(heap.push(HeapPayload{nullptr, &ids}));
  }
  return slots;
}

namespace {

// The first id held by reference data that names no node.
std::optional<ObjectId> bad_reference(const Data& data, std::size_t node_count) {
  if (const auto* r = std::get_if<ObjectReference>(&data.v)) {
    for (ObjectId id : r->ids) {
      if (id >= node_count) return id;
    }
  } else if (const auto* s = std::get_if<ReferenceSequence>(&data.v)) {
    for (const auto& seq : s->sequences) {
      for (ObjectId id : seq) {
        if (id >= node_count) return id;
      }
    }
  } else if (const auto* l = std::get_if<ReferenceList>(&data.v)) {
    for (const auto& e : l->entries) {
      if (e.first >= node_count) return e.first;
    }
  } else if (const auto* c = std::get_if<Compound>(&data.v)) {
    // Members carry data of their own, so the check descends into them, through nested compounds
    // as well.
    for (const auto& m : c->members) {
      if (auto bad = bad_reference(m.data, node_count)) return bad;
    }
  }
  return std::nullopt;
}

// One chunk to assemble, filter and store.
struct ChunkJob {
  std::size_t plan = 0;   // index into the chunked plans
  std::size_t chunk = 0;  // index into that plan's chunks
};

// What the chunk jobs of one dataset read: its serialised data and its fill element.
struct ChunkSource {
  std::size_t node = 0;
  // May point into `owned`, so a source is moved into place and not copied: the span of a copy
  // would still refer to the buffer of the first object.
  std::span<const std::uint8_t> data;  // row-major, count x element size
  Buffer owned;                        // backing store of `data` when it had to be serialised
  Buffer fill;                         // one element
  // Lets assemble_chunk clear with one memset instead of copying the fill element again and again.
  bool fill_is_zero = true;
  std::vector<std::uint64_t> dims;
  std::uint64_t element_size = 0;
  std::uint64_t chunk_bytes = 0;
};

// Copies one chunk out of the dataset, filling what lies outside with the fill element.
void assemble_chunk(const ChunkSource& src, const std::vector<std::uint64_t>& chunk,
                    const std::vector<std::uint64_t>& origin, std::uint8_t* out) {
  // The rank must be at least 1, since the last dimension is indexed directly. finish rejects
  // chunked datasets without dimensions before it builds a source.
  const std::size_t rank = src.dims.size();
  const std::uint64_t es = src.element_size;
  const std::uint64_t row_len = chunk[rank - 1];
  const std::uint64_t row_bytes = row_len * es;
  const std::uint64_t last_origin = origin[rank - 1];
  const std::uint64_t last_dim = src.dims[rank - 1];
  // How many elements of a chunk row lie inside the dataset. With a last dimension of 200 and
  // chunks of 64, the chunk at origin 192 has min(64, 200 - 192) = 8, and the other 56 are fill.
  const std::uint64_t inside = last_origin >= last_dim ? 0 : std::min(row_len, last_dim - last_origin);
  auto fill_elements = [&](std::uint8_t* at, std::uint64_t n) {
    if (n == 0) return;
    if (src.fill_is_zero) {
      std::memset(at, 0, n * es);
    } else {
      for (std::uint64_t i = 0; i < n; ++i) std::memcpy(at + i * es, src.fill.data(), es);
    }
  };
  // Strides of the dataset in elements.
  std::vector<std::uint64_t> stride(rank, 1);
  // For dims {300, 200} this gives strides {200, 1}.
  for (std::size_t i = rank - 1; i > 0; --i) stride[i - 1] = stride[i] * src.dims[i];
  std::vector<std::uint64_t> local(rank, 0);  // leading indices inside the chunk
  std::uint64_t rows = 1;
  for (std::size_t i = 0; i + 1 < rank; ++i) rows *= chunk[i];
  // Works row by row along the last dimension, because such a row is contiguous both in the
  // dataset and in the chunk. A chunk of {7, 64} is copied as 7 rows.
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::uint8_t* dst = out + r * row_bytes;
    bool in = inside > 0;
    std::uint64_t start = last_origin;
    for (std::size_t i = 0; i + 1 < rank && in; ++i) {
      const std::uint64_t g = origin[i] + local[i];
      // One leading index past the edge puts the whole row outside. In a 300-row dataset the 7-row
      // chunk at origin 294 has six real rows, and its seventh, at 300, is all fill. `start` is
      // not used in that case.
      if (g >= src.dims[i]) in = false;
      start += g * stride[i];
    }
    if (in) {
      std::memcpy(dst, src.data.data() + start * es, inside * es);
      fill_elements(dst + inside * es, row_len - inside);
    } else {
      fill_elements(dst, row_len);
    }
    // The last leading dimension moves fastest, in step with `r`. A dimension that reaches the
    // chunk extent wraps to 0 and carries into the one before it. With rank 1 the loop does
    // nothing.
    for (std::size_t i = rank - 1; i-- > 0;) {  // odometer over the leading dimensions
      if (++local[i] < chunk[i]) break;
      local[i] = 0;
    }
  }
}

// Groups the bytes by their position in the element: all first bytes, then all second bytes, and
// so on. Two 2-byte elements 02 01 and 04 03 become 02 04 01 03. The two buffers must not overlap.
void shuffle_bytes(const std::uint8_t* in, std::uint8_t* out, std::uint64_t n, std::uint64_t es) {
  for (std::uint64_t e = 0; e < n; ++e) {
    for (std::uint64_t j = 0; j < es; ++j) out[j * n + e] = in[e * es + j];
  }
}

// Work buffers of one pool thread, kept for one finish call only.
struct Scratch {
  // The three buffers are separate because each step of store_chunk reads the result of the one
  // before while it writes its own.
  Buffer raw;
  Buffer shuffled;
  Buffer packed;
};

// Assembles, shuffles and compresses one chunk into its stored bytes.
Status<WriteError> store_chunk(const ChunkSource& src, Storage& st, ChunkRecord& rec, Scratch& scratch) {
  Buffer& raw = scratch.raw;
  Buffer& shuffled = scratch.shuffled;
  Buffer& packed = scratch.packed;
  // A chunk that spans every dimension but the first and lies inside the dataset is one run of
  // the row-major data: it is read in place instead of being assembled.
  const std::size_t rank = src.dims.size();
  // The first dimension may be split between chunks, but this chunk must not run past its end,
  // since the missing rows would need fill.
  bool in_place = rec.origin[0] + st.chunk[0] <= src.dims[0];
  std::uint64_t slab_offset = rec.origin[0];
  for (std::size_t i = 1; i < rank && in_place; ++i) {
    // A chunk as wide as the dataset in this dimension starts at origin 0 there, so the first
    // origin times the other dims gives the element offset. With dims {300, 200} and chunk {7,
    // 200}, origin 14 gives 14 * 200 = 2800.
    in_place = st.chunk[i] == src.dims[i];
    slab_offset *= src.dims[i];
  }
  std::span<const std::uint8_t> current;
  if (in_place) {
    current = src.data.subspan(slab_offset * src.element_size, src.chunk_bytes);
  } else {
    raw.resize(src.chunk_bytes);
    assemble_chunk(src, st.chunk, rec.origin, raw.data());
    current = raw;
  }
  // For one-byte elements shuffling would leave the bytes as they are, so the pass is skipped.
  if (st.shuffle && src.element_size >= 2) {
    shuffled.resize(src.chunk_bytes);
    shuffle_bytes(current.data(), shuffled.data(), src.chunk_bytes / src.element_size, src.element_size);
    current = shuffled;
  }
  if (st.deflate) {
    // Goes in as the capacity of `packed` and comes back from compress2 as the number of bytes
    // really written. compressBound makes room for the worst case, in which the output is larger
    // than the input.
    uLongf bound = compressBound(static_cast<uLong>(current.size()));
    packed.resize(bound);
    // zlib accepts levels up to 9, so a higher request is lowered to 9 instead of failing.
    const int level = static_cast<int>(std::min<std::uint32_t>(*st.deflate, 9));
    const int rc = compress2(packed.data(), &bound, current.data(), static_cast<uLong>(current.size()), level);
    if (rc != Z_OK) return fail(WriteError::compression(zError(rc)));
    // The copy has the exact compressed length and leaves the scratch buffer free for the next
    // chunk on this thread.
    rec.stored.assign(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(bound));
  } else {
    rec.stored.assign(current.begin(), current.end());
  }
  // finish has already limited the raw chunk size, but deflate can enlarge data that does not
  // compress, so the stored size is tested as well.
  if (rec.stored.size() >= kFourGiB) return fail(WriteError::too_large("stored chunk larger than 4 GiB"));
  return {};
}

// Level-0 nodes over runs of 64 chunks, then levels above until one node is left.
std::vector<BtreeNode> build_btree(std::size_t chunk_count) {
  std::vector<BtreeNode> nodes;
  // A dataset without chunks gets no tree at all, so there is no node to point at.
  if (chunk_count == 0) return nodes;
  std::size_t level_start = 0;
  std::size_t items = chunk_count;
  std::uint8_t level = 0;
  while (true) {
    const std::size_t first_new = nodes.size();
    for (std::size_t i = 0; i < items; i += kBtreeFanout) {
      BtreeNode node;
      node.level = level;
      for (std::size_t j = i; j < std::min(items, i + kBtreeFanout); ++j) {
        // A level-0 child is a chunk index; above that it is an index into `nodes`. With 65
        // chunks, nodes 0 and 1 are leaves with 64 children and 1 child, and node 2 is the level-1
        // root over both.
        node.children.push_back(level == 0 ? j : level_start + j);
      }
      nodes.push_back(std::move(node));
    }
    const std::size_t made = nodes.size() - first_new;
    // A level with a single node is the root, which makes the root the last element of `nodes`.
    if (made <= 1) break;
    level_start = first_new;
    items = made;
    ++level;
  }
  return nodes;
}

// First and last chunk index under a node (always taking the first or the last child).
std::size_t edge_chunk(const std::vector<BtreeNode>& nodes, std::size_t node, bool last) {
  // Every step goes down one level, and the walk ends at level 0, where the children are chunk
  // indices.
  while (true) {
    const auto& n = nodes[node];
    const std::size_t child = last ? n.children.back() : n.children.front();
    if (n.level == 0) return child;
    node = child;
  }
}

// Children and keys alternate: a key before each child, and one closing key after the last.
void write_btree_node(Buffer& out, const Storage& st, const StorageAddresses& addrs, std::size_t index,
                      std::uint64_t element_size) {
  const auto& nodes = st.nodes;
  const BtreeNode& node = nodes[index];
  const std::size_t start = out.size();
  const std::size_t rank = st.chunk.size();
  put_bytes(out, std::string_view("TREE"));
  put_u8(out, 1);
  put_u8(out, node.level);
  put_u16(out, static_cast<std::uint16_t>(node.children.size()));
  // build_btree stores the nodes of a level side by side, so a sibling is simply the neighbour in
  // the list that has the same level. The root has no sibling on either side.
  const bool left = index > 0 && nodes[index - 1].level == node.level;
  const bool right = index + 1 < nodes.size() && nodes[index + 1].level == node.level;
  put_u64(out, left ? addrs.nodes[index - 1] : kUndefAddress);
  put_u64(out, right ? addrs.nodes[index + 1] : kUndefAddress);
  for (std::size_t child : node.children) {
    // The key of a child describes the first chunk below it, however many levels down that chunk
    // is.
    const std::size_t first = node.level == 0 ? child : edge_chunk(nodes, child, false);
    const ChunkRecord& rec = st.chunks[first];
    chunked::push_key(out, static_cast<std::uint32_t>(rec.stored.size()), rec.origin, 0);
    put_u64(out, node.level == 0 ? addrs.chunks[child] : addrs.nodes[child]);
  }
  // The closing key is the upper bound of the node: the origin of its last chunk moved on by one
  // whole chunk in every dimension.
  const ChunkRecord& last = st.chunks[edge_chunk(nodes, index, true)];
  std::vector<std::uint64_t> end(rank);
  for (std::size_t i = 0; i < rank; ++i) end[i] = last.origin[i] + st.chunk[i];
  chunked::push_key(out, 0, end, element_size);
  // Nodes take the same room however many children they have, because finish spaces their
  // addresses by btree_node_size. Without the padding, everything after a partly filled node would
  // be out of place.
  out.resize(start + btree_node_size(rank), 0);
}

// header_size repeats this arithmetic, so a change to the layout has to be made in both.
void write_header(Buffer& out, const std::vector<encode::Message>& messages) {
  std::uint64_t s = 0;
  for (const auto& m : messages) s += 6 + m.data.size();
  // The code selects the width of the length field as 1 << fcode, which is 1, 2 or 4 bytes. A
  // total of 255 still takes one byte, and 256 takes two.
  const unsigned fcode = s < 256 ? 0 : s < 65536 ? 1 : 2;
  const std::size_t start = out.size();
  put_bytes(out, std::string_view("OHDR"));
  put_u8(out, 2);
  put_u8(out, static_cast<std::uint8_t>(4 | fcode));
  put_le(out, s, 1u << fcode);
  for (const auto& m : messages) {
    put_u8(out, m.type);
    put_u16(out, static_cast<std::uint16_t>(m.data.size()));
    put_u8(out, m.flags);
    put_u16(out, m.creation_order);
    put_bytes(out, m.data);
  }
  // The checksum covers the header from its signature to the last message, so it has to be
  // appended last.
  put_u32(out, lookup3({out.data() + start, out.size() - start}));
}

// The sum is signature, version, flags, length field, messages and checksum. For the root of an
// empty file the messages take 66 bytes, so the header is 4 + 1 + 1 + 1 + 66 + 4 = 77.
std::uint64_t header_size(const std::vector<encode::Message>& messages) {
  std::uint64_t s = 0;
  for (const auto& m : messages) s += 6 + m.data.size();
  const std::uint64_t f = s < 256 ? 1 : s < 65536 ? 2 : 4;
  return 4 + 1 + 1 + f + s + 4;
}

}  // namespace

// Each phase needs the one before it: addresses depend on header, heap and compressed chunk sizes,
// and the bytes depend on the addresses. Failures come back as error values, including a failed
// allocation in a chunk job, which TBB rethrows on this thread.
Result<Buffer, WriteError> Writer::finish() && {
  try {
    const std::size_t count = nodes_.size();
    // 1. References.
    for (const Node& node : nodes_) {
      // Done before anything is built, so that later phases can turn ids into addresses without
      // checking them. It waits until finish because a reference may name a node that is added
      // after it.
      for (const Attr& a : node.attrs) {
        if (auto bad = bad_reference(a.value.data, count)) return fail(WriteError::unknown_object(*bad));
      }
      if (const auto* ds = std::get_if<NewDataset>(&node.body)) {
        if (auto bad = bad_reference(ds->value.data, count)) return fail(WriteError::unknown_object(*bad));
      }
    }

    // 2. and 3. Planning.
    Heap heap;
    // Has its full length from the start, since the loops below and the chunk jobs refer to its
    // elements by node id.
    std::vector<Planned> plans(count);
    std::vector<ChunkSource> sources;
    std::vector<std::size_t> source_of(count, SIZE_MAX);
    const AddressContext no_addresses{};
    const StorageAddresses no_storage{};
    for (std::size_t id = 0; id < count; ++id) {
      const Node& node = nodes_[id];
      Planned& plan = plans[id];
      // One slot list per attribute, in attribute order. Heap objects are numbered in the order of
      // these calls, so the order of the nodes and attributes decides the file's bytes.
      for (const Attr& a : node.attrs) plan.attr_slots.push_back(heap_slots(a.value.data, heap));
      if (const auto* ds = std::get_if<NewDataset>(&node.body)) {
        const bool unallocated = ds->storage.kind == StorageRequest::Kind::Unallocated;
        // An unallocated dataset writes no elements, so nothing of it goes to the heap.
        if (!unallocated) plan.data_slots = heap_slots(ds->value.data, heap);
        const auto elements = ds->value.shape.element_count();
        if (!elements) return fail(WriteError::too_large("dataset element count"));
        const std::uint64_t es = ds->value.data.element_size();
        const auto bytes = checked_mul(*elements, es);
        if (!bytes) return fail(WriteError::too_large("dataset byte size"));
        Storage st;
        // Also recorded for unallocated datasets, where it comes from the shape alone: 100 floats
        // count as 400 bytes although none are stored.
        st.byte_size = *bytes;
        switch (ds->storage.kind) {
          case StorageRequest::Kind::Contiguous: st.kind = Storage::Kind::Contiguous; break;
          case StorageRequest::Kind::Unallocated: st.kind = Storage::Kind::Unallocated; break;
          case StorageRequest::Kind::Compact:
            st.kind = Storage::Kind::Compact;
            // Compact data lives inside an object header message, whose length field has 16 bits.
            // The limit leaves room below 65,535 for the other fields of that message.
            if (*bytes > 60000) {
              return fail(WriteError::too_large(fmt::format("compact dataset of {} bytes (at most 60,000)", *bytes)));
            }
            break;
          case StorageRequest::Kind::Chunked: {
            st.kind = Storage::Kind::Chunked;
            const Shape& shape = ds->value.shape;
            if (shape.kind != Shape::Kind::Simple || shape.dims.empty()) {
              return fail(WriteError::invalid("chunked scalar dataset"));
            }
            st.chunk = ds->storage.chunk;
            st.deflate = ds->deflate;
            st.shuffle = ds->shuffle;
            const std::size_t rank = shape.dims.size();
            if (st.chunk.size() != rank) return fail(WriteError::invalid("chunked scalar dataset"));
            std::uint64_t chunk_elements = 1;
            std::uint64_t chunk_count = 1;
            std::vector<std::uint64_t> grid(rank);
            for (std::size_t i = 0; i < rank; ++i) {
              const auto ce = checked_mul(chunk_elements, st.chunk[i]);
              if (!ce) return fail(WriteError::too_large("chunk element count"));
              chunk_elements = *ce;
              // Chunks needed along this dimension, rounded up: 5 elements in chunks of 2 give (5
              // - 1) / 2 + 1 = 3. An empty dimension is handled apart, because 0 - 1 would wrap
              // around.
              grid[i] = shape.dims[i] == 0 ? 0 : (shape.dims[i] - 1) / st.chunk[i] + 1;
              // Once one dimension is empty the count stays 0 for the rest of the loop, and the
              // dataset ends up with no chunks.
              chunk_count = grid[i] == 0 ? 0 : chunk_count;
              if (chunk_count != 0) {
                const auto cc = checked_mul(chunk_count, grid[i]);
                if (!cc) return fail(WriteError::too_large("chunk element count"));
                chunk_count = *cc;
              }
            }
            const auto chunk_bytes = checked_mul(chunk_elements, es);
            if (!chunk_bytes || *chunk_bytes >= kFourGiB) return fail(WriteError::too_large("chunk larger than 4 GiB"));
            ChunkSource src;
            src.node = id;
            src.dims = shape.dims;
            src.element_size = es;
            src.chunk_bytes = *chunk_bytes;
            // Data that can be read in place is not copied; anything else is serialised into
            // `owned` first.
            if (!native_bytes(ds->value.data, src.data)) {
              src.owned = element_bytes(ds->value.data, {}, no_addresses);
              src.data = src.owned;
            }
            if (ds->fill_value) {
              src.fill = element_bytes(*ds->fill_value, {}, no_addresses);
              src.fill_is_zero = std::all_of(src.fill.begin(), src.fill.end(), [](std::uint8_t b) { return b == 0; });
            } else {
              // Without a fill value the parts outside the dataset are zero, and `fill_is_zero`
              // keeps its default of true.
              src.fill.assign(es, 0);
            }
            // The chunk grid in row-major order, the last dimension fastest. (The element
            // count is bounded by the data in memory, so so is the chunk count.)
            st.chunks.resize(chunk_count);
            std::vector<std::uint64_t> pos(rank, 0);
            for (std::uint64_t c = 0; c < chunk_count; ++c) {
              auto& origin = st.chunks[c].origin;
              origin.resize(rank);
              for (std::size_t i = 0; i < rank; ++i) origin[i] = pos[i] * st.chunk[i];
              // Advances the grid position like an odometer. In a grid of {43, 4}, position {0, 3}
              // is followed by {1, 0}.
              for (std::size_t i = rank; i-- > 0;) {
                if (++pos[i] < grid[i]) break;
                pos[i] = 0;
              }
            }
            st.nodes = build_btree(st.chunks.size());
            source_of[id] = sources.size();
            sources.push_back(std::move(src));
            break;
          }
        }
        plan.storage = std::move(st);
      }
      // Measures the header with placeholder addresses. The chunks are not compressed yet, so the
      // length of a header must depend neither on addresses nor on stored chunk sizes; the writing
      // phase checks that it has not changed.
      MIRVOK_TRY_ASSIGN(const auto first_pass, messages(id, plan, no_addresses, no_storage));
      plan.header_size = header_size(first_pass);
    }

    // Chunks are independent: assemble, filter and compress them on the pool. The output does
    // not depend on the order the jobs run in.
    std::vector<ChunkJob> jobs;
    for (std::size_t s = 0; s < sources.size(); ++s) {
      const auto& chunks = plans[sources[s].node].storage->chunks;
      for (std::size_t c = 0; c < chunks.size(); ++c) jobs.push_back(ChunkJob{s, c});
    }
    // One slot per job, so that the threads need no lock and the error reported is that of the
    // lowest failing job, whichever thread finished first.
    std::vector<std::optional<WriteError>> job_errors(jobs.size());
    tbb::enumerable_thread_specific<Scratch> scratch;
    tbb::parallel_for(std::size_t{0}, jobs.size(), [&](std::size_t j) {
      // The job's `plan` is an index into `sources`, and `node` of that source leads to the
      // matching plan.
      const ChunkSource& src = sources[jobs[j].plan];
      Storage& st = *plans[src.node].storage;
      // Each job writes to its own chunk record and only reads the shared source, so jobs never
      // touch the same bytes.
      auto done = store_chunk(src, st, st.chunks[jobs[j].chunk], scratch.local());
      if (!done) job_errors[j] = std::move(done).error();
    });
    for (auto& e : job_errors) {
      if (e) return fail(std::move(*e));
    }
    // From here on only the stored chunks are needed, so the serialised copies are freed before
    // the file buffer is reserved.
    sources.clear();

    // 5. Addresses.
    std::uint64_t pos = 48;
    std::vector<std::uint64_t> objects(count);
    for (std::size_t id = 0; id < count; ++id) {
      objects[id] = pos;
      pos += plans[id].header_size;
    }
    std::vector<std::uint64_t> collections(heap.collections.size());
    for (std::size_t c = 0; c < collections.size(); ++c) {
      collections[c] = pos;
      pos += heap.collection_size(c);
    }
    std::vector<StorageAddresses> storage(count);
    for (std::size_t id = 0; id < count; ++id) {
      if (!plans[id].storage) continue;
      const Storage& st = *plans[id].storage;
      StorageAddresses& sa = storage[id];
      switch (st.kind) {
        case Storage::Kind::Contiguous:
          // An empty dataset takes no space, and its address keeps the default value.
          if (st.byte_size != 0) {
            sa.contiguous = pos;
            pos += st.byte_size;
          }
          break;
        case Storage::Kind::Chunked:
          // The nodes of a dataset come before its chunks, and the root is the last of the nodes.
          for (std::size_t n = 0; n < st.nodes.size(); ++n) {
            sa.nodes.push_back(pos);
            pos += btree_node_size(st.chunk.size());
          }
          for (const auto& rec : st.chunks) {
            sa.chunks.push_back(pos);
            pos += rec.stored.size();
          }
          break;
        case Storage::Kind::Compact:
        case Storage::Kind::Unallocated: break;
      }
    }
    const std::uint64_t eof = pos;

    // 6. Writing.
    Buffer out;
    // Has its own handler so that the error can name the file size. std::length_error, thrown for
    // a size beyond what the buffer type can hold, is not a std::bad_alloc and would get past the
    // outer handler.
    try {
      out.reserve(eof);
    } catch (const std::bad_alloc&) {
      return fail(WriteError::too_large(fmt::format("cannot reserve {} bytes for the file", eof)));
    } catch (const std::length_error&) {
      return fail(WriteError::too_large(fmt::format("cannot reserve {} bytes for the file", eof)));
    }
    put_bytes(out, std::string_view("\x89HDF\r\n\x1a\n", 8));
    put_u8(out, 2);
    put_u8(out, 8);
    put_u8(out, 8);
    put_u8(out, 0);
    put_u64(out, 0);
    put_u64(out, kUndefAddress);
    put_u64(out, eof);
    // Node 0 is the root group and the first object written, so its header follows the superblock
    // directly.
    put_u64(out, 48);
    // The fields so far take 8 + 4 + 4 * 8 = 44 bytes. The checksum covers them all, so it comes
    // last and brings the superblock to 48.
    put_u32(out, lookup3({out.data(), 44}));

    const AddressContext addresses{objects, collections};
    for (std::size_t id = 0; id < count; ++id) {
      MIRVOK_TRY_ASSIGN(const auto msgs, messages(id, plans[id], addresses, storage[id]));
      const std::size_t before = out.size();
      write_header(out, msgs);
      // A header of another length would shift everything behind it away from the addresses
      // already handed out.
      if (out.size() - before != plans[id].header_size) {
        return fail(WriteError::invalid("object header size changed between passes"));
      }
    }

    for (std::size_t c = 0; c < heap.collections.size(); ++c) {
      const std::size_t start = out.size();
      const std::uint64_t size = heap.collection_size(c);
      put_bytes(out, std::string_view("GCOL"));
      put_u8(out, 1);
      put_le(out, 0, 3);
      put_u64(out, size);
      const auto& objs = heap.collections[c];
      for (std::size_t i = 0; i < objs.size(); ++i) {
        // Objects are numbered from 1 in push order, which matches the index that Heap::push
        // returned.
        put_u16(out, static_cast<std::uint16_t>(i + 1));
        put_u16(out, 1);
        put_u32(out, 0);
        put_u64(out, objs[i].size());
        if (objs[i].bytes) {
          put_bytes(out, *objs[i].bytes);
        } else {
          // References can be written now because the object addresses are known. Their size never
          // depended on them: each takes 8 bytes.
          for (ObjectId target : *objs[i].ids) put_u64(out, addresses.object(target));
        }
        // Padding is counted from the start of the collection and not of the file, because object
        // headers have no padding and a collection can start at any offset.
        out.resize(start + round8(out.size() - start), 0);
      }
      const std::uint64_t used = out.size() - start;
      // Free space is described by a 16-byte record whose length includes the record itself. Sizes
      // are multiples of 8, so a remainder too small for it is 8 or 0 bytes and is left as zeros.
      if (size - used >= 16) {
        put_u16(out, 0);
        put_u16(out, 0);
        put_u32(out, 0);
        put_u64(out, size - used);
      }
      out.resize(start + size, 0);
    }

    // Storage follows in the order of the address sweep. Compact data is already in the object
    // header, and unallocated data has no bytes.
    for (std::size_t id = 0; id < count; ++id) {
      if (!plans[id].storage) continue;
      const Storage& st = *plans[id].storage;
      const auto& ds = std::get<NewDataset>(nodes_[id].body);
      if (st.kind == Storage::Kind::Contiguous && st.byte_size != 0) {
        append_element_bytes(out, ds.value.data, plans[id].data_slots, addresses);
      } else if (st.kind == Storage::Kind::Chunked) {
        for (std::size_t n = 0; n < st.nodes.size(); ++n) {
          write_btree_node(out, st, storage[id], n, ds.value.data.element_size());
        }
        for (const auto& rec : st.chunks) put_bytes(out, rec.stored);
      }
    }
    // Last check that the sweep and the writing agree on the total length, which the superblock
    // already holds as the end of the file.
    if (out.size() != eof) return fail(WriteError::invalid(fmt::format("laid out {} bytes but wrote {}", eof, out.size())));
    return out;
  } catch (const std::bad_alloc&) {
    return fail(WriteError::out_of_memory("the file"));
  }
}

}  // namespace mirvok_radar_hdf5::write
