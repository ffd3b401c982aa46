// Declaring the dimensions of extra variables in their group without contradicting sizes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mirvok_radar_core/fm301/view.h"
#include "mirvok_radar_core/model/values.h"

namespace mirvok_radar_core::fm301 {

// Pairs the extra variable's dimension names with its shape and declares each new name in
// `dims`. In a sweep group (`in_sweep`) a first dimension "time" is the ray dimension and is
// skipped. A name already declared with another size would give the variable a shape its
// dimensions contradict: the variable is put on a dimension "{name}_{size}" instead (declared
// when new) and a DimensionSize warning is recorded.
void declare_extra_dims(std::vector<Dim>& dims, const model::ExtraVariable& extra, bool in_sweep,
                        Variable& variable, const std::string& group, uint32_t sweep,
                        std::vector<ViewWarning>& warnings);

}  // namespace mirvok_radar_core::fm301
