/*
 * Turns shapes, typed element data and the writer's nodes into HDF5 object header message bodies
 * and raw element bytes. The builders in encode each return one body or datatype; Writer::messages
 * chooses and orders them for a node, then adds its attributes. Values share one path,
 * append_element_bytes, whether they end up in an attribute, a fill value, a compact dataset or a
 * compound column. No file space is assigned here: heap slots, object addresses and storage
 * addresses come from the caller, who must have planned a dataset's storage first.
 */
#include "mirvok_radar_hdf5/write/encode.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "mirvok_radar_hdf5/write/writer.h"

namespace mirvok_radar_hdf5::write {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;

namespace encode {

// Version 2 dataspace: version, rank, flags, class, then one 8-byte extent per dimension. The
// flags byte stays 0, so no maximum dimensions follow and the extents are fixed. Shape {3, 258}
// becomes 02 02 00 01 and 16 bytes of extents.
Buffer dataspace(const Shape& shape) {
  Buffer b;
  put_u8(b, 2);
  const bool simple = shape.kind == Shape::Kind::Simple;
  put_u8(b, simple ? static_cast<std::uint8_t>(shape.dims.size()) : 0);
  put_u8(b, 0);
  // Scalar and null both have rank 0, so this class byte is what separates them: 0 scalar, 1
  // simple, 2 null.
  put_u8(b, shape.kind == Shape::Kind::Scalar ? 0 : simple ? 1 : 2);
  if (simple) {
    for (std::uint64_t d : shape.dims) put_u64(b, d);
  }
  return b;
}

// The first byte holds the version in its high nibble and the class in its low one, so 0x10 is
// version 1, fixed-point. Bit 3 of the next byte marks a signed type, and its clear bit 0 means
// little-endian. The precision covers the whole element: size 2 gives 16 bits.
Buffer int_type(std::uint32_t size, bool is_signed) {
  Buffer b;
  put_u8(b, 0x10);
  put_u8(b, is_signed ? 0x08 : 0x00);
  put_u8(b, 0);
  put_u8(b, 0);
  put_u32(b, size);
  put_u16(b, 0);
  put_u16(b, static_cast<std::uint16_t>(8 * size));
  return b;
}

// Size 8 selects the IEEE double parameters and any other size the single ones, so callers must
// pass 4 or 8.
Buffer float_type(std::uint32_t size) {
  const bool f64 = size == 8;
  Buffer b;
  put_u8(b, 0x11);
  // Little-endian, with the mantissa's leading 1 implied and not stored, as IEEE formats need.
  put_u8(b, 0x20);
  // The sign is the top bit: 63 for doubles, 31 for singles.
  put_u8(b, f64 ? 63 : 31);
  put_u8(b, 0);
  put_u32(b, size);
  put_u16(b, 0);                      // bit offset
  put_u16(b, f64 ? 64 : 32);          // precision
  put_u8(b, f64 ? 52 : 23);           // exponent location
  put_u8(b, f64 ? 11 : 8);            // exponent size
  put_u8(b, 0);                       // mantissa location
  put_u8(b, f64 ? 52 : 23);           // mantissa size
  put_u32(b, f64 ? 1023 : 127);       // exponent bias
  return b;
}

Buffer object_reference_type() { return Buffer{0x17, 0, 0, 0, 8, 0, 0, 0}; }

// Class 9, variable-length. Each element takes 16 bytes on disk, a 4-byte count, an 8-byte heap
// collection address and a 4-byte object index, and the type of the referenced items follows as
// the base type.
Buffer reference_sequence_type() {
  Buffer b{0x19, 0, 0, 0, 16, 0, 0, 0};
  put_bytes(b, object_reference_type());
  return b;
}

// Version 3 compound of 16 bytes with two members: an object reference at offset 0 and a signed
// 32-bit integer at offset 8. They fill only 12 bytes, so the last 4 are padding. Version 3 does
// not pad names, and offsets take one byte because the size is below 256.
Buffer reference_list_type() {
  Buffer b{0x36, 2, 0, 0, 16, 0, 0, 0};
  // The explicit length keeps the terminating nul, which a string_view built from the pointer
  // alone would drop.
  put_bytes(b, std::string_view("dataset\0", 8));
  put_u8(b, 0);
  put_bytes(b, object_reference_type());
  put_bytes(b, std::string_view("dimension\0", 10));
  put_u8(b, 8);
  put_bytes(b, int_type(4, true));
  return b;
}

// Version 3 enumeration over a signed one-byte integer: the base type, then both names, then both
// values in the same order as the names.
Buffer bool_enum_type() {
  Buffer b{0x38, 2, 0, 0, 1, 0, 0, 0};
  put_bytes(b, int_type(1, true));
  put_bytes(b, std::string_view("FALSE\0TRUE\0", 11));
  put_u8(b, 0);
  put_u8(b, 1);
  return b;
}

// Only the stored alternative, and a compound's members, decide the result. Compounds recurse for
// each member, and the last branch takes the element type from the numeric vector's value_type.
Buffer datatype(const Data& data) {
  return std::visit(
      [&](const auto& d) -> Buffer {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, FixedString>) {
          Buffer b;
          put_u8(b, 0x13);
          // Padding goes in the low nibble and character set in the high one: space padding (2)
          // with UTF-8 (1) gives 0x12.
          put_u8(b, static_cast<std::uint8_t>(d.padding.code() | (d.charset.code() << 4)));
          put_u8(b, 0);
          put_u8(b, 0);
          put_u32(b, static_cast<std::uint32_t>(d.width));
          return b;
        } else if constexpr (std::is_same_v<T, VarString>) {
          Buffer b{0x19, 0x01, d.charset.code(), 0, 16, 0, 0, 0};
          put_bytes(b, int_type(1, false));
          return b;
        } else if constexpr (std::is_same_v<T, ObjectReference>) {
          return object_reference_type();
        } else if constexpr (std::is_same_v<T, ReferenceSequence>) {
          return reference_sequence_type();
        } else if constexpr (std::is_same_v<T, ReferenceList>) {
          return reference_list_type();
        } else if constexpr (std::is_same_v<T, Bool>) {
          return bool_enum_type();
        } else if constexpr (std::is_same_v<T, Compound>) {
          const std::uint64_t size = data.element_size();
          // Offsets use the fewest bytes that can hold the compound's size, not its largest
          // offset. Size 256 therefore needs 2-byte offsets even if the last member starts at 255.
          const unsigned offset_width = size < 256 ? 1 : size < 65536 ? 2 : size < 16777216 ? 3 : 4;
          Buffer b;
          put_u8(b, 0x36);
          put_u16(b, static_cast<std::uint16_t>(d.members.size()));
          put_u8(b, 0);
          put_u32(b, static_cast<std::uint32_t>(size));
          std::uint64_t offset = 0;
          // Members are packed without alignment gaps: a U8 followed by an F64 gets offsets 0 and
          // 1 and a size of 9. append_element_bytes adds up the same sizes, and the two must agree
          // or readers would look for members in the wrong place.
          for (const auto& m : d.members) {
            put_bytes(b, m.name);
            put_u8(b, 0);
            put_le(b, offset, offset_width);
            put_bytes(b, datatype(m.data));
            offset += m.data.element_size();
          }
          return b;
        } else {
          using E = typename T::value_type;
          if constexpr (std::is_floating_point_v<E>) {
            return float_type(sizeof(E));
          } else {
            return int_type(sizeof(E), std::is_signed_v<E>);
          }
        }
      },
      data.v);
}

// Flag 1 says link creation order is tracked, which is why the 8-byte maximum creation index
// follows. Both addresses are undefined because the links sit in the header itself, not in a heap
// with a B-tree index.
Buffer link_info(std::size_t link_count) {
  Buffer b;
  put_u8(b, 0);
  put_u8(b, 1);
  put_u64(b, link_count);
  put_u64(b, kUndefAddress);
  put_u64(b, kUndefAddress);
  return b;
}

// Up to 8 links fit the format's default limit for compact storage, so nothing needs stating.
// Above that, flag 1 adds two limits: the compact maximum, raised to the actual count, and the
// dense minimum of 6. Nine links give 00 01 0900 0600.
Buffer group_info(std::size_t link_count) {
  if (link_count <= 8) return Buffer{0, 0};
  Buffer b{0, 1};
  put_u16(b, static_cast<std::uint16_t>(link_count));
  put_u16(b, 6);
  return b;
}

// Flag bit 2 announces the creation order, bits 0 and 1 the width of the name length, and bit 4 a
// character set byte. The link type is left out, which means a hard link to the object header at
// address.
Buffer link(std::string_view name, std::uint64_t position, std::uint64_t address) {
  bool high = false;
  // One byte of 0x80 or above marks the name as UTF-8. The cast matters where char is signed,
  // since such bytes would compare as negative.
  for (char c : name) high = high || static_cast<unsigned char>(c) >= 0x80;
  const unsigned width_code = name.size() < 256 ? 0 : name.size() < 65536 ? 1 : 2;
  Buffer b;
  put_u8(b, 1);
  put_u8(b, static_cast<std::uint8_t>(0x04 | width_code | (high ? 0x10 : 0)));
  put_u64(b, position);
  if (high) put_u8(b, 1);
  // Codes 0, 1 and 2 mean 1, 2 and 4 length bytes, so a 256-byte name is written with code 1 and
  // length 00 01.
  put_le(b, name.size(), 1u << width_code);
  put_bytes(b, name);
  put_u64(b, address);
  return b;
}

Buffer attribute_info(std::size_t attribute_count) {
  Buffer b;
  put_u8(b, 0);
  put_u8(b, 1);
  put_u16(b, static_cast<std::uint16_t>(attribute_count));
  put_u64(b, kUndefAddress);
  put_u64(b, kUndefAddress);
  return b;
}

Buffer contiguous_layout(std::uint64_t address, std::uint64_t size) {
  Buffer b{3, 1};
  put_u64(b, address);
  put_u64(b, size);
  return b;
}

// The data lives inside the message, after a 16-bit length. Data too long for that field also
// makes the message too long, and the size check in Writer::messages rejects it.
Buffer compact_layout(std::span<const std::uint8_t> bytes) {
  Buffer b{3, 0};
  put_u16(b, static_cast<std::uint16_t>(bytes.size()));
  put_bytes(b, bytes);
  return b;
}

// The element size counts as one more dimension, hence the + 1: chunk {2, 720} of 4-byte elements
// is stored as three dimensions, 2, 720 and 4.
Buffer chunked_layout(std::uint64_t btree_address, const std::vector<std::uint64_t>& chunk,
                      std::uint64_t element_size) {
  Buffer b{3, 2, static_cast<std::uint8_t>(chunk.size() + 1)};
  put_u64(b, btree_address);
  for (std::uint64_t c : chunk) put_u32(b, static_cast<std::uint32_t>(c));
  put_u32(b, static_cast<std::uint32_t>(element_size));
  return b;
}

}  // namespace encode

namespace {

// True only for vectors of arithmetic types, which separates plain numeric arrays from the other
// alternatives in native_bytes.
template <class T>
inline constexpr bool kIsNumericVector = false;
template <class E>
inline constexpr bool kIsNumericVector<std::vector<E>> = std::is_arithmetic_v<E>;

}  // namespace

// The view borrows the storage inside data, so it must not outlive data or a change to it. out is
// assigned only when the result is true.
bool native_bytes(const Data& data, std::span<const std::uint8_t>& out) {
  if constexpr (std::endian::native != std::endian::little) {
    return false;
  } else {
    return std::visit(
        [&](const auto& d) -> bool {
          using T = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<T, FixedString>) {
            out = {reinterpret_cast<const std::uint8_t*>(d.bytes.data()), d.bytes.size()};
            return true;
          } else if constexpr (kIsNumericVector<T>) {
            out = {reinterpret_cast<const std::uint8_t*>(d.data()), d.size() * sizeof(typename T::value_type)};
            return true;
          } else {
            return false;
          }
        },
        data.v);
  }
}

void append_element_bytes(Buffer& out, const Data& data, std::span<const HeapSlot> slots,
                          const AddressContext& addresses) {
  const std::size_t start = out.size();
  const std::uint64_t count = data.element_count();
  const std::uint64_t size = data.element_size();
  // Growing first zero-fills the new region, so padding and elements that a branch does not write
  // come out as zeros. The pointer is taken afterwards because the resize may move the buffer.
  out.resize(start + count * size);
  std::uint8_t* p = out.data() + start;
  auto put = [](std::uint8_t* at, std::uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, FixedString>) {
          std::memcpy(p, d.bytes.data(), count * size);
        } else if constexpr (std::is_same_v<T, VarString> || std::is_same_v<T, ReferenceSequence>) {
          const auto& items = [&]() -> const auto& {
            if constexpr (std::is_same_v<T, VarString>) {
              return d.texts;
            } else {
              return d.sequences;
            }
          }();
          // Elements beyond the supplied slots keep their zero bytes.
          const std::size_t n = std::min<std::size_t>(items.size(), slots.size());
          for (std::size_t i = 0; i < n; ++i) {
            std::uint8_t* e = p + 16 * i;
            // The length counts items: bytes for a text, references for a sequence.
            put(e, items[i].size(), 4);
            put(e + 4, addresses.collection(slots[i].collection), 8);
            put(e + 12, slots[i].object, 4);
          }
        } else if constexpr (std::is_same_v<T, ObjectReference>) {
          for (std::size_t i = 0; i < d.ids.size(); ++i) put(p + 8 * i, addresses.object(d.ids[i]), 8);
        } else if constexpr (std::is_same_v<T, ReferenceList>) {
          for (std::size_t i = 0; i < d.entries.size(); ++i) {
            put(p + 16 * i, addresses.object(d.entries[i].first), 8);
            // A negative index keeps its two's complement bits, so -1 becomes ff ff ff ff. The 4
            // bytes after it stay zero as padding.
            put(p + 16 * i + 8, static_cast<std::uint32_t>(d.entries[i].second), 4);
          }
        } else if constexpr (std::is_same_v<T, Bool>) {
          for (std::size_t i = 0; i < d.values.size(); ++i) p[i] = d.values[i] ? 1 : 0;
        } else if constexpr (std::is_same_v<T, Compound>) {
          // Compounds are held by column but stored by row. Each column is serialised once, then
          // its values are spread out one row size apart. With a U8 and a U16 member the row size
          // is 3, so the second U16 lands at 1 * 3 + 1 = 4.
          std::uint64_t offset = 0;
          for (const auto& m : d.members) {
            const Buffer column = element_bytes(m.data, {}, addresses);
            const std::uint64_t msize = m.data.element_size();
            for (std::uint64_t row = 0; row < count; ++row) {
              std::memcpy(p + row * size + offset, column.data() + row * msize, msize);
            }
            offset += msize;
          }
        } else {
          using E = typename T::value_type;
          if constexpr (std::endian::native == std::endian::little) {
            // An empty vector may have a null data pointer, which memcpy must not be given even
            // for zero bytes.
            if (!d.empty()) std::memcpy(p, d.data(), d.size() * sizeof(E));
          } else {
            for (std::size_t i = 0; i < d.size(); ++i) {
              using U = std::conditional_t<sizeof(E) == 1, std::uint8_t,
                        std::conditional_t<sizeof(E) == 2, std::uint16_t,
                        std::conditional_t<sizeof(E) == 4, std::uint32_t, std::uint64_t>>>;
              // The cast to an unsigned integer of equal width lets put shift the bytes out lowest
              // first, for floats too.
              put(p + i * sizeof(E), std::bit_cast<U>(d[i]), sizeof(E));
            }
          }
        }
      },
      data.v);
}

Buffer element_bytes(const Data& data, std::span<const HeapSlot> slots, const AddressContext& addresses) {
  Buffer out;
  append_element_bytes(out, data, slots, addresses);
  return out;
}

namespace chunked {

void push_key(Buffer& buffer, std::uint32_t chunk_size, std::span<const std::uint64_t> offsets, std::uint64_t last) {
  put_u32(buffer, chunk_size);
  put_u32(buffer, 0);
  for (std::uint64_t o : offsets) put_u64(buffer, o);
  put_u64(buffer, last);
}

}  // namespace chunked

namespace {

// Version 3 attribute body: three 16-bit sizes and a character set, then name, type, dataspace and
// values with no padding between them. The caller checks the total length.
encode::Message attribute_message(const Attr& attr, std::span<const HeapSlot> slots, const AddressContext& addresses,
                                  std::uint16_t index) {
  bool high = false;
  for (char c : attr.name) high = high || static_cast<unsigned char>(c) >= 0x80;
  const Buffer type = encode::datatype(attr.value.data);
  const Buffer space = encode::dataspace(attr.value.shape);
  encode::Message m;
  m.type = encode::kAttribute;
  m.creation_order = index;
  Buffer& b = m.data;
  // The 9 is the fixed part: version, flags, three 2-byte sizes and the character set. The + 1 is
  // the name's nul, which the stored name size also counts.
  b.reserve(9 + attr.name.size() + 1 + type.size() + space.size() +
            attr.value.data.element_count() * attr.value.data.element_size());
  put_u8(b, 3);
  put_u8(b, 0);
  put_u16(b, static_cast<std::uint16_t>(attr.name.size() + 1));
  put_u16(b, static_cast<std::uint16_t>(type.size()));
  put_u16(b, static_cast<std::uint16_t>(space.size()));
  put_u8(b, high ? 1 : 0);
  put_bytes(b, attr.name);
  put_u8(b, 0);
  put_bytes(b, type);
  put_bytes(b, space);
  append_element_bytes(b, attr.value.data, slots, addresses);
  return m;
}

}  // namespace

// Groups yield link info, group info and their links; datasets yield dataspace, datatype, fill
// value, layout and perhaps a filter pipeline. Both end with attribute info and the attributes. It
// fails for a dataset without planned storage and for any body above 65,535 bytes, the most a
// header message's 16-bit size field can state.
Result<std::vector<encode::Message>, WriteError> Writer::messages(ObjectId id, const Planned& planned,
                                                                  const AddressContext& addresses,
                                                                  const StorageAddresses& storage) const {
  const Node& node = nodes_[id];
  std::vector<encode::Message> out;
  auto add = [&](std::uint8_t type, std::uint8_t flags, Buffer data) {
    out.push_back(encode::Message{std::move(data), 0, type, flags});
  };
  if (const auto* group = std::get_if<GroupBody>(&node.body)) {
    add(encode::kLinkInfo, 0, encode::link_info(group->links.size()));
    add(encode::kGroupInfo, 0, encode::group_info(group->links.size()));
    for (std::size_t i = 0; i < group->links.size(); ++i) {
      add(encode::kLink, 0, encode::link(group->links[i].first, i, addresses.object(group->links[i].second)));
    }
  } else {
    const auto& ds = std::get<NewDataset>(node.body);
    if (!planned.storage) return fail(WriteError::invalid("dataset without planned storage"));
    const Storage& st = *planned.storage;
    add(encode::kDataspace, 0, encode::dataspace(ds.value.shape));
    // Flag 1 marks the message as constant.
    add(encode::kDatatype, 1, encode::datatype(ds.value.data));
    {
      // Allocation time: 1 early, 2 late, 3 incremental. Compact data is part of the header and so
      // exists from the start, while chunks are allocated one by one.
      const std::uint8_t alloc = st.kind == Storage::Kind::Compact ? 1 : st.kind == Storage::Kind::Chunked ? 3 : 2;
      // Beside the allocation time, 8 means the fill value is written only if one was set, and 32
      // that size and value follow. A contiguous dataset with a fill value gets 2 | 8 | 32 = 0x2a.
      Buffer fill{3, static_cast<std::uint8_t>(alloc | 8 | (ds.fill_value ? 32 : 0))};
      if (ds.fill_value) {
        put_u32(fill, static_cast<std::uint32_t>(ds.fill_value->element_size()));
        append_element_bytes(fill, *ds.fill_value, {}, addresses);
      }
      add(encode::kFillValue, 1, std::move(fill));
    }
    switch (st.kind) {
      case Storage::Kind::Compact:
        add(encode::kLayout, 0, encode::compact_layout(element_bytes(ds.value.data, planned.data_slots, addresses)));
        break;
      case Storage::Kind::Contiguous:
      case Storage::Kind::Unallocated:
        add(encode::kLayout, 0, encode::contiguous_layout(storage.contiguous, st.byte_size));
        break;
      case Storage::Kind::Chunked: {
        // The last node address is taken as the B-tree root, so the caller must list the root
        // last. Without nodes the layout carries the undefined address.
        const std::uint64_t root = storage.nodes.empty() ? kUndefAddress : storage.nodes.back();
        add(encode::kLayout, 0, encode::chunked_layout(st.nodes.empty() ? kUndefAddress : root, st.chunk,
                                                       ds.value.data.element_size()));
        const std::uint64_t esize = ds.value.data.element_size();
        // Shuffling groups bytes by their position within the element, so it does nothing for
        // one-byte types.
        const bool shuffle = st.shuffle && esize >= 2;
        // A pipeline without filters is left out: the HDF5 library cannot open a dataset whose
        // filter pipeline message lists none (shuffle asked for on a one-byte type alone).
        if (st.deflate || shuffle) {
          Buffer pipe{2, static_cast<std::uint8_t>((shuffle ? 1 : 0) + (st.deflate ? 1 : 0))};
          // Flag 1 makes the filter optional, and one client value follows. Names are omitted, as
          // version 2 allows for ids below 256.
          auto filter = [&](std::uint16_t fid, std::uint32_t client) {
            put_u16(pipe, fid);
            put_u16(pipe, 1);
            put_u16(pipe, 1);
            put_u32(pipe, client);
          };
          // Filters run in listed order on writing, so shuffle must precede deflate to help it
          // compress. Shuffle's parameter is the element size, deflate's is the level.
          if (shuffle) filter(2, static_cast<std::uint32_t>(esize));
          if (st.deflate) filter(1, *st.deflate);
          add(encode::kFilterPipeline, 1, std::move(pipe));
        }
        break;
      }
    }
  }
  add(encode::kAttributeInfo, 0, encode::attribute_info(node.attrs.size()));
  for (std::size_t i = 0; i < node.attrs.size(); ++i) {
    static const std::vector<HeapSlot> kNone;
    const auto& slots = i < planned.attr_slots.size() ? planned.attr_slots[i] : kNone;
    encode::Message m = attribute_message(node.attrs[i], slots, addresses, static_cast<std::uint16_t>(i));
    // Checked ahead of the general limit below so that the error can name the attribute.
    if (m.data.size() > 65535) {
      return fail(WriteError::too_large(fmt::format(
          "attribute {} needs {} bytes; compact attributes hold at most 65,535", node.attrs[i].name, m.data.size())));
    }
    out.push_back(std::move(m));
  }
  // Catches the other oversized bodies, such as a link with a very long name or a large compact
  // dataset.
  for (const auto& m : out) {
    if (m.data.size() > 65535) {
      return fail(WriteError::too_large(fmt::format("header message of type {:#04x} needs {} bytes", m.type,
                                                    m.data.size())));
    }
  }
  return out;
}

}  // namespace mirvok_radar_hdf5::write
