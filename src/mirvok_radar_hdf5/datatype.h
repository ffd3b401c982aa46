// The datatype message: the element types of datasets and attributes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mirvok_radar_hdf5/bytes.h"

namespace mirvok_radar_hdf5::datatype {

enum class Class : uint8_t {
  Integer, Float, FixedString, Bitfield, Opaque, Compound, Reference, Enum, VarLenSequence,
  VarLenString, Array, Other,
};
enum class ByteOrder : uint8_t { LittleEndian, BigEndian };

// Padding, character set and reference kind keep the raw code; the named values are the
// known ones (`Other` is any code not listed).
enum class StringPadding : uint8_t { NullTerminate = 0, NullPad = 1, SpacePad = 2, Other = 255 };
enum class CharSet : uint8_t { Ascii = 0, Utf8 = 1, Other = 255 };
enum class ReferenceKind : uint8_t { Object = 0, Region = 1, Other = 255 };

struct CompoundMember;
struct EnumMember {
  std::string name;
  __int128 value = 0;
  bool operator==(const EnumMember&) const = default;
};

struct Datatype {
  Class cls = Class::Other;
  uint64_t size = 0;
  bool is_signed = false;
  ByteOrder order = ByteOrder::LittleEndian;
  uint16_t bit_offset = 0;
  uint16_t precision = 0;
  uint8_t padding_code = 0;  // FixedString, VarLenString
  uint8_t charset_code = 0;
  uint8_t ref_code = 0;      // Reference
  bool ref_always_other = false;  // datatype version 4 and later: the kind is always Other
  uint8_t other_class = 0;   // Other: the HDF5 class number
  std::string tag;           // Opaque
  std::vector<CompoundMember> members;  // Compound
  std::vector<EnumMember> enum_members;  // Enum
  std::vector<uint64_t> dims;            // Array
  std::vector<Datatype> base;            // Enum, VarLenSequence, Array: exactly one entry

  [[nodiscard]] StringPadding padding() const {
    return padding_code <= 2 ? static_cast<StringPadding>(padding_code) : StringPadding::Other;
  }
  [[nodiscard]] CharSet charset() const { return charset_code <= 1 ? static_cast<CharSet>(charset_code) : CharSet::Other; }
  [[nodiscard]] ReferenceKind ref_kind() const;
  // Stored size of one element (arrays: base size times the dimensions, saturating).
  [[nodiscard]] uint64_t element_size() const;
  bool operator==(const Datatype&) const;
};

struct CompoundMember {
  std::string name;
  uint64_t offset = 0;
  Datatype datatype;
  bool operator==(const CompoundMember&) const = default;
};

// Reads one datatype at the cursor; `depth` is 0 for a message's own datatype.
[[nodiscard]] error::Result<Datatype> parse_at(bytes::Cursor& c, uint8_t offset_size, unsigned depth);

// A short description for messages: "Integer(size 4, signed)".
[[nodiscard]] std::string describe(const Datatype& t);

}  // namespace mirvok_radar_hdf5::datatype
