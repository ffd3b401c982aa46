// Declaring the dimensions of extra variables in their group without contradicting sizes.
#include "mirvok_radar_core/fm301/dims.h"

#include <algorithm>

#include <fmt/format.h>

namespace mirvok_radar_core::fm301 {

namespace {

// Gives each dimension of an extra variable a name in the group's list whose size agrees with the
// variable's shape. declare_extra_dims walks the name and size pairs and uses find_dim twice: to
// see whether a name is taken, and to search for a replacement when its size differs. The list
// carries over between calls, so the first variable to declare a name fixes its size for later
// ones.
const Dim* find_dim(const std::vector<Dim>& dims, std::string_view name) {
  auto it = std::find_if(dims.begin(), dims.end(), [&](const Dim& d) { return d.name == name; });
  return it == dims.end() ? nullptr : &*it;
}

}  // namespace

void declare_extra_dims(std::vector<Dim>& dims, const model::ExtraVariable& extra, bool in_sweep,
                        Variable& variable, const std::string& group, uint32_t sweep,
                        std::vector<ViewWarning>& warnings) {
  const std::size_t pairs = std::min(extra.dims.size(), extra.shape.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::string& name = extra.dims[i];
    const uint64_t size = extra.shape[i];
    if (in_sweep && i == 0 && name == "time") continue;
    const Dim* existing = find_dim(dims, name);
    if (existing == nullptr) {
      dims.push_back(Dim{TreeText::borrowed(name), size});
      continue;
    }
    if (existing->size == size) continue;
    // Copied now because the push_back below may reallocate dims and leave existing dangling.
    const uint64_t declared = existing->size;
    const std::string base = fmt::format("{}_{}", name, size);
    std::string renamed = base;
    // With gate declared as 3 and a new size of 2, this tries gate_2, then gate_2_2 and gate_2_3,
    // until a name is free or already has size 2.
    for (int k = 2;; ++k) {
      const Dim* other = find_dim(dims, renamed);
      if (other == nullptr) {
        dims.push_back(Dim{TreeText::owned(renamed), size});
        break;
      }
      if (other->size == size) break;
      renamed = fmt::format("{}_{}", base, k);
    }
    if (i < variable.dims.size()) variable.dims[i] = TreeText::owned(renamed);
    ViewWarning w;
    w.kind = ViewWarning::Kind::DimensionSize;
    w.sweep = sweep;
    w.group = group;
    w.variable = extra.name;
    w.dimension = name;
    w.declared = declared;
    w.size = size;
    w.renamed = std::move(renamed);
    warnings.push_back(std::move(w));
  }
}

}  // namespace mirvok_radar_core::fm301
