// The sources with files of their own, as the dispatch in `run` calls them.
#pragma once

#include <date/date.h>

#include "mirvok_radar_cli/fetch/fetch.h"

namespace mirvok_radar_cli::fetch {

// The calendar library's form of a date the command line read.
[[nodiscard]] inline date::year_month_day calendar_day(Date d) {
  return date::year(static_cast<int>(d.year())) / static_cast<unsigned>(d.month()) / static_cast<unsigned>(d.day());
}

// A coordinate of a site line: "{:.4}" degrees, or "-" when missing.
[[nodiscard]] std::string degrees_text(std::optional<float> degrees);

[[nodiscard]] Status<CliError> chunks(DataAccess& access, const ChunksFetchArgs& args, TextOut& out);
[[nodiscard]] Status<CliError> intl(DataAccess& access, const IntlFetchArgs& args, TextOut& out);
[[nodiscard]] Status<CliError> polling(DataAccess& access, const PollingFetchArgs& args, TextOut& out);

}  // namespace mirvok_radar_cli::fetch
