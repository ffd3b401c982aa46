/*
 * Turns a source format into its three texts by using the enum value as an index into one table.
 * The rows must therefore stay in the enum's order, with the unknown format last.
 */
#include "mirvok_radar_core/model/source_format.h"

namespace mirvok_radar_core::model {
namespace {

struct FormatTexts {
  std::string_view variant;
  std::string_view display;
  std::string_view key;
};

constexpr std::array<FormatTexts, 9> FORMAT_TEXTS = {{
    {"NexradLevel2", "NEXRAD Level II", "nexrad_level2"},
    {"NexradLevel3", "NEXRAD Level III", "nexrad_level3"},
    {"OdimH5", "ODIM_H5", "odim_h5"},
    {"CfRadial1", "CfRadial 1", "cfradial1"},
    {"CfRadial2", "CfRadial 2", "cfradial2"},
    {"Dorade", "DORADE", "dorade"},
    {"JmaGrib2", "JMA GRIB2", "jma_grib2"},
    {"Simulated", "simulated", "simulated"},
    {"Unknown", "unknown", "unknown"},
}};

// A value past the table, such as 200 cast to the enum, gets the last row and so reads as unknown.
const FormatTexts& texts(SourceFormat f) {
  const auto i = static_cast<size_t>(f);
  return FORMAT_TEXTS[i < FORMAT_TEXTS.size() ? i : FORMAT_TEXTS.size() - 1];
}

}  // namespace

std::string_view variant_name(SourceFormat f) { return texts(f).variant; }
std::string_view display_name(SourceFormat f) { return texts(f).display; }
std::string_view key(SourceFormat f) { return texts(f).key; }

}  // namespace mirvok_radar_core::model
