// Small text rules shared by the writer: Unicode white space at the ends, UTF-8 validity.
#pragma once

#include <string_view>

namespace mirvok_radar_io_nexrad::write {

// The number of bytes of the white-space character (ASCII or a Unicode space, in UTF-8) that
// starts `s`, 0 when it starts with anything else.
[[nodiscard]] size_t space_at_start(std::string_view s);
[[nodiscard]] std::string_view trim_unicode_space(std::string_view s);
[[nodiscard]] bool is_utf8(std::string_view s);

}  // namespace mirvok_radar_io_nexrad::write
