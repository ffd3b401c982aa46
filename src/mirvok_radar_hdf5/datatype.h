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

// Padding of a fixed-width string: code 0 NUL-terminated, 1 NUL-padded, 2 space-padded; any
// other code is Other and kept. Shared by the reader (decoded types) and the writer.
struct StringPadding {
  enum class Kind : uint8_t { NullTerminate, NullPad, SpacePad, Other };
  Kind kind = Kind::NullTerminate;
  uint8_t other = 0;  // the raw code when kind is Other

  static constexpr StringPadding null_terminate() { return {Kind::NullTerminate, 0}; }
  static constexpr StringPadding null_pad() { return {Kind::NullPad, 0}; }
  static constexpr StringPadding space_pad() { return {Kind::SpacePad, 0}; }
  static constexpr StringPadding of_code(uint8_t code) {
    return code == 0 ? null_terminate() : code == 1 ? null_pad() : code == 2 ? space_pad() : StringPadding{Kind::Other, code};
  }
  // The code as stored in a datatype (four bits).
  [[nodiscard]] constexpr uint8_t code() const {
    switch (kind) {
      case Kind::NullTerminate: return 0;
      case Kind::NullPad: return 1;
      case Kind::SpacePad: return 2;
      case Kind::Other: return static_cast<uint8_t>(other & 0x0F);
    }
    return 0;
  }
  friend bool operator==(const StringPadding&, const StringPadding&) = default;
};

// Character set of a string type: code 0 ASCII, 1 UTF-8; any other code is Other and kept.
struct CharSet {
  enum class Kind : uint8_t { Ascii, Utf8, Other };
  Kind kind = Kind::Ascii;
  uint8_t other = 0;  // the raw code when kind is Other

  static constexpr CharSet ascii() { return {Kind::Ascii, 0}; }
  static constexpr CharSet utf8() { return {Kind::Utf8, 0}; }
  static constexpr CharSet of_code(uint8_t code) {
    return code == 0 ? ascii() : code == 1 ? utf8() : CharSet{Kind::Other, code};
  }
  // The code as stored in a datatype (four bits).
  [[nodiscard]] constexpr uint8_t code() const {
    return kind == Kind::Ascii ? 0 : kind == Kind::Utf8 ? 1 : static_cast<uint8_t>(other & 0x0F);
  }
  friend bool operator==(const CharSet&, const CharSet&) = default;
};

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

  [[nodiscard]] StringPadding padding() const { return StringPadding::of_code(padding_code); }
  [[nodiscard]] CharSet charset() const { return CharSet::of_code(charset_code); }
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
