// Texts in their quoted debug form, as error messages show names and option values.
#pragma once

#include <string>
#include <string_view>

namespace mirvok_radar_base {

// Enclosed in double quotes; double quotes, backslashes, \n, \r, \t and NUL escaped with a
// backslash, other control characters as \u{hex}; everything else as it is.
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace mirvok_radar_base
