// Planning records of Writer::finish: the global heap under construction, the planned storage
// of each dataset, and the addresses handed to the message builders.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mirvok_radar_hdf5/write/error.h"
#include "mirvok_radar_hdf5/write/value.h"

namespace mirvok_radar_hdf5::write {

inline constexpr std::uint64_t kUndefAddress = std::numeric_limits<std::uint64_t>::max();

// One global heap object: the bytes of one variable-length string, or the ids of one reference
// sequence. Borrows from the writer's data, which outlives the heap inside finish.
struct HeapPayload {
  const std::string* bytes = nullptr;
  const std::vector<ObjectId>* ids = nullptr;

  [[nodiscard]] std::uint64_t size() const { return bytes ? bytes->size() : ids ? 8 * ids->size() : 0; }
};

// Where an element's payload lives: collection index and 1-based object index.
struct HeapSlot {
  std::size_t collection = 0;
  std::uint16_t object = 0;
};

struct Heap {
  std::vector<std::vector<HeapPayload>> collections;
  std::uint64_t last_size = 0;  // running size of the last collection

  HeapSlot push(HeapPayload payload);
  // The bytes a collection takes in the file: max(4096, 16 + its objects with headers, padded).
  [[nodiscard]] std::uint64_t collection_size(std::size_t index) const;
};

// One heap_slots call: one push per VarString text or ReferenceSequence sequence.
std::vector<HeapSlot> heap_slots(const Data& data, Heap& heap);

struct ChunkRecord {
  std::vector<std::uint64_t> origin;  // one offset per dimension
  std::vector<std::uint8_t> stored;   // the chunk as stored (after shuffle and deflate)
};

struct BtreeNode {
  std::uint8_t level = 0;
  std::vector<std::size_t> children;  // chunk indexes at level 0, node indexes above
};

struct Storage {
  enum class Kind : std::uint8_t { Contiguous, Compact, Chunked, Unallocated };
  Kind kind = Kind::Contiguous;
  std::uint64_t byte_size = 0;
  // Chunked only:
  std::vector<std::uint64_t> chunk;
  std::vector<ChunkRecord> chunks;
  std::vector<BtreeNode> nodes;
  std::optional<std::uint32_t> deflate;
  bool shuffle = false;
};

struct Planned {
  std::vector<std::vector<HeapSlot>> attr_slots;  // one list per attribute
  std::vector<HeapSlot> data_slots;
  std::optional<Storage> storage;  // none for groups
  std::uint64_t header_size = 0;
};

struct StorageAddresses {
  std::vector<std::uint64_t> nodes;   // B-tree nodes in node-list order
  std::vector<std::uint64_t> chunks;  // chunks in chunk order
  std::uint64_t contiguous = kUndefAddress;
};

// The object header address of every node and the address of every heap collection. Unknown
// ids and collections (always so in the measuring pass) are written as address 0.
struct AddressContext {
  std::span<const std::uint64_t> objects;
  std::span<const std::uint64_t> collections;

  [[nodiscard]] std::uint64_t object(ObjectId id) const { return id < objects.size() ? objects[id] : 0; }
  [[nodiscard]] std::uint64_t collection(std::size_t index) const {
    return index < collections.size() ? collections[index] : 0;
  }
};

// Size of one chunk B-tree node with room for 64 children, for a dataset of rank r.
[[nodiscard]] constexpr std::uint64_t btree_node_size(std::size_t rank) { return 1576 + 520 * rank; }

}  // namespace mirvok_radar_hdf5::write
