// The info record as short column-aligned lines for a terminal, read from the JSON record alone;
// a missing key prints as a dash. Strings from the file are shown with control characters escaped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_base/result.h"

namespace mirvok_radar_cli::info {

using mirvok_radar_base::Status;
using mirvok_radar_base::TextOut;

// "-" for missing or null, a string as itself (control characters escaped), anything else as
// compact JSON.
[[nodiscard]] std::string text(const nlohmann::json* value);
// Fixed-point with `decimals` digits, ties to even; "-" for a missing, non-numeric or non-finite value.
[[nodiscard]] std::string float_text(const nlohmann::json* value, int decimals);
// "999 B", "1.23 kB", "12.3 kB", "1000 kB", ... up to "TB".
[[nodiscard]] std::string human_bytes(uint64_t n);
// Pads to `width` code points, right- or left-aligned; a longer text is kept whole.
[[nodiscard]] std::string pad(std::string_view s, size_t width, bool right);

Status<std::error_code> write_text(const nlohmann::json& record, TextOut& out);
Status<std::error_code> write_records_text(const nlohmann::json& records, TextOut& out);
Status<std::error_code> write_volume_text(const nlohmann::json& volume, size_t index, size_t count, TextOut& out);

}  // namespace mirvok_radar_cli::info
