// Export layout of an FM301 view and the row mapping of field storage onto [ray, range].
#include "mirvok_radar_core/fm301/layout.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "mirvok_radar_core/fm301/model_access.h"
#include "mirvok_radar_core/fm301/build.h"
#include "mirvok_radar_core/model/volume.h"

namespace mirvok_radar_core::fm301 {

namespace {

template <class T>
T fill_of(const model::ScalarValue& fill) {
  return access::visit_scalar(fill, [](auto v) -> T {
    if constexpr (std::is_same_v<decltype(v), T>) {
      return v;
    } else if constexpr (std::is_floating_point_v<T>) {
      return std::numeric_limits<T>::quiet_NaN();
    } else {
      return T{0};
    }
  });
}

// a x b and a + b saturating at the largest value.
std::size_t sat_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::size_t>::max() : r;
}
std::size_t sat_add(std::size_t a, std::size_t b) {
  std::size_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::size_t>::max() : r;
}

// Writes each of the first n values S times in a row; a fixed S lets the compiler vectorise.
// When S copies of a value fill a 2-, 4- or 8-byte word, each value becomes one word store.
template <class T, std::size_t S>
void repeat_fixed(const T* row, std::size_t n, T* dst) {
  constexpr std::size_t WORD = S * sizeof(T);
  if constexpr (WORD == 2 || WORD == 4 || WORD == 8) {
    using Bits = std::conditional_t<sizeof(T) == 1, uint8_t,
                                    std::conditional_t<sizeof(T) == 2, uint16_t, uint32_t>>;
    using Word = std::conditional_t<WORD == 2, uint16_t, std::conditional_t<WORD == 4, uint32_t, uint64_t>>;
    constexpr Word spread = [] {
      Word m = 0;
      for (std::size_t r = 0; r < S; ++r) m = static_cast<Word>(m | (Word{1} << (8 * sizeof(T) * r)));
      return m;
    }();
    std::size_t j = 0;
    if constexpr (sizeof(T) == 1 && S == 2 && std::endian::native == std::endian::little) {
      // Four bytes a b c d become a a b b c c d d in one 8-byte store.
      for (; j + 4 <= n; j += 4) {
        uint32_t in;
        std::memcpy(&in, row + j, 4);
        uint64_t x = in;
        x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
        x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
        x |= x << 8;
        std::memcpy(dst + j * 2, &x, 8);
      }
    }
    for (; j < n; ++j) {
      const Word w = static_cast<Word>(Word{std::bit_cast<Bits>(row[j])} * spread);
      std::memcpy(dst + j * S, &w, WORD);
    }
  } else {
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t r = 0; r < S; ++r) dst[j * S + r] = row[j];
    }
  }
}

// One output row of W values from the stored row `row` (G values), or all fill when row is null.
template <class T>
void map_row(const T* row, std::size_t G, std::size_t P, std::size_t s, std::size_t W, T fill,
             T* out) {
  if (row == nullptr || W <= P) {
    std::fill_n(out, W, fill);
    return;
  }
  std::fill_n(out, P, fill);
  T* dst = out + P;
  const std::size_t room = W - P;
  const std::size_t k = std::min(G, room / s + (room % s != 0 ? 1 : 0));
  if (s == 1) {
    std::memcpy(dst, row, k * sizeof(T));
    dst += k;
  } else if (k > 0) {
    // Full repetitions for all stored values but the last, which may be cut off at W.
    const std::size_t full = k - 1;
    switch (s) {
      case 2: repeat_fixed<T, 2>(row, full, dst); break;
      case 3: repeat_fixed<T, 3>(row, full, dst); break;
      case 4: repeat_fixed<T, 4>(row, full, dst); break;
      default:
        for (std::size_t j = 0; j < full; ++j) std::fill_n(dst + j * s, s, row[j]);
    }
    dst += full * s;
    const std::size_t last = std::min(s, static_cast<std::size_t>(out + W - dst));
    std::fill_n(dst, last, row[k - 1]);
    dst += last;
  }
  std::fill(dst, out + W, fill);
}

// The stored row that output row i takes, or null when it is absent (beyond the order or the
// stored rows).
template <class T>
const T* stored_row(std::span<const T> source, std::size_t i, std::size_t G, const uint32_t* order,
                    std::size_t order_len) {
  std::size_t g = i;
  if (order != nullptr) {
    if (i >= order_len) return nullptr;
    g = order[i];
  }
  const std::size_t begin = sat_mul(g, G);
  const std::size_t end = sat_add(begin, G);
  return end <= source.size() ? source.data() + begin : nullptr;
}

// Rows are appended to a vector reserved at its final size, so every output byte is written
// once (no zero-filling pass over the whole output first).
template <class T>
model::ArrayBuf map_typed(std::span<const T> source, std::size_t nrays, std::size_t G,
                          uint32_t start, uint32_t stride, std::size_t W,
                          const model::ScalarValue& fill_value, const uint32_t* order,
                          std::size_t order_len) {
  const T fill = fill_of<T>(fill_value);
  const std::size_t s = stride == 0 ? 1 : stride;
  const std::size_t P = start;
  std::vector<T> out;
  // An output that cannot exist ends the process like any other allocation failure.
  out.reserve(sat_mul(nrays, W));
  for (std::size_t i = 0; i < nrays; ++i) {
    const T* row = stored_row(source, i, G, order, order_len);
    if (row == nullptr || W <= P) {
      out.insert(out.end(), W, fill);
    } else if (s == 1) {
      const std::size_t k = std::min(G, W - P);
      out.insert(out.end(), P, fill);
      out.insert(out.end(), row, row + k);
      out.insert(out.end(), W - P - k, fill);
    } else {
      // Growing by one row zero-fills only that row, in cache, right before it is written.
      const std::size_t at = out.size();
      out.resize(at + W);
      map_row<T>(row, G, P, s, W, fill, out.data() + at);
    }
  }
  return access::array(std::move(out));
}

}  // namespace

model::ArrayBuf apply_mapping(const ArrayRef& source, std::size_t nrays, std::size_t native_gates,
                              uint32_t start, uint32_t stride, std::size_t out_gates,
                              const model::ScalarValue& fill, const uint32_t* order,
                              std::size_t order_len) noexcept {
  return visit_array(source, [&](auto elements) {
    using T = typename decltype(elements)::value_type;
    return map_typed<std::remove_const_t<T>>(elements, nrays, native_gates, start, stride,
                                             out_gates, fill, order, order_len);
  });
}

model::ArrayBuf apply_mapping(const ArrayRef& source, const FieldMapping& m) noexcept {
  const uint32_t* order = m.order ? m.order->data() : nullptr;
  const std::size_t order_len = m.order ? m.order->size() : 0;
  return apply_mapping(source, m.nrays, m.native_gates, m.start, m.stride, m.out_gates, m.fill,
                       order, order_len);
}

model::ArrayBuf ArrayRef::to_array() const {
  return visit_array(*this, [](auto elements) {
    using T = std::remove_const_t<typename decltype(elements)::value_type>;
    return access::array(std::vector<T>(elements.begin(), elements.end()));
  });
}

namespace {

std::vector<std::pair<std::string, model::AttrValue>> copy_attrs(const AttrList& attrs) {
  std::vector<std::pair<std::string, model::AttrValue>> out;
  out.reserve(attrs.size());
  for (const Attr& a : attrs) out.emplace_back(std::string(a.name.view()), a.value);
  return out;
}

// The identity mapping of a field borrowed whole, when the source names a field of the volume.
std::optional<FieldMapping> identity_mapping(const model::Volume& volume, const FieldSource& src) {
  if (src.sweep >= volume.sweeps.size()) return std::nullopt;
  const model::Sweep& sweep = volume.sweeps[src.sweep];
  if (src.field >= sweep.fields.size()) return std::nullopt;
  const model::Field& field = sweep.fields[src.field];
  FieldMapping m;
  m.fill = storage_fill(field);
  m.source = src;
  m.nrays = field.rows;
  m.native_gates = field.gates;
  m.start = 0;
  m.stride = 1;
  m.out_gates = field.gates;
  return m;
}

}  // namespace

GroupLayout group_layout(const VolumeView& view, const Group& group) {
  GroupLayout out;
  out.name = std::string(group.name.view());
  out.dims.reserve(group.dims.size());
  for (const Dim& d : group.dims) out.dims.emplace_back(std::string(d.name.view()), d.size);
  out.variables.reserve(group.variables.size());
  for (const Variable& v : group.variables) {
    VariableLayout vl;
    vl.name = std::string(v.name.view());
    vl.dims.reserve(v.dims.size());
    for (const TreeText& d : v.dims) vl.dims.emplace_back(d.view());
    vl.attrs = copy_attrs(v.attrs);
    vl.data = std::visit(
        [&](const auto& values) -> LayoutData {
          using V = std::decay_t<decltype(values)>;
          if constexpr (std::is_same_v<V, RefValues>) {
            if (v.source) {
              if (auto m = identity_mapping(view.volume(), *v.source)) return *std::move(m);
            }
            return values.array.to_array();
          } else if constexpr (std::is_same_v<V, MappedValues>) {
            return values.mapping;
          } else if constexpr (std::is_same_v<V, TreeText>) {
            return std::string(values.view());
          } else {
            return values;
          }
        },
        v.values);
    out.variables.push_back(std::move(vl));
  }
  out.attrs = copy_attrs(group.attrs);
  out.groups.reserve(group.groups.size());
  for (const Group& g : group.groups) out.groups.push_back(group_layout(view, g));
  return out;
}

VolumeLayout VolumeView::layout() const noexcept {
  VolumeLayout out;
  out.root = group_layout(*this, root_);
  out.warnings = warnings_;
  return out;
}

}  // namespace mirvok_radar_core::fm301
