// Classic netCDF (CDF-1, CDF-2): attribute values and lists, typed variable arrays, variables
// with the place their data lives, the header cursor and the reading of a whole header.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_core/bounded_read.h"
#include "mirvok_radar_io_cfradial/error.h"

namespace mirvok_radar_io_cfradial::netcdf3 {

using Bytes = std::span<const std::byte>;

// Header limits (a value above the limit fails; the limit itself is accepted).
inline constexpr uint64_t MAX_NAME_BYTES = 65536;
inline constexpr uint64_t MAX_ATTRIBUTES = 4096;
inline constexpr uint64_t MAX_ATTRIBUTE_BYTES = 16777216;
inline constexpr uint64_t MAX_SLAB_BYTES = 268435456;
inline constexpr uint64_t MAX_DIMENSIONS = 1024;
inline constexpr uint64_t MAX_VARIABLES = 4096;
inline constexpr uint64_t MAX_RANK = 32;
inline constexpr uint64_t MAX_LENGTH = 104857600;  // dimension lengths and the record count

// The stored integer type of an integer attribute.
enum class IntKind : uint8_t { I8, U8, I16, U16, I32, U32, I64, U64 };

struct IntList {
  std::vector<int64_t> values;
  IntKind kind = IntKind::I32;
  friend bool operator==(const IntList&, const IntList&) = default;
};
struct StringList {
  std::vector<std::string> values;
  friend bool operator==(const StringList&, const StringList&) = default;
};

// An attribute value: Text, Strings, Floats, Doubles, Ints (in this order).
using NcValue = std::variant<std::string, StringList, std::vector<float>, std::vector<double>, IntList>;

// The first element of a float, double or integer list as a 64-bit float.
[[nodiscard]] std::optional<double> first_number(const NcValue& v);

// Attributes in first-definition order with an index by name; a repeated name keeps its
// position and takes the later value.
class NcAttrs {
 public:
  [[nodiscard]] const NcValue* get(std::string_view name) const;
  void insert(std::string name, NcValue value);
  [[nodiscard]] const std::vector<std::pair<std::string, NcValue>>& entries() const { return entries_; }
  [[nodiscard]] size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  // The text of a Text attribute; nullptr for any other kind or when absent.
  [[nodiscard]] const std::string* text(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, NcValue>> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// Raw bytes of char data, undecoded.
struct CharData {
  std::vector<uint8_t> bytes;
  friend bool operator==(const CharData&, const CharData&) = default;
};

// The values of one variable, row-major; alternative i holds netCDF type code i + 1.
enum class ArrayKind : uint8_t { I8, Char, I16, I32, F32, F64, U8, U16, U32, I64, U64, Strings };
using NcArrayBase =
    std::variant<std::vector<int8_t>, CharData, std::vector<int16_t>, std::vector<int32_t>, std::vector<float>,
                 std::vector<double>, std::vector<uint8_t>, std::vector<uint16_t>, std::vector<uint32_t>,
                 std::vector<int64_t>, std::vector<uint64_t>, std::vector<std::string>>;
struct NcArray {
  NcArrayBase v;

  [[nodiscard]] ArrayKind kind() const { return static_cast<ArrayKind>(v.index()); }
  [[nodiscard]] size_t size() const;
  [[nodiscard]] bool is_numeric() const { return kind() != ArrayKind::Char && kind() != ArrayKind::Strings; }
  // Element i as a 64-bit float for the numeric kinds; none for Char, Strings or past the end.
  [[nodiscard]] std::optional<double> get_f64(size_t i) const;
  // Bytes per element (1 for Char; 0 for Strings).
  [[nodiscard]] size_t element_size() const;
  friend bool operator==(const NcArray&, const NcArray&) = default;
};

struct Classic {
  uint64_t begin = 0;  // of the data, or of the first record for a record variable
};
struct Dataset {
  std::string path;
};
struct CompoundMember {
  std::string path;
  std::vector<std::string> members;  // outermost first
};
struct Opaque {
  std::string path;
};
struct VlenLengths {
  std::string path;
};
struct VlenValues {
  std::string path;
};
using Location = std::variant<Classic, Dataset, CompoundMember, Opaque, VlenLengths, VlenValues>;

struct NcVar {
  std::string name;
  std::vector<size_t> dims;  // positions in the view's dimension list
  NcAttrs attrs;
  Location location;
  size_t index = 0;      // position in the file's variable list
  uint32_t nc_type = 0;  // netCDF type code (1 byte .. 6 double; 7 .. 12 netCDF-4 only; 0 other)

  [[nodiscard]] const std::string* attr_str(std::string_view name) const { return attrs.text(name); }
};

struct NcDim {
  std::string name;
  uint64_t len = 0;
};

// Element size of a classic type code; 0 for any other code.
[[nodiscard]] uint64_t classic_size(uint32_t nc_type);

// A big-endian reader over a whole classic file; positions are absolute file offsets. Attribute
// values are charged to `budget` at their decoded width before they are stored (a byte or short
// attribute widens eightfold or fourfold to 64-bit integers).
class Cursor {
 public:
  Cursor(Bytes bytes, bool offset64, uint64_t pos, mirvok_radar_core::DecodeBudget& budget)
      : bytes_(bytes), pos_(pos), offset64_(offset64), budget_(&budget) {}

  [[nodiscard]] uint64_t pos() const { return pos_; }
  Result<uint32_t> u32();
  Result<uint64_t> offset();
  Result<std::string> name();
  Result<NcAttrs> attrs();

 private:
  Result<Bytes> take(uint64_t n);
  Result<Bytes> take_padded_4(uint64_t n);

  Bytes bytes_;
  uint64_t pos_ = 0;
  bool offset64_ = false;
  mirvok_radar_core::DecodeBudget* budget_;
};

// The parsed header of a classic file with its bytes (borrowed).
struct Nc3File {
  std::optional<size_t> record_dim;
  Bytes bytes;
  uint64_t numrecs = 0;
  bool offset64 = false;
  // Bytes from one record to the next, when the header reader could compute it.
  std::optional<uint64_t> recsize;
};

// A cut of a char array into rows of `width` bytes (the last may be shorter), each as text_of.
[[nodiscard]] std::vector<std::string> char_rows(std::span<const uint8_t> bytes, size_t width);
// Character data as text: up to the first NUL, invalid UTF-8 replaced, trimmed of white space.
[[nodiscard]] std::string text_of(std::span<const uint8_t> bytes);
// Lossy UTF-8 of bytes (no cut, no trim).
[[nodiscard]] std::string lossy_text(std::span<const uint8_t> bytes);

}  // namespace mirvok_radar_io_cfradial::netcdf3
