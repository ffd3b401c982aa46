/*
 * Decodes a message body by walking a table of field rows, giving one value per row in row order,
 * so a position from table_index also indexes the result. Numeric rows do not test for a short
 * body one by one: the reader remembers the first short read, and a check at the end fails the
 * whole decode.
 */
#include "mirvok_radar_io_nexrad/messages/field_table.h"

#include <fmt/format.h>

#include "mirvok_radar_io_nexrad/header.h"

namespace mirvok_radar_io_nexrad::messages {

using mirvok_radar_base::fail;

std::string FieldPlace::text() const {
  switch (kind) {
    case Kind::Halfword: return fmt::format("halfword {}", number);
    case Kind::HalfwordByte: return fmt::format("halfword {} byte {}", number, byte);
    case Kind::Byte: return fmt::format("byte {}", number);
  }
  // Reached only when `kind` holds a value outside its enumerators.
  return {};
}

mirvok_radar_base::Result<std::vector<TableValue>, NexradError> decode_table(std::span<const TableField> table,
                                                                            Bytes body, std::string_view what) {
  // Every row through the bounds-checked reader: a row the body does not hold fails the decode.
  FieldReader reader(body);
  std::vector<TableValue> values;
  values.reserve(table.size());
  for (const TableField& f : table) {
    const size_t o = f.offset;
    switch (f.kind) {
      case TableKind::U8: values.emplace_back(reader.at<uint8_t>(o)); break;
      case TableKind::U16: values.emplace_back(reader.at<uint16_t>(o)); break;
      case TableKind::I16: values.emplace_back(reader.at<int16_t>(o)); break;
      case TableKind::U32: values.emplace_back(reader.at<uint32_t>(o)); break;
      case TableKind::I32: values.emplace_back(reader.at<int32_t>(o)); break;
      case TableKind::F32: values.emplace_back(reader.at<float>(o)); break;
      case TableKind::F64: values.emplace_back(reader.at<double>(o)); break;
      case TableKind::Text:
        // Testing `o` first keeps the subtraction from wrapping. With a body of 100 bytes, a text
        // of 8 at offset 96 fails with 4 available.
        if (o > body.size() || body.size() - o < f.count) {
          MIRVOK_TRY(reader.check(what));  // an earlier short read is the first
          return fail(NexradError::truncated(what, o, f.count, o < body.size() ? body.size() - o : 0));
        }
        values.emplace_back(ascii_trim(body.subspan(o, f.count)));
        break;
      case TableKind::Flag: {
        std::optional<bool> flag;
        uint8_t b = reader.at<uint8_t>(o);
        if (b == 'T') flag = true;
        if (b == 'F') flag = false;
        values.emplace_back(flag);
        break;
      }
      case TableKind::U16Array: {
        std::vector<uint16_t> v;
        v.reserve(f.count);
        for (size_t i = 0; i < f.count; ++i) v.push_back(reader.at<uint16_t>(o + 2 * i));
        values.emplace_back(std::move(v));
        break;
      }
      case TableKind::F32Array: {
        std::vector<float> v;
        v.reserve(f.count);
        // `count` includes the second run: a count of 10 with a split_count of 4 reads six values
        // from `offset` and four from `split_offset`.
        const size_t first = f.count - f.split_count;
        for (size_t i = 0; i < first; ++i) v.push_back(reader.at<float>(o + 4 * i));
        for (size_t i = 0; i < f.split_count; ++i) v.push_back(reader.at<float>(f.split_offset + 4 * i));
        values.emplace_back(std::move(v));
        break;
      }
    }
  }
  // Must come before the values are returned, since those read after a short read mean nothing.
  MIRVOK_TRY(reader.check(what));
  return values;
}

}  // namespace mirvok_radar_io_nexrad::messages
