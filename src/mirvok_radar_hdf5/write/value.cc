/*
 * Measures typed values and decides whether a value can be written. The size, count and address
 * queries branch on the kind held in the variant and call themselves on the members of a compound.
 * check_value builds on them: it compares the count the shape implies with the count the data
 * holds. The data queries give an answer for malformed data too, such as a string width of 0, so
 * that answer means little until check_value has passed.
 */
#include "mirvok_radar_hdf5/write/value.h"

#include <fmt/format.h>

#include "mirvok_radar_base/checked.h"

namespace mirvok_radar_hdf5::write {

using mirvok_radar_base::fail;
using mirvok_radar_base::Status;

std::uint64_t Data::element_size() const {
  return std::visit(
      [](const auto& d) -> std::uint64_t {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, FixedString>) {
          return d.width;
        } else if constexpr (std::is_same_v<T, VarString> || std::is_same_v<T, ReferenceSequence> ||
                             std::is_same_v<T, ReferenceList>) {
          // Fixed per element whatever its length: a string of 3 bytes and one of 3,000 both take
          // 16 here.
          return 16;
        } else if constexpr (std::is_same_v<T, ObjectReference>) {
          return 8;
        } else if constexpr (std::is_same_v<T, Bool>) {
          return 1;
        } else if constexpr (std::is_same_v<T, Compound>) {
          // Members are summed without alignment padding, so an int8 and a double make a 9-byte
          // element.
          std::uint64_t total = 0;
          for (const auto& m : d.members) total += m.data.element_size();
          return total;
        } else {
          return sizeof(typename T::value_type);
        }
      },
      v);
}

std::uint64_t Data::element_count() const {
  return std::visit(
      [](const auto& d) -> std::uint64_t {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, FixedString>) {
          // Leftover bytes are dropped: 81 bytes of width 8 give 10. Reporting the remainder is
          // left to check_shape_data.
          return d.bytes.size() / (d.width == 0 ? 1 : d.width);
        } else if constexpr (std::is_same_v<T, VarString>) {
          return d.texts.size();
        } else if constexpr (std::is_same_v<T, ObjectReference>) {
          return d.ids.size();
        } else if constexpr (std::is_same_v<T, ReferenceSequence>) {
          return d.sequences.size();
        } else if constexpr (std::is_same_v<T, ReferenceList>) {
          return d.entries.size();
        } else if constexpr (std::is_same_v<T, Bool>) {
          return d.values.size();
        } else if constexpr (std::is_same_v<T, Compound>) {
          // Only the first column is asked. Columns of 7 and 2 rows give 7, and it takes
          // check_shape_data to see that they differ.
          return d.members.empty() ? 0 : d.members.front().data.element_count();
        } else {
          return d.size();
        }
      },
      v);
}

// One addressed member makes the whole compound addressed. check_shape_data uses this to keep such
// members out of compounds, and add_dataset to refuse them in chunked storage and fill values.
bool Data::is_addressed() const {
  if (const auto* c = std::get_if<Compound>(&v)) {
    for (const auto& m : c->members) {
      if (m.data.is_addressed()) return true;
    }
    return false;
  }
  return std::holds_alternative<VarString>(v) || std::holds_alternative<ObjectReference>(v) ||
         std::holds_alternative<ReferenceSequence>(v) || std::holds_alternative<ReferenceList>(v);
}

std::optional<std::uint64_t> Shape::element_count() const {
  switch (kind) {
    case Kind::Scalar: return 1;
    case Kind::Null: return 0;
    case Kind::Simple: break;
  }
  // Starting at 1 gives a simple shape without dimensions one element; a dimension of 0 brings the
  // product to 0.
  std::uint64_t n = 1;
  for (std::uint64_t d : dims) {
    auto p = mirvok_radar_base::checked_mul(n, d);
    if (!p) return std::nullopt;
    n = *p;
  }
  return n;
}

Value Value::vector(Data data) {
  // Counted first, because the next line moves the contents out of data.
  const std::uint64_t n = data.element_count();
  return Value{Shape::simple({n}), std::move(data)};
}

Value Value::text_nul(std::string_view text) {
  bool high = false;
  // The cast matters where char is signed: 0xC3 would be negative there and fail the comparison.
  for (char c : text) high = high || static_cast<unsigned char>(c) >= 0x80;
  FixedString s;
  s.bytes.reserve(text.size() + 1);
  s.bytes.assign(text);
  s.bytes.push_back('\0');
  // The NUL counts towards the width, so an empty text gets width 1 and passes the zero-width
  // check.
  s.width = text.size() + 1;
  s.charset = high ? CharSet::utf8() : CharSet::ascii();
  s.padding = StringPadding::null_terminate();
  return Value{Shape::scalar(), Data(std::move(s))};
}

std::string bracketed(const std::vector<std::uint64_t>& values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}

namespace {

// The first broken rule decides the message, so reordering the checks changes what callers see.
// The recursion goes one level deep, since a member that is itself a compound is refused before
// the call.
Status<WriteError> check_shape_data(const Shape& shape, const Data& data, std::string_view context) {
  if (const auto* compound = std::get_if<Compound>(&data.v)) {
    const auto& members = compound->members;
    if (members.empty() || members.size() > 65535) {
      return fail(WriteError::invalid(fmt::format("{}: a compound needs 1 to 65,535 members", context)));
    }
    const std::uint64_t rows = members.front().data.element_count();
    for (const auto& m : members) {
      if (m.name.empty() || m.name.find('\0') != std::string::npos) {
        return fail(WriteError::invalid(
            fmt::format("{}: invalid compound member name {}", context, quoted(m.name))));
      }
      if (m.data.element_count() != rows || m.data.is_compound() || m.data.is_addressed()) {
        return fail(WriteError::invalid(fmt::format(
            "{}: compound member {} must be a fixed-size column of {} values", context, m.name, rows)));
      }
      // The member as a one-dimensional value of its own.
      MIRVOK_TRY(check_shape_data(Shape::simple({rows}), m.data, context));
    }
  }
  const auto expected = shape.element_count();
  if (!expected) return fail(WriteError::too_large(fmt::format("{}: element count overflows", context)));
  if (const auto* s = std::get_if<FixedString>(&data.v)) {
    if (s->width == 0) {
      return fail(WriteError::invalid(fmt::format("{}: fixed-length strings need at least one byte", context)));
    }
    // Relies on the zero check above, as a remainder by zero is undefined. The count comparison
    // would miss this case: 10 bytes of width 4 count as 2 elements.
    if (s->bytes.size() % s->width != 0) {
      return fail(WriteError::invalid(fmt::format("{}: {} string bytes are not a multiple of the string size {}",
                                                  context, s->bytes.size(), s->width)));
    }
    if (s->width > 4294967295ULL) {
      return fail(WriteError::too_large(fmt::format("{}: string size {}", context, s->width)));
    }
  }
  const std::uint64_t have = data.element_count();
  if (have != *expected) {
    return fail(WriteError::invalid(fmt::format("{}: {} elements for a shape of {}", context, have, *expected)));
  }
  // The count says nothing about rank: 33 dimensions of 1 still multiply to 1.
  if (shape.kind == Shape::Kind::Simple && shape.dims.size() > 32) {
    return fail(WriteError::too_large(fmt::format("{}: rank {}", context, shape.dims.size())));
  }
  return {};
}

}  // namespace

Status<WriteError> check_value(const Value& value, std::string_view context) {
  return guard_alloc("a value check", [&] { return check_shape_data(value.shape, value.data, context); });
}

}  // namespace mirvok_radar_hdf5::write
