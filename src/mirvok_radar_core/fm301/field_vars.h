// Helpers for the field variables of a sweep group, shared by the sweep builder and its tests.
#pragma once

#include <optional>

#include "mirvok_radar_core/fm301/view.h"
#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/sweep.h"

namespace mirvok_radar_core::fm301 {

// True when the storage's transform is a level table (the field gives two variables).
[[nodiscard]] bool is_level_coded(const model::Field& field);

// For integer storage without a fill code: a code that no stored value, marker or flag uses, to
// be declared as "_FillValue" where the mapping pads gates the field does not cover. None for
// float storage, for a coding with a fill code, and when every code of the type is in use.
[[nodiscard]] std::optional<model::ScalarValue> padding_fill(const model::Field& field);

// The level-coded field's codes resolved to 32-bit floats (NaN where a code is not a value, and
// on absent rows), laid out on [ray, range] in the view ray order.
[[nodiscard]] model::ArrayBuf decoded_levels(const model::Field& field, const model::Sweep& sweep,
                                             const RayOrder& order);

}  // namespace mirvok_radar_core::fm301
