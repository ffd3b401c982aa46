// The export layout of an FM301 view (an owned copy of the tree in which field-backed variables
// are described by their mapping) and the value mapping that lays a field out on [ray, range].
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_core/fm301/view.h"

namespace mirvok_radar_core::fm301 {

using LayoutData = std::variant<FieldMapping, model::ArrayBuf, model::ScalarValue, std::string>;

struct VariableLayout {
  std::string name;
  std::vector<std::string> dims;
  std::vector<std::pair<std::string, model::AttrValue>> attrs;
  LayoutData data;
};

struct GroupLayout {
  std::string name;
  std::vector<std::pair<std::string, uint64_t>> dims;
  std::vector<VariableLayout> variables;
  std::vector<std::pair<std::string, model::AttrValue>> attrs;
  std::vector<GroupLayout> groups;
};

// Owns everything except the shared ray orders; holds no reference into the volume. The field
// storage that `FieldMapping` data name stays in the volume until the consumer takes it.
struct VolumeLayout {
  GroupLayout root;
  std::vector<ViewWarning> warnings;
};

[[nodiscard]] GroupLayout group_layout(const VolumeView& view, const Group& group);

// Lays `source` (row-major, `native_gates` values per stored row) out as `nrays` x `out_gates`
// values of the source's element type: row i takes stored row order[i] (row i without an order),
// placed from gate `start` with each stored gate repeated `stride` times; everything else is the
// fill value (`fill` when its kind is the source's, else 0 or NaN). Never fails; the output is
// allocated once at its final size, and an output that cannot be allocated ends the process.
[[nodiscard]] model::ArrayBuf apply_mapping(const ArrayRef& source, std::size_t nrays,
                                            std::size_t native_gates, uint32_t start,
                                            uint32_t stride, std::size_t out_gates,
                                            const model::ScalarValue& fill,
                                            const uint32_t* order, std::size_t order_len) noexcept;

// The same for one field mapping over the field's storage.
[[nodiscard]] model::ArrayBuf apply_mapping(const ArrayRef& source, const FieldMapping& mapping) noexcept;

}  // namespace mirvok_radar_core::fm301
