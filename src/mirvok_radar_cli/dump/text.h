// The dump's indented text: any JSON value as entries and one-line values, the document's
// headers around them, and the gate lines of fields with data. Strings are shown with control
// characters escaped.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_cli/dump/document.h"

namespace mirvok_radar_cli::dump {

using mirvok_radar_base::Status;
using mirvok_radar_base::TextOut;

[[nodiscard]] std::string inline_text(const nlohmann::json& value);
Status<std::error_code> write_value(const nlohmann::json& value, size_t indent, TextOut& out);
Status<std::error_code> write_entry(std::string_view key, const nlohmann::json& value, size_t indent, TextOut& out);
Status<std::error_code> write_text(const Document& doc, TextOut& out);

}  // namespace mirvok_radar_cli::dump
