// Version-1 B-trees: group nodes (symbol table nodes below them) and chunk nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "mirvok_radar_hdf5/space.h"

namespace mirvok_radar_hdf5::chunks {
struct ChunkRecord;
}

namespace mirvok_radar_hdf5::btree1 {

enum class NodeKind : uint8_t { Group = 0, Chunk = 1 };

struct SymbolEntry {
  uint64_t name_offset = 0;
  uint64_t address = bytes::UNDEF;
};

struct NodeHeader {
  uint16_t entries = 0;
  uint8_t level = 0;
  bytes::Cursor cursor;  // over the file from the node start, after the sibling addresses
};

using Visited = std::unordered_set<uint64_t>;

[[nodiscard]] error::Result<NodeHeader> node_header(const space::Space& space, uint64_t address, NodeKind kind,
                                                    Visited& visited);
// Appends the symbol entries below the node in walk order.
[[nodiscard]] error::Status group_node(const space::Space& space, uint64_t address, std::vector<SymbolEntry>& entries,
                                       Visited& visited);
// The chunk records of a chunk B-tree, coordinates still as element offsets.
[[nodiscard]] error::Result<std::vector<chunks::ChunkRecord>> chunks(const space::Space& space, uint64_t address,
                                                                     size_t rank);

}  // namespace mirvok_radar_hdf5::btree1
