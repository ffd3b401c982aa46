// Shortest round-trip decimal text of floating-point values, without an exponent.
#pragma once

#include <string>

namespace mirvok_radar_base {

// The shortest digits that read back to exactly `v`, written in plain positional notation
// ("0.0001", "1000000000000000", "-2.5"); integral values print without a fraction ("3").
// NaN prints "NaN", infinities "inf" and "-inf".
[[nodiscard]] std::string shortest_float_text(double v);
[[nodiscard]] std::string shortest_float_text(float v);

}  // namespace mirvok_radar_base
