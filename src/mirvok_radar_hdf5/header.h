// Object headers (versions 1 and 2) as the ordered list of their messages, with continuation
// blocks, cycle detection, checksums and limits; and the address held in a shared message.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mirvok_radar_hdf5/space.h"

namespace mirvok_radar_hdf5::header {

using bytes::Bytes;
using error::Result;

inline constexpr uint16_t MSG_NIL = 0;
inline constexpr uint16_t MSG_DATASPACE = 1;
inline constexpr uint16_t MSG_LINK_INFO = 2;
inline constexpr uint16_t MSG_DATATYPE = 3;
inline constexpr uint16_t MSG_FILL_OLD = 4;
inline constexpr uint16_t MSG_FILL = 5;
inline constexpr uint16_t MSG_LINK = 6;
inline constexpr uint16_t MSG_EXTERNAL = 7;
inline constexpr uint16_t MSG_LAYOUT = 8;
inline constexpr uint16_t MSG_GROUP_INFO = 10;
inline constexpr uint16_t MSG_FILTERS = 11;
inline constexpr uint16_t MSG_ATTRIBUTE = 12;
inline constexpr uint16_t MSG_CONTINUATION = 16;
inline constexpr uint16_t MSG_SYMBOL_TABLE = 17;
inline constexpr uint16_t MSG_ATTRIBUTE_INFO = 21;

struct HeaderMessage {
  Bytes body;       // view into the file buffer
  uint64_t offset;  // absolute offset of the body
  uint16_t msg_type;
  std::optional<uint16_t> creation_order;
  uint8_t flags;
  [[nodiscard]] bool shared() const { return (flags & 2) != 0; }
};

struct ObjectHeader {
  std::vector<HeaderMessage> messages;
  uint8_t version = 1;
  uint64_t block_bytes = 0;  // bytes of all its blocks: the work its parse took
  [[nodiscard]] const HeaderMessage* first(uint16_t type) const {
    for (const auto& m : messages)
      if (m.msg_type == type) return &m;
    return nullptr;
  }
  [[nodiscard]] bool has(uint16_t type) const { return first(type) != nullptr; }
};

[[nodiscard]] Result<ObjectHeader> parse(const space::Space& space, uint64_t address);
// (absolute start, length) of the block a continuation message points to.
struct Block {
  uint64_t start;
  uint64_t length;
};
[[nodiscard]] Result<Block> continuation(const space::Space& space, Bytes body, uint64_t offset);
// The object header address a shared message refers to.
[[nodiscard]] Result<uint64_t> shared_address(Bytes body, uint64_t offset, uint8_t offset_size,
                                              uint8_t length_size);

}  // namespace mirvok_radar_hdf5::header
