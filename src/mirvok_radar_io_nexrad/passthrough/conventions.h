// The conventions every Level II passthrough variable follows, and the small operations that build
// them: names "nexrad_<message>_<field>", the attributes long_name, units (only when not empty) and
// comment (the document table and the field's place), message time and channel variables, the
// "_message{}" suffix of later copies, and the rows of one value per message.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_core/model/values.h"
#include "mirvok_radar_io_nexrad/header.h"
#include "mirvok_radar_io_nexrad/messages/field_table.h"

namespace mirvok_radar_io_nexrad::passthrough {

namespace model = mirvok_radar_core::model;

// A count as the 32-bit value a variable's shape or length holds, the largest when it is more.
[[nodiscard]] inline uint32_t sat32(uint64_t n) {
  return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}
using messages::FieldPlace;
using model::ArrayBuf;
using model::AttrValue;
using model::ExtraVariable;
using model::ScalarValue;
using VariableAttrs = model::Attrs;
using mirvok_radar_base::Bytes;

// The volume's time reference as whole milliseconds since 1970-01-01T00:00:00Z.
using ReferenceMs = int64_t;

// A flag field: true, false, or neither (the stored byte was not "T" or "F").
struct Flag {
  std::optional<bool> value;
};

using MessageValue = std::variant<ScalarValue, std::string, Flag, ArrayBuf>;

// One field of a decoded message as the passthrough carries it.
struct MessageField {
  std::string_view name;  // the suffix after the message prefix
  std::string_view long_name;
  std::string_view units;  // empty when none
  FieldPlace place;
  MessageValue value;
};
using Fields = std::vector<MessageField>;

[[nodiscard]] VariableAttrs attrs(std::string_view units, std::string_view long_name, std::string comment);
// long_name "generation time of the {what}", units "seconds since <reference, whole seconds>",
// comment of the message header's date and time.
[[nodiscard]] VariableAttrs time_attrs(ReferenceMs reference, std::string_view what);
[[nodiscard]] VariableAttrs channels_attrs();

// Shape [value count] (saturated to 2^32 - 1) with exactly one dimension, else no shape.
[[nodiscard]] ExtraVariable variable(std::string_view name, std::vector<std::string> dims, ArrayBuf values,
                                     VariableAttrs attrs);
[[nodiscard]] ExtraVariable vector(std::string_view name, std::string_view dim, ArrayBuf values, VariableAttrs attrs);
[[nodiscard]] ExtraVariable scalar_variable(std::string_view name, const ScalarValue& scalar, VariableAttrs attrs);
[[nodiscard]] ExtraVariable matrix(std::string_view name, std::pair<std::string, std::string> dims, uint64_t rows,
                                   uint64_t columns, ArrayBuf values, VariableAttrs attrs);
// A one-element array of the scalar's kind; a u64 becomes an i64 saturated to 2^63 - 1.
[[nodiscard]] ArrayBuf scalar_buf(const ScalarValue& scalar);

// The message time value: NaN for date 0, else seconds from the reference.
[[nodiscard]] double message_time(const MessageHeader& header, ReferenceMs reference);

// One variable per carried field, in field order (`body` is read only for flags stored as
// neither "T" nor "F", carried as their raw byte).
void single_message(std::string_view prefix, std::string_view table, const Fields& fields, Bytes body,
                    std::vector<ExtraVariable>& out);

// Appends the message time and channel scalars and then `variables`; copies 1 and later get
// "_message{copy}" on every "nexrad_" name, dimension name and sample_dimension text.
void push_copy(std::vector<ExtraVariable>& dest, std::vector<ExtraVariable> variables,
               std::string_view prefix, const MessageHeader& header, ReferenceMs reference,
               uint64_t copy);

// "{prefix}trailing_bytes" on "{prefix}trailing_byte" when `bytes` is not empty.
void trailing_variable(std::string_view prefix, std::string_view table, Bytes bytes,
                       std::vector<ExtraVariable>& out);

// One field's values across the messages of a type (the rows form).
struct Column {
  enum class Kind : uint8_t { U16, I16, F32, Rows };
  Kind kind = Kind::U16;
  std::string_view name, long_name, units;
  FieldPlace place;
  size_t width = 0;  // Rows: u16 values per message
  ArrayBuf values;
  bool holds_fill = false;  // a u16 65535 or an i16 -32768 among the values
};

// Columns in order of creation from the messages' fields, each with one value (or row) per message.
[[nodiscard]] std::vector<Column> columns(const std::vector<Fields>& messages);

// The row form of the message times and channel bytes: time vector first, then channels.
void push_time_and_channels(std::vector<ExtraVariable>& out, const std::vector<MessageHeader>& headers,
                            std::string_view dim, std::string_view what, ReferenceMs reference);

}  // namespace mirvok_radar_io_nexrad::passthrough
