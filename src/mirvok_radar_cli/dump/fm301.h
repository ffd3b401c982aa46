// The FM301 group tree as JSON and as CDL-like text; the text is printed from the JSON value,
// so both always agree.
#pragma once

#include <system_error>

#include <nlohmann/json.hpp>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/fm301/view.h"

namespace mirvok_radar_cli::dump {

[[nodiscard]] nlohmann::json group_value(const mirvok_radar_core::fm301::Group& group);
mirvok_radar_base::Status<std::error_code> write_group_text(const nlohmann::json& value, size_t indent,
                                                            mirvok_radar_base::TextOut& out);

}  // namespace mirvok_radar_cli::dump
