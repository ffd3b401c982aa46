// The sweep attributes that the JMA grid (template 3.50120) and product (template 4.51022)
// definition sections carry beyond the model's own slots, under "jma_gdt_" and "jma_pdt_" names.
#pragma once

#include <string>
#include <string_view>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/values.h"

namespace mirvok_radar_io_jma::attrs {

using mirvok_radar_base::Bytes;
using mirvok_radar_core::model::Attrs;

// A grid definition section of at least 41 octets with template 3.50120: 7 to 9 entries.
mirvok_radar_base::Result<Attrs, std::string> grid_attrs(Bytes section, std::string_view label);
// A product definition section of at least 60 octets with template 4.51022: 8 to 18 entries.
mirvok_radar_base::Result<Attrs, std::string> product_attrs(Bytes section, std::string_view label);
// One entry: the name copied, the number wrapped.
[[nodiscard]] std::pair<std::string, mirvok_radar_core::model::AttrValue> attr(
    std::string_view name, mirvok_radar_core::model::ScalarValue value);

}  // namespace mirvok_radar_io_jma::attrs
