#include "mirvok_radar_io_nexrad/messages/field_table.h"

#include <fmt/format.h>

#include "mirvok_radar_io_nexrad/header.h"

namespace mirvok_radar_io_nexrad::messages {

using mirvok_radar_base::load_be;

std::string FieldPlace::text() const {
  switch (kind) {
    case Kind::Halfword: return fmt::format("halfword {}", number);
    case Kind::HalfwordByte: return fmt::format("halfword {} byte {}", number, byte);
    case Kind::Byte: return fmt::format("byte {}", number);
  }
  return {};
}

namespace {

template <class T>
T at(Bytes body, size_t offset) {
  return load_be<T>(body, offset).value_or(T{});
}

}  // namespace

std::vector<TableValue> decode_table(std::span<const TableField> table, Bytes body) {
  std::vector<TableValue> values;
  values.reserve(table.size());
  for (const TableField& f : table) {
    const size_t o = f.offset;
    switch (f.kind) {
      case TableKind::U8: values.emplace_back(at<uint8_t>(body, o)); break;
      case TableKind::U16: values.emplace_back(at<uint16_t>(body, o)); break;
      case TableKind::I16: values.emplace_back(at<int16_t>(body, o)); break;
      case TableKind::U32: values.emplace_back(at<uint32_t>(body, o)); break;
      case TableKind::I32: values.emplace_back(at<int32_t>(body, o)); break;
      case TableKind::F32: values.emplace_back(at<float>(body, o)); break;
      case TableKind::F64: values.emplace_back(at<double>(body, o)); break;
      case TableKind::Text:
        values.emplace_back(o + f.count <= body.size() ? ascii_trim(body.subspan(o, f.count))
                                                       : std::string());
        break;
      case TableKind::Flag: {
        std::optional<bool> flag;
        uint8_t b = at<uint8_t>(body, o);
        if (b == 'T') flag = true;
        if (b == 'F') flag = false;
        values.emplace_back(flag);
        break;
      }
      case TableKind::U16Array: {
        std::vector<uint16_t> v;
        v.reserve(f.count);
        for (size_t i = 0; i < f.count; ++i) v.push_back(at<uint16_t>(body, o + 2 * i));
        values.emplace_back(std::move(v));
        break;
      }
      case TableKind::F32Array: {
        std::vector<float> v;
        v.reserve(f.count);
        const size_t first = f.count - f.split_count;
        for (size_t i = 0; i < first; ++i) v.push_back(at<float>(body, o + 4 * i));
        for (size_t i = 0; i < f.split_count; ++i) v.push_back(at<float>(body, f.split_offset + 4 * i));
        values.emplace_back(std::move(v));
        break;
      }
    }
  }
  return values;
}

}  // namespace mirvok_radar_io_nexrad::messages
