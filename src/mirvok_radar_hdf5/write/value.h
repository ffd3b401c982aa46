// The typed values the HDF5 writer takes: `Data` (a typed array of elements in native form),
// `Shape` (the dataspace), `Value` (both), and the dataset request `NewDataset`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_hdf5/write/error.h"

namespace mirvok_radar_hdf5::write {

// Character set of an HDF5 string type: code 0 ASCII, 1 UTF-8, any other code kept as Other.
struct CharSet {
  enum class Kind : std::uint8_t { Ascii, Utf8, Other };
  Kind kind = Kind::Ascii;
  std::uint8_t other = 0;  // the raw code when kind is Other

  static constexpr CharSet ascii() { return {Kind::Ascii, 0}; }
  static constexpr CharSet utf8() { return {Kind::Utf8, 0}; }
  static constexpr CharSet of_code(std::uint8_t code) {
    return code == 0 ? ascii() : code == 1 ? utf8() : CharSet{Kind::Other, code};
  }
  // The code as written into a datatype (low four bits).
  [[nodiscard]] constexpr std::uint8_t code() const {
    return kind == Kind::Ascii ? 0 : kind == Kind::Utf8 ? 1 : static_cast<std::uint8_t>(other & 0x0F);
  }
  friend bool operator==(const CharSet&, const CharSet&) = default;
};

// Padding of a fixed-width HDF5 string: 0 NUL-terminated, 1 NUL-padded, 2 space-padded.
struct StringPadding {
  enum class Kind : std::uint8_t { NullTerminate, NullPad, SpacePad, Other };
  Kind kind = Kind::NullTerminate;
  std::uint8_t other = 0;

  static constexpr StringPadding null_terminate() { return {Kind::NullTerminate, 0}; }
  static constexpr StringPadding null_pad() { return {Kind::NullPad, 0}; }
  static constexpr StringPadding space_pad() { return {Kind::SpacePad, 0}; }
  [[nodiscard]] constexpr std::uint8_t code() const {
    switch (kind) {
      case Kind::NullTerminate: return 0;
      case Kind::NullPad: return 1;
      case Kind::SpacePad: return 2;
      case Kind::Other: return static_cast<std::uint8_t>(other & 0x0F);
    }
    return 0;
  }
  friend bool operator==(const StringPadding&, const StringPadding&) = default;
};

struct FixedString {
  std::string bytes;  // all elements back to back
  std::uint64_t width = 1;
  CharSet charset;
  StringPadding padding;
};
struct VarString {
  std::vector<std::string> texts;
  CharSet charset;
};
struct ObjectReference {
  std::vector<ObjectId> ids;
};
struct ReferenceSequence {
  std::vector<std::vector<ObjectId>> sequences;
};
struct ReferenceList {
  std::vector<std::pair<ObjectId, std::int32_t>> entries;  // (dataset, dimension index)
};
struct Bool {
  std::vector<bool> values;
};
struct CompoundMember;
struct Compound {
  std::vector<CompoundMember> members;
};

using DataVariant =
    std::variant<std::vector<std::int8_t>, std::vector<std::uint8_t>, std::vector<std::int16_t>,
                 std::vector<std::uint16_t>, std::vector<std::int32_t>, std::vector<std::uint32_t>,
                 std::vector<std::int64_t>, std::vector<std::uint64_t>, std::vector<float>,
                 std::vector<double>, FixedString, VarString, ObjectReference, ReferenceSequence,
                 ReferenceList, Bool, Compound>;

// A typed array of elements. The variant index is the kind; numeric kinds hold plain vectors.
struct Data {
  DataVariant v;

  Data() = default;
  template <class T>
    requires std::is_constructible_v<DataVariant, T&&> && (!std::is_same_v<std::decay_t<T>, Data>)
  Data(T&& value) : v(std::forward<T>(value)) {}  // NOLINT: implicit by design

  // Size of one element in the file.
  [[nodiscard]] std::uint64_t element_size() const;
  // Number of elements: bytes / width for fixed strings (width 0 counts as 1), the first
  // member's count for compounds (0 without members), the list length otherwise.
  [[nodiscard]] std::uint64_t element_count() const;
  // True where the file bytes hold addresses known only at layout time.
  [[nodiscard]] bool is_addressed() const;
  [[nodiscard]] bool is_numeric() const { return v.index() <= 9; }
  [[nodiscard]] bool is_compound() const { return std::holds_alternative<Compound>(v); }
};

struct CompoundMember {
  std::string name;
  Data data;
};

// The dataspace of a value.
struct Shape {
  enum class Kind : std::uint8_t { Scalar, Null, Simple };
  Kind kind = Kind::Scalar;
  std::vector<std::uint64_t> dims;  // Simple only

  static Shape scalar() { return {Kind::Scalar, {}}; }
  static Shape null() { return {Kind::Null, {}}; }
  static Shape simple(std::vector<std::uint64_t> dims) { return {Kind::Simple, std::move(dims)}; }
  // 1, 0 or the product of the dimensions; nullopt when the product overflows.
  [[nodiscard]] std::optional<std::uint64_t> element_count() const;
};

struct Value {
  Shape shape;
  Data data;

  // One dimension equal to the data's element count; the data is moved in.
  static Value vector(Data data);
  // A scalar fixed-width string of the text's bytes and one NUL (UTF-8 when any byte >= 0x80).
  static Value text_nul(std::string_view text);
};

struct StorageRequest {
  enum class Kind : std::uint8_t { Contiguous, Compact, Chunked, Unallocated };
  Kind kind = Kind::Contiguous;
  std::vector<std::uint64_t> chunk;  // Chunked only

  static StorageRequest contiguous() { return {Kind::Contiguous, {}}; }
  static StorageRequest compact() { return {Kind::Compact, {}}; }
  static StorageRequest chunked(std::vector<std::uint64_t> chunk) { return {Kind::Chunked, std::move(chunk)}; }
  static StorageRequest unallocated() { return {Kind::Unallocated, {}}; }
};

struct NewDataset {
  Value value;
  StorageRequest storage;
  std::optional<std::uint32_t> deflate;  // Chunked only
  bool shuffle = false;                  // Chunked only
  std::optional<Data> fill_value;

  NewDataset with_fill_value(Data fill) && {
    fill_value = std::move(fill);
    return std::move(*this);
  }
};

// The shape and type checks shared by datasets, attributes and compound members. `context`
// begins every message ("dataset sweep_0000", "attribute units").
[[nodiscard]] mirvok_radar_base::Status<WriteError> check_value(const Value& value, std::string_view context);

// Writes a list of numbers as "[1, 720]".
[[nodiscard]] std::string bracketed(const std::vector<std::uint64_t>& values);

}  // namespace mirvok_radar_hdf5::write
