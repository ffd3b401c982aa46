/*
 * Answers questions about values whose kind is known only at run time by dispatching on the
 * variant's active alternative, through std::visit, index() or typed getters. Attribute values sit
 * on top of arrays and scalars: as_f64 falls through to get_f64 or scalar_as_f64, and in_ray_order
 * hands its array to take_rows with rows of one element. Equality descends the same way until it
 * compares single elements. The name tables and the switch on index() depend on the order of the
 * variant alternatives in the header, so both must change together. Reordering returns a new value
 * and leaves the source untouched.
 */
#include "mirvok_radar_core/model/values.h"

#include <array>
#include <bit>
#include <type_traits>

namespace mirvok_radar_core::model {
namespace {

// Floats are compared as integers of the same width, so a NaN equals a NaN with the same bits
// while 0.0 and -0.0 differ. Integers and strings use their ordinary equality.
template <class T>
bool same_bits(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
  } else {
    return a == b;
  }
}

// Indexed directly by ScalarValue::index(), so entry i must name alternative i.
constexpr std::array<std::string_view, 10> SCALAR_KINDS = {"I8",  "U8",  "I16", "U16", "I32",
                                                           "U32", "I64", "U64", "F32", "F64"};
// Not interchangeable with the scalar table: arrays have no U64, so F32 is entry 7 here but entry
// 8 there.
constexpr std::array<std::string_view, 10> ARRAY_KINDS = {"I8",  "U8",  "I16", "U16", "I32",
                                                          "U32", "I64", "F32", "F64", "Text"};

// Attribute names whose arrays are known to hold one entry per ray (ODIM how attributes).
constexpr std::array<std::string_view, 15> KNOWN_PER_RAY = {
    "startazA", "stopazA", "startazT", "stopazT", "startelA", "stopelA",  "startelT",    "stopelT",
    "startT",   "elangles", "dataflag", "TXpower", "numpulses", "noisepowerh", "noisepowerv"};

}  // namespace

std::string_view kind_name(const ScalarValue& v) { return SCALAR_KINDS[v.index()]; }

// Integers beyond 2^53 may lose their low digits: the largest U64, 18446744073709551615, becomes
// 2^64.
double scalar_as_f64(const ScalarValue& v) {
  return std::visit([](auto x) { return static_cast<double>(x); }, v);
}

bool same_scalar(const ScalarValue& a, const ScalarValue& b) {
  // Must precede the visit, since std::get<T>(b) throws when b holds another kind. It also keeps
  // an I8 1 unequal to an I32 1.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        return same_bits(x, std::get<T>(b));
      },
      a);
}

size_t ArrayBuf::len() const {
  return std::visit([](const auto& v) { return v.size(); }, base());
}

std::string_view ArrayBuf::kind_name() const { return ARRAY_KINDS[index()]; }

size_t ArrayBuf::element_size() const {
  return std::visit(
      [](const auto& v) -> size_t {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, std::string>) {
          return 0;
        } else {
          return sizeof(T);
        }
      },
      base());
}

std::optional<double> ArrayBuf::get_f64(size_t index) const {
  return std::visit(
      [index](const auto& v) -> std::optional<double> {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, std::string>) {
          return std::nullopt;
        } else {
          // Checked before the access because operator[] on a vector does no range check; with two
          // elements, index 2 already gives none.
          if (index >= v.size()) return std::nullopt;
          return static_cast<double>(v[index]);
        }
      },
      base());
}

std::optional<ArrayBuf> ArrayBuf::take_rows(size_t row_len, std::span<const uint32_t> order) const {
  return std::visit(
      [&](const auto& v) -> std::optional<ArrayBuf> {
        using Vec = std::decay_t<decltype(v)>;
        // Returns before the division below, which would otherwise divide by zero. The indices in
        // order are not looked at in this case.
        if (row_len == 0) return ArrayBuf(Vec{});
        // Integer division drops a trailing partial row: 7 elements in rows of 3 give 2 whole
        // rows, so index 2 is refused.
        const size_t whole_rows = v.size() / row_len;
        for (const uint32_t i : order) {
          if (i >= whole_rows) return std::nullopt;
        }
        size_t total = 0;
        // An index may occur more than once, so the result can be larger than the source and its
        // size needs its own overflow check.
        if (__builtin_mul_overflow(row_len, order.size(), &total)) return std::nullopt;
        Vec out;
        out.reserve(total);
        for (const uint32_t i : order) {
          // The index is widened to size_t before multiplying, so the offset is not computed in 32
          // bits. Row 1 of length 3 starts at element 3.
          const auto first = v.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(i) * row_len);
          out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(row_len));
        }
        return ArrayBuf(std::move(out));
      },
      base());
}

ArrayBuf ArrayBuf::empty_like() const {
  return std::visit([](const auto& v) { return ArrayBuf(std::decay_t<decltype(v)>{}); }, base());
}

bool operator==(const ArrayBuf& a, const ArrayBuf& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using Vec = std::decay_t<decltype(x)>;
        const Vec& y = std::get<Vec>(b.base());
        if (x.size() != y.size()) return false;
        // Goes through same_bits because the vector's own equality would call NaN unequal to
        // itself and 0.0 equal to -0.0.
        for (size_t i = 0; i < x.size(); ++i) {
          if (!same_bits(x[i], y[i])) return false;
        }
        return true;
      },
      a.base());
}

std::string_view AttrValue::kind_name() const {
  static constexpr std::array<std::string_view, 4> NAMES = {"Array", "Text", "Bool", "Scalar"};
  return NAMES[index()];
}

std::optional<double> AttrValue::as_f64() const {
  if (const auto* s = as_scalar()) return scalar_as_f64(*s);
  if (const auto* b = as_bool()) return *b ? 1.0 : 0.0;
  if (const auto* a = as_array()) {
    // A one-element Text array passes this length test but still reads as none, because get_f64
    // refuses strings.
    if (a->len() == 1) return a->get_f64(0);
  }
  return std::nullopt;
}

RayAlignment AttrValue::ray_alignment(std::string_view name, size_t ray_count) const {
  const auto* a = as_array();
  // With fewer than three rays the answer is NotPerRay whatever the name. From three up, length
  // decides first and the name only separates known from unknown.
  if (a == nullptr || ray_count < 3 || a->len() != ray_count) return RayAlignment::NotPerRay;
  for (const auto known : KNOWN_PER_RAY) {
    if (known == name) return RayAlignment::KnownPerRay;
  }
  return RayAlignment::UnknownPerRay;
}

AttrValue AttrValue::in_ray_order(size_t ray_count, std::span<const uint32_t> order) const {
  if (const auto* a = as_array()) {
    // Both lengths must equal ray_count; an order of 2 entries for 3 rays falls through to the
    // unchanged copy. An index out of range ends there too, because take_rows then returns none.
    if (order.size() == ray_count && a->len() == ray_count) {
      if (auto reordered = a->take_rows(1, order)) return AttrValue(std::move(*reordered));
    }
  }
  return *this;
}

bool operator==(const AttrValue& a, const AttrValue& b) {
  if (a.index() != b.index()) return false;
  // The case numbers are the alternative indices: 0 Array, 1 Text, 2 Bool, and the default is
  // Scalar. The index check above makes the getters on both sides non-null.
  switch (a.index()) {
    case 0: return *a.as_array() == *b.as_array();
    case 1: return *a.as_text() == *b.as_text();
    case 2: return *a.as_bool() == *b.as_bool();
    default: return same_scalar(*a.as_scalar(), *b.as_scalar());
  }
}

const AttrValue* find_attr(const Attrs& attrs, std::string_view name) {
  for (const auto& [n, v] : attrs) {
    if (n == name) return &v;
  }
  return nullptr;
}

bool push_attr_if_absent(Attrs& attrs, std::string name, AttrValue value) {
  if (find_attr(attrs, name) != nullptr) return false;
  // Appending may reallocate the vector, which invalidates pointers obtained earlier from
  // find_attr.
  attrs.emplace_back(std::move(name), std::move(value));
  return true;
}

bool ExtraVariable::shape_matches() const {
  if (dims.size() != shape.size()) return false;
  // Starting at 1 makes an empty shape describe exactly one value, and a shape of {2, 3} describe
  // 6.
  uint64_t count = 1;
  for (const uint32_t n : shape) {
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(n), &count)) return false;
  }
  return count == values.len();
}

}  // namespace mirvok_radar_core::model
