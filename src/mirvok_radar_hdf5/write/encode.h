// The bytes the HDF5 writer puts inside object headers and data blocks: dataspaces, datatypes,
// header message bodies, element serialisation and chunk B-tree keys. Every field has a fixed
// width, so building with placeholder addresses measures exactly what the real pass writes.
// All multi-byte fields are little-endian.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "mirvok_radar_hdf5/write/layout.h"
#include "mirvok_radar_hdf5/write/value.h"

namespace mirvok_radar_hdf5::write {

using Buffer = std::vector<std::uint8_t>;

inline void put_u8(Buffer& b, std::uint8_t v) { b.push_back(v); }
inline void put_le(Buffer& b, std::uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u16(Buffer& b, std::uint16_t v) { put_le(b, v, 2); }
inline void put_u32(Buffer& b, std::uint32_t v) { put_le(b, v, 4); }
inline void put_u64(Buffer& b, std::uint64_t v) { put_le(b, v, 8); }
inline void put_bytes(Buffer& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
inline void put_bytes(Buffer& b, std::span<const std::uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }

namespace encode {

// Message type codes of the header messages this writer emits.
inline constexpr std::uint8_t kDataspace = 0x01;
inline constexpr std::uint8_t kLinkInfo = 0x02;
inline constexpr std::uint8_t kDatatype = 0x03;
inline constexpr std::uint8_t kFillValue = 0x05;
inline constexpr std::uint8_t kLink = 0x06;
inline constexpr std::uint8_t kLayout = 0x08;
inline constexpr std::uint8_t kGroupInfo = 0x0A;
inline constexpr std::uint8_t kFilterPipeline = 0x0B;
inline constexpr std::uint8_t kAttribute = 0x0C;
inline constexpr std::uint8_t kAttributeInfo = 0x15;

struct Message {
  Buffer data;
  std::uint16_t creation_order = 0;  // the attribute's index for attributes, else 0
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
};

Buffer dataspace(const Shape& shape);
Buffer datatype(const Data& data);
Buffer int_type(std::uint32_t size, bool is_signed);
Buffer float_type(std::uint32_t size);
Buffer object_reference_type();
Buffer reference_sequence_type();
Buffer reference_list_type();
Buffer bool_enum_type();

Buffer link_info(std::size_t link_count);
Buffer group_info(std::size_t link_count);
Buffer link(std::string_view name, std::uint64_t position, std::uint64_t address);
Buffer attribute_info(std::size_t attribute_count);
Buffer contiguous_layout(std::uint64_t address, std::uint64_t size);
Buffer compact_layout(std::span<const std::uint8_t> bytes);
Buffer chunked_layout(std::uint64_t btree_address, const std::vector<std::uint64_t>& chunk,
                      std::uint64_t element_size);

}  // namespace encode

// Serialises the elements of `data` (count x element size bytes) onto the end of `out`, with
// heap identifiers from `slots` and object header addresses from `addresses`.
void append_element_bytes(Buffer& out, const Data& data, std::span<const HeapSlot> slots,
                          const AddressContext& addresses);
Buffer element_bytes(const Data& data, std::span<const HeapSlot> slots, const AddressContext& addresses);

// A little-endian byte view of a numeric array when the host layout already is the file's;
// empty span (and false) otherwise.
bool native_bytes(const Data& data, std::span<const std::uint8_t>& out);

namespace chunked {

// One chunk B-tree key: chunk size, filter mask 0, the offsets, then `last`.
void push_key(Buffer& buffer, std::uint32_t chunk_size, std::span<const std::uint64_t> offsets, std::uint64_t last);

}  // namespace chunked

}  // namespace mirvok_radar_hdf5::write
