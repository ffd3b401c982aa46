// Decoded elements of attributes and datasets, the decoder that makes them from raw element
// bytes (variable-length data through the global heaps, under a byte budget) and the getters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirvok_radar_hdf5/datatype.h"
#include "mirvok_radar_hdf5/heap.h"

namespace mirvok_radar_hdf5::values {

// Values contains Records, which contains RecordMember, which contains Values. The declarations
// break the cycle, since std::vector may name an element type that is still incomplete.
struct Values;
struct RecordMember;

// Elements lie back to back in one buffer, `width` bytes each and with padding intact;
// Values::strings() splits and trims them.
struct FixedStrings {
  std::vector<std::byte> bytes;
  uint64_t width = 0;
  datatype::StringPadding padding = datatype::StringPadding::NullTerminate;
  datatype::CharSet charset = datatype::CharSet::Ascii;
  bool operator==(const FixedStrings&) const = default;
};
struct Records {
  std::vector<RecordMember> members;
  uint64_t count = 0;
  // Defined after RecordMember, because comparing the members needs the complete type.
  bool operator==(const Records&) const;
};
struct Raw {
  std::vector<std::byte> bytes;
  uint64_t element_size = 0;
  bool operator==(const Raw&) const = default;
};
using References = std::vector<std::optional<uint64_t>>;
using Strings = std::vector<std::string>;

// The order must match the variant in Values exactly, since kind() casts its index. FixedStrings,
// for instance, is index 10 in both; a new alternative needs the same place in each list.
enum class Kind : uint8_t { I8, U8, I16, U16, I32, U32, I64, U64, F32, F64, FixedStrings, Strings, References, Sequences, Records, Raw };

struct Values {
  std::variant<std::vector<int8_t>, std::vector<uint8_t>, std::vector<int16_t>, std::vector<uint16_t>,
               std::vector<int32_t>, std::vector<uint32_t>, std::vector<int64_t>, std::vector<uint64_t>,
               std::vector<float>, std::vector<double>, FixedStrings, Strings, References, std::vector<Values>,
               Records, Raw>
      v;

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v.index()); }
  [[nodiscard]] size_t count() const;
  [[nodiscard]] std::optional<double> get_f64(size_t i) const;
  [[nodiscard]] std::optional<int64_t> get_i64(size_t i) const;
  [[nodiscard]] std::optional<std::vector<std::string>> strings() const;
  // Compares kind as well as content, so I8 and I16 vectors holding equal numbers differ. A NaN
  // makes float values unequal even to themselves.
  bool operator==(const Values& o) const { return v == o.v; }
};

struct RecordMember {
  std::string name;
  Values values;
  bool operator==(const RecordMember&) const = default;
};
inline bool Records::operator==(const Records& o) const { return count == o.count && members == o.members; }

// Integer elements of 1 to 8 bytes (bit offset and precision applied).
[[nodiscard]] Values integers(bytes::Bytes data, size_t size, bool is_signed, datatype::ByteOrder order,
                              uint16_t bit_offset, uint16_t precision);

// Keeps references to the space and the heaps, so both must outlive the decoder. The byte budget
// is shared by all calls on one decoder, nested ones included, and is not refilled.
class Decoder {
 public:
  Decoder(const space::Space& space, heap::GlobalHeaps& heaps, uint64_t limit)
      : space_(space), heaps_(heaps), budget_(limit), limit_(limit) {}

  [[nodiscard]] error::Result<Values> decode(const datatype::Datatype& t, bytes::Bytes data, uint64_t count);
  [[nodiscard]] error::Result<bytes::Bytes> vlen_bytes(bytes::Bytes descriptor, uint64_t element_size);
  [[nodiscard]] uint64_t used() const { return limit_ - budget_; }

 private:
  const space::Space& space_;
  heap::GlobalHeaps& heaps_;
  uint64_t budget_;
  uint64_t limit_;
};

}  // namespace mirvok_radar_hdf5::values
