// Table-driven message layouts: one row per field (record part, name, long name, units, the place
// the interface control document gives, element kind and byte place in the body). The same rows
// decode a body and describe the passthrough variables, so a field is written down once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_nexrad/error.h"

namespace mirvok_radar_io_nexrad::messages {

using mirvok_radar_base::Bytes;

// Where a field stands in the document's table: a halfword (from 1), one byte of a halfword
// (0 the high, first byte; 1 the low byte) or a byte offset in the body (from 0).
struct FieldPlace {
  enum class Kind : uint8_t { Halfword, HalfwordByte, Byte };
  Kind kind = Kind::Halfword;
  uint16_t number = 0;
  uint8_t byte = 0;

  static constexpr FieldPlace halfword(uint16_t n) { return {Kind::Halfword, n, 0}; }
  static constexpr FieldPlace halfword_byte(uint16_t n, uint8_t b) {
    return {Kind::HalfwordByte, n, b};
  }
  static constexpr FieldPlace byte_at(uint16_t n) { return {Kind::Byte, n, 0}; }

  // "halfword {}", "halfword {} byte {}" or "byte {}".
  [[nodiscard]] std::string text() const;
  friend bool operator==(const FieldPlace&, const FieldPlace&) = default;
};

// Element kinds of table fields. Text is a fixed-width character field (`count` bytes) through
// ascii_trim; Flag a 4-byte field whose first byte "T" or "F" gives true or false; the arrays hold
// `count` values from consecutive places (a second run of `split_count` values at `split_offset`
// ends the array when the layout breaks it in two).
enum class TableKind : uint8_t { U8, U16, I16, U32, I32, F32, F64, Text, Flag, U16Array, F32Array };

struct TableField {
  std::string_view section;  // the record part holding the field; empty for flat records
  std::string_view name;
  std::string_view long_name;
  std::string_view units;  // empty when the field has none
  FieldPlace place;
  TableKind kind = TableKind::U16;
  uint16_t offset = 0;  // byte offset of the field (of its first run) in the body
  uint16_t count = 1;   // elements of an array, bytes of a text
  uint16_t split_offset = 0;
  uint16_t split_count = 0;
};

// One decoded table value; the alternative follows the row's kind (Flag: nullopt for a stored
// byte that is neither "T" nor "F").
using TableValue = std::variant<uint8_t, uint16_t, int16_t, uint32_t, int32_t, float, double,
                                std::string, std::optional<bool>, std::vector<uint16_t>,
                                std::vector<float>>;

// Decodes every row of `table` from `body`; a row the body does not hold fails with a Truncated
// error naming `what` (the message) and the row's offset.
[[nodiscard]] mirvok_radar_base::Result<std::vector<TableValue>, NexradError> decode_table(
    std::span<const TableField> table, Bytes body, std::string_view what);

// The position of the row named `name`; a name not in the table does not compile.
template <size_t N>
consteval size_t table_index(const std::array<TableField, N>& table, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (table[i].name == name) return i;
  }
  throw "no such field";  // not a constant expression: the lookup fails to compile
}

}  // namespace mirvok_radar_io_nexrad::messages
