/*
 * Turns the product-dependent halfwords of a product description into named, typed values with
 * units. Each product code maps to a constant table whose entries say which halfword to read, how
 * to interpret it and what to call it. parameters() finds the table by binary search, passes each
 * entry's halfword and the one after it to convert(), and collects the values that exist. The
 * search and the output order rest on the tables being sorted, which the static_asserts check at
 * compile time. Nothing here keeps state between calls, so adding a product means adding table
 * data, not code.
 */
#include "mirvok_radar_io_level3/params.h"

#include <algorithm>
#include <bit>
#include <span>

#include <cstdio>

#include <date/date.h>

#include "mirvok_radar_io_level3/budget.h"

namespace mirvok_radar_io_level3::params {

namespace {

using mirvok_radar_core::model::Instant;

// One row of a table. `halfword` is the 1-based number within the description, so 30 is read from
// index 29. Kinds that span two halfwords name the first and take the second implicitly. `factor`
// is left at 0.0 for the other kinds, which ignore it, so a row switched to Scaled needs a real
// factor or its values become 0.
struct Entry {
  uint8_t halfword;
  std::string_view name;
  Kind kind;
  double factor;  // Scaled only
  std::optional<std::string_view> unit;
};

// Ties a product code to its rows. The span does not own them; it points at the constexpr arrays
// below, which live as long as the program, so several codes can share one array.
struct CodeTable {
  int16_t code;
  std::span<const Entry> entries;
};

// The numbers in an array's name are the codes that BY_CODE maps to it. An angle stored as 5
// becomes 0.5 degree here, and the calibration constant takes halfwords 51 and 52 together as one
// float.
constexpr Entry T_16_17_18_21[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_reflectivity", Kind::Signed, 0.0, "dBZ"},
    {51, "calibration_constant", Kind::Float32, 0.0, "dB"},
};
// Two rows read halfword 50: the upper 11 bits are a time in seconds and the lower 5 bits select a
// scan label. Rows that share a halfword stay next to each other.
constexpr Entry T_19_20[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_reflectivity", Kind::Signed, 0.0, "dBZ"},
    {50, "elevation_delta_time", Kind::UpperBits, 0.0, "s"},
    {50, "supplemental_scan", Kind::SupplementalScan, 0.0, {}},
    {51, "calibration_constant", Kind::Float32, 0.0, "dB"},
};
// Velocities are signed whole knots, so the negative extreme arrives with its sign and needs no
// factor.
constexpr Entry T_22_23_24_25_26_183[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_negative_velocity", Kind::Signed, 0.0, "kt"},
    {48, "max_positive_velocity", Kind::Signed, 0.0, "kt"},
};
// The rows of codes 22 to 26 plus the two values packed into halfword 50.
constexpr Entry T_27[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_negative_velocity", Kind::Signed, 0.0, "kt"},
    {48, "max_positive_velocity", Kind::Signed, 0.0, "kt"},
    {50, "elevation_delta_time", Kind::UpperBits, 0.0, "s"},
    {50, "supplemental_scan", Kind::SupplementalScan, 0.0, {}},
};
constexpr Entry T_28_29_185[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_spectrum_width", Kind::Signed, 0.0, "kt"},
};
// The rows of codes 28 and 29 plus the two values packed into halfword 50.
constexpr Entry T_30[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_spectrum_width", Kind::Signed, 0.0, "kt"},
    {50, "elevation_delta_time", Kind::UpperBits, 0.0, "s"},
    {50, "supplemental_scan", Kind::SupplementalScan, 0.0, {}},
};
// Each DateMinutes row takes a day and the minutes after it, so the begin uses 48 and 49 and the
// end 50 and 51. That is why the bias starts at 52. A stored bias of 125 becomes 1.25.
constexpr Entry T_31[] = {
    {27, "end_hour", Kind::Signed, 0.0, "h"},
    {28, "time_span", Kind::Signed, 0.0, "h"},
    {30, "null_product_flag", Kind::Signed, 0.0, {}},
    {47, "max_rainfall", Kind::Scaled, 0.1, "in"},
    {48, "rainfall_begin", Kind::DateMinutes, 0.0, {}},
    {50, "rainfall_end", Kind::DateMinutes, 0.0, {}},
    {52, "mean_field_bias", Kind::Scaled, 0.01, {}},
    {53, "gage_radar_pairs", Kind::Scaled, 0.01, {}},
};
// The date at 48 and the minutes at 49 come out as two separate parameters, a date text and a
// number. The size at 52 also takes halfword 53.
constexpr Entry T_32[] = {
    {47, "max_reflectivity", Kind::Signed, 0.0, "dBZ"},
    {48, "hybrid_scan_date", Kind::Date, 0.0, {}},
    {49, "hybrid_scan_average_time", Kind::Signed, 0.0, "min"},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
// Here halfwords 48 and 49 are joined into a single instant, unlike the table for code 32.
constexpr Entry T_33[] = {
    {47, "max_reflectivity", Kind::Signed, 0.0, "dBZ"},
    {48, "hybrid_scan_time", Kind::DateMinutes, 0.0, {}},
};
// The bit map is read as Unsigned so that its top bit does not make it negative: 0x8000 gives
// 32768, where Signed would give -32768.
constexpr Entry T_34[] = {
    {27, "segment_bit_map", Kind::Unsigned, 0.0, {}},
    {28, "cmd_generated_bypass_map", Kind::Signed, 0.0, {}},
    {48, "bypass_map_time", Kind::DateMinutes, 0.0, {}},
    {50, "clutter_filter_map_time", Kind::DateMinutes, 0.0, {}},
};
// Halfword 30 is scaled like an elevation angle but reported under a different name, so callers
// looking up "elevation_angle" don't find it for these codes.
constexpr Entry T_35_36_37_38_97[] = {
    {30, "avset_termination_elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_reflectivity", Kind::Signed, 0.0, "dBZ"},
    {51, "calibration_constant", Kind::Float32, 0.0, "dB"},
};
// The float at 51 also covers 52, which leaves 53 as the next free halfword for the contour
// interval.
constexpr Entry T_39_40[] = {
    {47, "max_reflectivity", Kind::Signed, 0.0, "dBZ"},
    {51, "calibration_constant", Kind::Float32, 0.0, "dB"},
    {53, "contour_interval", Kind::Signed, 0.0, "dBZ"},
};
constexpr Entry T_41[] = {
    {30, "avset_termination_elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_echo_top", Kind::Signed, 0.0, "kft"},
};
constexpr Entry T_42[] = {
    {47, "max_echo_top", Kind::Signed, 0.0, "kft"},
    {53, "contour_interval", Kind::Signed, 0.0, "ft"},
};
// Window position and angle are stored in tenths: an azimuth of 1805 becomes 180.5 degrees and a
// range of 625 becomes 62.5 nmi.
constexpr Entry T_43[] = {
    {27, "window_azimuth", Kind::Scaled, 0.1, "degree"},
    {28, "window_range", Kind::Scaled, 0.1, "nmi"},
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_reflectivity", Kind::Signed, 0.0, "dBZ"},
    {49, "height_of_phenomena", Kind::Signed, 0.0, "kft"},
};
// With two velocity extremes at 47 and 48, the height still sits at 49, as it does in the tables
// for codes 43, 45 and 46.
constexpr Entry T_44[] = {
    {27, "window_azimuth", Kind::Scaled, 0.1, "degree"},
    {28, "window_range", Kind::Scaled, 0.1, "nmi"},
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_negative_velocity", Kind::Signed, 0.0, "kt"},
    {48, "max_positive_velocity", Kind::Signed, 0.0, "kt"},
    {49, "height_of_phenomena", Kind::Signed, 0.0, "kft"},
};
constexpr Entry T_45[] = {
    {27, "window_azimuth", Kind::Scaled, 0.1, "degree"},
    {28, "window_range", Kind::Scaled, 0.1, "nmi"},
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_spectrum_width", Kind::Signed, 0.0, "kt"},
    {49, "height_of_phenomena", Kind::Signed, 0.0, "kft"},
};
// Shear is stored in thousandths, so -12 becomes -0.012 per second; the sign survives because
// Scaled reads a signed halfword.
constexpr Entry T_46[] = {
    {27, "window_azimuth", Kind::Scaled, 0.1, "degree"},
    {28, "window_range", Kind::Scaled, 0.1, "nmi"},
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_negative_shear", Kind::Scaled, 0.001, "s-1"},
    {48, "max_positive_shear", Kind::Scaled, 0.001, "s-1"},
    {49, "height_of_phenomena", Kind::Signed, 0.0, "kft"},
};
constexpr Entry T_47[] = {
    {47, "max_severe_weather_probability", Kind::Signed, 0.0, "percent"},
    {48, "max_box_size", Kind::Scaled, 0.1, "nmi"},
};
// The altitude is the one factor above 1 in these tables: a stored 35 means 350 ft.
constexpr Entry T_48[] = {
    {47, "max_wind_speed", Kind::Signed, 0.0, "kt"},
    {48, "max_wind_direction", Kind::Signed, 0.0, "degree"},
    {49, "max_wind_altitude", Kind::Scaled, 10.0, "ft"},
};
// Reflectivity comes first, so the velocity extremes are at 48 and 49 here rather than at 47 and
// 48.
constexpr Entry T_49[] = {
    {27, "window_azimuth", Kind::Scaled, 0.1, "degree"},
    {28, "window_range", Kind::Scaled, 0.1, "nmi"},
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_reflectivity", Kind::Signed, 0.0, "dBZ"},
    {48, "max_negative_velocity", Kind::Signed, 0.0, "kt"},
    {49, "max_positive_velocity", Kind::Signed, 0.0, "kt"},
    {50, "max_spectrum_width", Kind::Signed, 0.0, "kt"},
};
// Two end points, each an azimuth followed by a range in tenths, and then the calibration float in
// 51 and 52.
constexpr Entry T_50_85[] = {
    {47, "point1_azimuth", Kind::Scaled, 0.1, "degree"},
    {48, "point1_range", Kind::Scaled, 0.1, "nmi"},
    {49, "point2_azimuth", Kind::Scaled, 0.1, "degree"},
    {50, "point2_range", Kind::Scaled, 0.1, "nmi"},
    {51, "calibration_constant", Kind::Float32, 0.0, "dB"},
};
// The same end points as for codes 50 and 85, without the calibration constant.
constexpr Entry T_51_52_86[] = {
    {47, "point1_azimuth", Kind::Scaled, 0.1, "degree"},
    {48, "point1_range", Kind::Scaled, 0.1, "nmi"},
    {49, "point2_azimuth", Kind::Scaled, 0.1, "degree"},
    {50, "point2_range", Kind::Scaled, 0.1, "nmi"},
};
// The storm identifier is two characters packed into halfword 48, high byte first. The elevation
// bit map is 32 bits wide and spans 49 and 50.
constexpr Entry T_53[] = {
    {27, "window_azimuth", Kind::Scaled, 0.1, "degree"},
    {28, "window_range", Kind::Scaled, 0.1, "nmi"},
    {47, "max_reflectivity", Kind::Signed, 0.0, "dBZ"},
    {48, "storm_id", Kind::Chars, 0.0, {}},
    {49, "elevation_bit_map", Kind::Unsigned32, 0.0, {}},
};
// Storm speed and direction are in tenths, so 255 and 2400 become 25.5 kt and 240 degrees. The
// height is at 50 because 49 holds the motion source flag.
constexpr Entry T_55[] = {
    {27, "window_azimuth", Kind::Scaled, 0.1, "degree"},
    {28, "window_range", Kind::Scaled, 0.1, "nmi"},
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_negative_velocity", Kind::Signed, 0.0, "kt"},
    {48, "max_positive_velocity", Kind::Signed, 0.0, "kt"},
    {49, "motion_source_flag", Kind::Signed, 0.0, {}},
    {50, "height_of_phenomena", Kind::Signed, 0.0, "kft"},
    {51, "storm_speed", Kind::Scaled, 0.1, "kt"},
    {52, "storm_direction", Kind::Scaled, 0.1, "degree"},
    {53, "alert_category", Kind::Signed, 0.0, {}},
};
// Speed and direction are at 51 and 52 as for code 55, but under names starting with "average",
// and there is no height, window or alert row.
constexpr Entry T_56[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_negative_velocity", Kind::Signed, 0.0, "kt"},
    {48, "max_positive_velocity", Kind::Signed, 0.0, "kt"},
    {49, "motion_source_flag", Kind::Signed, 0.0, {}},
    {51, "average_storm_speed", Kind::Scaled, 0.1, "kt"},
    {52, "average_storm_direction", Kind::Scaled, 0.1, "degree"},
};
constexpr Entry T_57[] = {
    {30, "avset_termination_elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_vil", Kind::Signed, 0.0, "kg m-2"},
};
constexpr Entry T_58[] = {
    {47, "number_of_storms", Kind::Signed, 0.0, {}},
};
// Both counts are plain signed numbers with no unit.
constexpr Entry T_61[] = {
    {47, "number_of_tvs", Kind::Signed, 0.0, {}},
    {48, "number_of_etvs", Kind::Signed, 0.0, {}},
};
// Layer limits are whole kilofeet. These codes have no row for halfword 30, which separates them
// from codes 65, 66, 67 and 90.
constexpr Entry T_63_64_89[] = {
    {47, "max_reflectivity", Kind::Signed, 0.0, "dBZ"},
    {48, "layer_bottom", Kind::Signed, 0.0, "kft"},
    {49, "layer_top", Kind::Signed, 0.0, "kft"},
    {51, "calibration_constant", Kind::Float32, 0.0, "dB"},
};
// The rows of codes 63, 64 and 89 with an angle from halfword 30 in front.
constexpr Entry T_65_66_67_90[] = {
    {30, "avset_termination_elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_reflectivity", Kind::Signed, 0.0, "dBZ"},
    {48, "layer_bottom", Kind::Signed, 0.0, "kft"},
    {49, "layer_top", Kind::Signed, 0.0, "kft"},
    {51, "calibration_constant", Kind::Float32, 0.0, "dB"},
};
// The maximum is scaled by 0.1 but carries no unit, so callers must accept an empty unit even on a
// scaled value.
constexpr Entry T_68_69_70_71_72[] = {
    {47, "max_turbulence", Kind::Scaled, 0.1, {}},
    {48, "layer_bottom", Kind::Signed, 0.0, "kft"},
    {49, "layer_top", Kind::Signed, 0.0, "kft"},
};
constexpr Entry T_74[] = {
    {49, "edit_decision_time", Kind::Signed, 0.0, "s"},
    {50, "editing_timeout", Kind::Signed, 0.0, "s"},
    {51, "edited_indicator", Kind::Signed, 0.0, {}},
};
constexpr Entry T_75[] = {
    {47, "rpg_id", Kind::Signed, 0.0, {}},
};
constexpr Entry T_77[] = {
    {47, "pup_id", Kind::Signed, 0.0, {}},
    {49, "user_designation", Kind::Signed, 0.0, {}},
};
// Only the end of the rainfall is present, so bias and pairs sit at 48 and 49, ahead of the
// instant in 50 and 51.
constexpr Entry T_78_79[] = {
    {47, "max_rainfall", Kind::Scaled, 0.1, "in"},
    {48, "mean_field_bias", Kind::Scaled, 0.01, {}},
    {49, "gage_radar_pairs", Kind::Scaled, 0.01, {}},
    {50, "rainfall_end", Kind::DateMinutes, 0.0, {}},
};
// The begin instant occupies 48 and 49, which moves bias and pairs to 52 and 53 compared with
// codes 78 and 79.
constexpr Entry T_80[] = {
    {47, "max_rainfall", Kind::Scaled, 0.1, "in"},
    {48, "rainfall_begin", Kind::DateMinutes, 0.0, {}},
    {50, "rainfall_end", Kind::DateMinutes, 0.0, {}},
    {52, "mean_field_bias", Kind::Scaled, 0.01, {}},
    {53, "gage_radar_pairs", Kind::Scaled, 0.01, {}},
};
// Laid out like codes 78 and 79, but the maximum is in thousandths of dBA: 12500 becomes 12.5,
// where their factor of 0.1 would give 1250 in.
constexpr Entry T_81[] = {
    {47, "max_rainfall", Kind::Scaled, 0.001, "dBA"},
    {48, "mean_field_bias", Kind::Scaled, 0.01, {}},
    {49, "gage_radar_pairs", Kind::Scaled, 0.01, {}},
    {50, "rainfall_end", Kind::DateMinutes, 0.0, {}},
};
constexpr Entry T_83[] = {
    {49, "edit_decision_time", Kind::Signed, 0.0, "s"},
    {50, "editing_timeout", Kind::Signed, 0.0, "s"},
};
// Halfword 30 is a wind altitude here, not an angle; the elevation angle is at 49 instead.
constexpr Entry T_84[] = {
    {30, "wind_altitude", Kind::Signed, 0.0, "kft"},
    {47, "wind_speed", Kind::Signed, 0.0, "kt"},
    {48, "wind_direction", Kind::Signed, 0.0, "degree"},
    {49, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {50, "slant_range", Kind::Scaled, 0.1, "nmi"},
    {51, "rms_error", Kind::Signed, 0.0, "kt"},
};
// Three different factors apply: shear in thousandths, azimuth and range in tenths, resolution in
// hundredths, so a resolution of 54 becomes 0.54 nmi.
constexpr Entry T_87_88[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_shear", Kind::Scaled, 0.001, "s-1"},
    {48, "max_shear_azimuth", Kind::Scaled, 0.1, "degree"},
    {49, "max_shear_range", Kind::Scaled, 0.1, "nmi"},
    {50, "resolution", Kind::Scaled, 0.01, "nmi"},
};
constexpr Entry T_93[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_negative_velocity", Kind::Signed, 0.0, "kt"},
    {48, "max_positive_velocity", Kind::Signed, 0.0, "kt"},
    {50, "velocity_precision_code", Kind::Signed, 0.0, {}},
};
// Halfwords 51 to 53 give the compression method and a 32-bit size. The size needs both 52 and 53,
// so a row for 53 would read its low half.
constexpr Entry T_94_153[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_reflectivity", Kind::Signed, 0.0, "dBZ"},
    {50, "elevation_delta_time", Kind::UpperBits, 0.0, "s"},
    {50, "supplemental_scan", Kind::SupplementalScan, 0.0, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
constexpr Entry T_95_96_98[] = {
    {47, "max_reflectivity", Kind::Signed, 0.0, "dBZ"},
    {51, "calibration_constant", Kind::Float32, 0.0, "dB"},
};
// The velocity counterpart of the table for codes 94 and 153: halfword 48 holds the second extreme
// and the rest keeps its place.
constexpr Entry T_99_154[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_negative_velocity", Kind::Signed, 0.0, "kt"},
    {48, "max_positive_velocity", Kind::Signed, 0.0, "kt"},
    {50, "elevation_delta_time", Kind::UpperBits, 0.0, "s"},
    {50, "supplemental_scan", Kind::SupplementalScan, 0.0, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
// The minutes at 47 come before the date at 48. DateMinutes expects the day first, so the two are
// read as separate rows.
constexpr Entry T_113[] = {
    {27, "rpg_cut_number", Kind::Signed, 0.0, {}},
    {28, "cmd_generated", Kind::Signed, 0.0, {}},
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "clutter_filter_map_minutes", Kind::Signed, 0.0, "min"},
    {48, "clutter_filter_map_date", Kind::Date, 0.0, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
// Halfword 50 carries time and scan label here without any compression rows after it.
constexpr Entry T_132_166[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {50, "elevation_delta_time", Kind::UpperBits, 0.0, "s"},
    {50, "supplemental_scan", Kind::SupplementalScan, 0.0, {}},
};
constexpr Entry T_133_139_164[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
};
// Compared with code 57, this adds the edited radials and the compression rows.
constexpr Entry T_134[] = {
    {30, "avset_termination_elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_vil", Kind::Signed, 0.0, "kg m-2"},
    {48, "edited_radials", Kind::Signed, 0.0, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
// Seven halfwords, 47 to 53, are all in use here, the last two forming the size.
constexpr Entry T_135[] = {
    {30, "avset_termination_elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_echo_top", Kind::Signed, 0.0, "kft"},
    {48, "edited_radials", Kind::Signed, 0.0, {}},
    {49, "reflectivity_threshold", Kind::Signed, 0.0, "dBZ"},
    {50, "spurious_points_removed", Kind::Signed, 0.0, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
// The layer appears twice: as requested at 27 and 28, and again at 48 and 49. The names keep the
// two apart.
constexpr Entry T_137[] = {
    {27, "requested_layer_bottom", Kind::Signed, 0.0, "kft"},
    {28, "requested_layer_top", Kind::Signed, 0.0, "kft"},
    {47, "max_reflectivity", Kind::Signed, 0.0, "dBZ"},
    {48, "layer_bottom", Kind::Signed, 0.0, "kft"},
    {49, "layer_top", Kind::Signed, 0.0, "kft"},
};
// The begin instant uses 27 and 28, so the bias is at 30 and the end at 48 and 49. The maximum has
// factor 0.01, so 250 becomes 2.5 in.
constexpr Entry T_138[] = {
    {27, "rainfall_begin", Kind::DateMinutes, 0.0, {}},
    {30, "mean_field_bias", Kind::Scaled, 0.01, {}},
    {47, "max_rainfall", Kind::Scaled, 0.01, "in"},
    {48, "rainfall_end", Kind::DateMinutes, 0.0, {}},
    {50, "gage_radar_pairs", Kind::Scaled, 0.01, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
constexpr Entry T_140[] = {
    {49, "detection_count", Kind::Signed, 0.0, {}},
};
constexpr Entry T_141[] = {
    {27, "min_reflectivity_threshold", Kind::Signed, 0.0, "dBZ"},
    {28, "overlap_display_filter", Kind::Signed, 0.0, {}},
    {30, "min_display_strength_rank", Kind::Signed, 0.0, {}},
};
// The two counts of code 61 with an angle before them and the packed halfword 50 after them.
constexpr Entry T_143[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "number_of_tvs", Kind::Signed, 0.0, {}},
    {48, "number_of_etvs", Kind::Signed, 0.0, {}},
    {50, "elevation_delta_time", Kind::UpperBits, 0.0, "s"},
    {50, "supplemental_scan", Kind::SupplementalScan, 0.0, {}},
};
// Codes 144 to 147 share this layout and differ only in the factor at 47. A stored 250 is 0.25 in
// here, 2.5 in for 145 and 146, and 25 in for 147, so their tables can't be merged.
constexpr Entry T_144[] = {
    {27, "missing_period", Kind::Signed, 0.0, "min"},
    {30, "use_rca_flag", Kind::Signed, 0.0, {}},
    {47, "max_accumulation", Kind::Scaled, 0.001, "in"},
    {48, "accumulation_begin", Kind::DateMinutes, 0.0, {}},
    {50, "accumulation_end", Kind::DateMinutes, 0.0, {}},
    {52, "max_azimuth", Kind::Scaled, 0.1, "degree"},
    {53, "max_range", Kind::Scaled, 0.1, "nmi"},
};
constexpr Entry T_145_146[] = {
    {27, "missing_period", Kind::Signed, 0.0, "min"},
    {30, "use_rca_flag", Kind::Signed, 0.0, {}},
    {47, "max_accumulation", Kind::Scaled, 0.01, "in"},
    {48, "accumulation_begin", Kind::DateMinutes, 0.0, {}},
    {50, "accumulation_end", Kind::DateMinutes, 0.0, {}},
    {52, "max_azimuth", Kind::Scaled, 0.1, "degree"},
    {53, "max_range", Kind::Scaled, 0.1, "nmi"},
};
constexpr Entry T_147[] = {
    {27, "missing_period", Kind::Signed, 0.0, "min"},
    {30, "use_rca_flag", Kind::Signed, 0.0, {}},
    {47, "max_accumulation", Kind::Scaled, 0.1, "in"},
    {48, "accumulation_begin", Kind::DateMinutes, 0.0, {}},
    {50, "accumulation_end", Kind::DateMinutes, 0.0, {}},
    {52, "max_azimuth", Kind::Scaled, 0.1, "degree"},
    {53, "max_range", Kind::Scaled, 0.1, "nmi"},
};
constexpr Entry T_149[] = {
    {27, "min_reflectivity_threshold", Kind::Signed, 0.0, "dBZ"},
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {50, "elevation_delta_time", Kind::UpperBits, 0.0, "s"},
    {50, "supplemental_scan", Kind::SupplementalScan, 0.0, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
// The begin and end use DateHours, so the halfword after each day counts hours, not minutes.
// Halfword 30 is passed through undivided as an unsigned number, leaving its flags for the caller
// to separate.
constexpr Entry T_150_151[] = {
    {27, "end_hour", Kind::Signed, 0.0, "h"},
    {28, "time_span", Kind::Signed, 0.0, "h"},
    {30, "scale_and_rca_flags", Kind::Unsigned, 0.0, {}},
    {47, "max_accumulation", Kind::Scaled, 0.01, "in"},
    {48, "accumulation_begin", Kind::DateHours, 0.0, {}},
    {50, "accumulation_end", Kind::DateHours, 0.0, {}},
    {52, "max_azimuth", Kind::Scaled, 0.1, "degree"},
    {53, "max_range", Kind::Scaled, 0.1, "nmi"},
};
// Codes with nothing to report but how the data is compressed and how large it is when expanded.
constexpr Entry T_152_189_190_191_192_202[] = {
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
constexpr Entry T_155[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_spectrum_width", Kind::Signed, 0.0, "kt"},
    {50, "elevation_delta_time", Kind::UpperBits, 0.0, "s"},
    {50, "supplemental_scan", Kind::SupplementalScan, 0.0, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
// Minimum, mean and maximum are in hundredths and carry no unit. The two times are passed through
// as bare signed numbers, also without a unit.
constexpr Entry T_156_157[] = {
    {27, "elevation_start_time", Kind::Signed, 0.0, {}},
    {28, "elevation_end_time", Kind::Signed, 0.0, {}},
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "min_value", Kind::Scaled, 0.01, {}},
    {48, "mean_value", Kind::Scaled, 0.01, {}},
    {49, "max_value", Kind::Scaled, 0.01, {}},
};
constexpr Entry T_158[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "min_zdr", Kind::Scaled, 0.1, "dB"},
    {48, "max_zdr", Kind::Scaled, 0.1, "dB"},
};
// The rows of code 158 plus the packed halfword 50 and the compression rows.
constexpr Entry T_159[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "min_zdr", Kind::Scaled, 0.1, "dB"},
    {48, "max_zdr", Kind::Scaled, 0.1, "dB"},
    {50, "elevation_delta_time", Kind::UpperBits, 0.0, "s"},
    {50, "supplemental_scan", Kind::SupplementalScan, 0.0, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
// The factor is 1/300, so a stored 300 is 1.0 and 285 is 0.95. The unit "1" marks a dimensionless
// value, unlike an empty unit, which says nothing about one.
constexpr Entry T_160[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "min_cc", Kind::Scaled, 1.0 / 300.0, "1"},
    {48, "max_cc", Kind::Scaled, 1.0 / 300.0, "1"},
};
constexpr Entry T_161_167[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "min_cc", Kind::Scaled, 1.0 / 300.0, "1"},
    {48, "max_cc", Kind::Scaled, 1.0 / 300.0, "1"},
    {50, "elevation_delta_time", Kind::UpperBits, 0.0, "s"},
    {50, "supplemental_scan", Kind::SupplementalScan, 0.0, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
// The step is 0.05, so a stored 40 becomes 2.0 degrees per km and -10 becomes -0.5.
constexpr Entry T_162[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "min_kdp", Kind::Scaled, 0.05, "degree km-1"},
    {48, "max_kdp", Kind::Scaled, 0.05, "degree km-1"},
};
constexpr Entry T_163[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "min_kdp", Kind::Scaled, 0.05, "degree km-1"},
    {48, "max_kdp", Kind::Scaled, 0.05, "degree km-1"},
    {50, "elevation_delta_time", Kind::UpperBits, 0.0, "s"},
    {50, "supplemental_scan", Kind::SupplementalScan, 0.0, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
constexpr Entry T_165[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {50, "elevation_delta_time", Kind::UpperBits, 0.0, "s"},
    {50, "supplemental_scan", Kind::SupplementalScan, 0.0, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
// The extremes are whole degrees, read as Signed with no factor, unlike the tenths of the angle at
// 30.
constexpr Entry T_168[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "min_phidp", Kind::Signed, 0.0, "degree"},
    {48, "max_phidp", Kind::Signed, 0.0, "degree"},
    {50, "elevation_delta_time", Kind::UpperBits, 0.0, "s"},
    {50, "supplemental_scan", Kind::SupplementalScan, 0.0, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
// The null product flag is only the low byte of halfword 30, so 0x0102 reports 2. Tables that read
// the whole halfword as Signed would report 258.
constexpr Entry T_169[] = {
    {30, "null_product_flag", Kind::LowByte, 0.0, {}},
    {47, "max_accumulation", Kind::Scaled, 0.1, "in"},
    {48, "rainfall_end", Kind::DateMinutes, 0.0, {}},
    {50, "mean_field_bias", Kind::Scaled, 0.01, {}},
    {51, "gage_radar_pairs", Kind::Scaled, 0.01, {}},
};
// Compression takes 51 to 53 here, so there is no row for the gage-radar pairs that code 169 has
// at 51.
constexpr Entry T_170[] = {
    {27, "threshold_minimum_time", Kind::Signed, 0.0, "min"},
    {28, "total_time", Kind::Signed, 0.0, "min"},
    {30, "null_product_flag", Kind::LowByte, 0.0, {}},
    {47, "max_accumulation", Kind::Scaled, 0.1, "in"},
    {48, "rainfall_end", Kind::DateMinutes, 0.0, {}},
    {50, "mean_field_bias", Kind::Scaled, 0.01, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
// The begin instant spans 27 and 28; the remaining rows match code 169.
constexpr Entry T_171[] = {
    {27, "accumulation_begin", Kind::DateMinutes, 0.0, {}},
    {30, "null_product_flag", Kind::LowByte, 0.0, {}},
    {47, "max_accumulation", Kind::Scaled, 0.1, "in"},
    {48, "rainfall_end", Kind::DateMinutes, 0.0, {}},
    {50, "mean_field_bias", Kind::Scaled, 0.01, {}},
    {51, "gage_radar_pairs", Kind::Scaled, 0.01, {}},
};
// Starts like code 171, but halfword 51 is the compression method, not the pairs. Merging the two
// tables would misread it.
constexpr Entry T_172[] = {
    {27, "accumulation_begin", Kind::DateMinutes, 0.0, {}},
    {30, "null_product_flag", Kind::LowByte, 0.0, {}},
    {47, "max_accumulation", Kind::Scaled, 0.1, "in"},
    {48, "rainfall_end", Kind::DateMinutes, 0.0, {}},
    {50, "mean_field_bias", Kind::Scaled, 0.01, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
// Halfword 30 yields two flags, one per byte: 0x0100 gives a missing period flag of 1 and a null
// product flag of 0. The end time at 27 and the end date at 48 are not adjacent, so they stay
// separate parameters, and so does the start time at 49.
constexpr Entry T_173[] = {
    {27, "end_time", Kind::Signed, 0.0, "min"},
    {28, "time_span", Kind::Signed, 0.0, "min"},
    {30, "missing_period_flag", Kind::HighByte, 0.0, {}},
    {30, "null_product_flag", Kind::LowByte, 0.0, {}},
    {47, "max_accumulation", Kind::Scaled, 0.1, "in"},
    {48, "end_date", Kind::Date, 0.0, {}},
    {49, "start_time", Kind::Signed, 0.0, "min"},
    {50, "mean_field_bias", Kind::Scaled, 0.01, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
// The maximum and minimum differences are not neighbours: the end instant lies between them in 48
// and 49. Both are signed tenths of an inch, so -15 becomes -1.5.
constexpr Entry T_174[] = {
    {47, "max_difference", Kind::Scaled, 0.1, "in"},
    {48, "rainfall_end", Kind::DateMinutes, 0.0, {}},
    {50, "min_difference", Kind::Scaled, 0.1, "in"},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
constexpr Entry T_175[] = {
    {27, "accumulation_begin", Kind::DateMinutes, 0.0, {}},
    {30, "null_product_flag", Kind::LowByte, 0.0, {}},
    {47, "max_difference", Kind::Scaled, 0.1, "in"},
    {48, "rainfall_end", Kind::DateMinutes, 0.0, {}},
    {50, "min_difference", Kind::Scaled, 0.1, "in"},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
// Rates are in thousandths, so 1250 becomes 1.25 inches per hour. Halfword 30 holds one flag in
// each byte, with the detection flag in the high one.
constexpr Entry T_176[] = {
    {27, "hybrid_rate_scan_time", Kind::DateMinutes, 0.0, {}},
    {30, "precipitation_detected_flag", Kind::HighByte, 0.0, {}},
    {30, "bias_applied_flag", Kind::LowByte, 0.0, {}},
    {47, "max_rate", Kind::Scaled, 0.001, "in h-1"},
    {48, "percent_bins_filled", Kind::Scaled, 0.01, "percent"},
    {49, "highest_elevation_angle", Kind::Scaled, 0.1, "degree"},
    {50, "mean_field_bias", Kind::Scaled, 0.01, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
// The filled percentage is in hundredths: 9950 becomes 99.5 percent.
constexpr Entry T_177[] = {
    {47, "mode_filter_size", Kind::Signed, 0.0, {}},
    {48, "percent_bins_filled", Kind::Scaled, 0.01, "percent"},
    {49, "highest_elevation_angle", Kind::Scaled, 0.1, "degree"},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
constexpr Entry T_178[] = {
    {30, "avset_termination_elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_icing_top", Kind::Signed, 0.0, "kft"},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
constexpr Entry T_179[] = {
    {30, "avset_termination_elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_hail_top", Kind::Signed, 0.0, "kft"},
    {48, "hsda_status", Kind::Signed, 0.0, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
// The rows of codes 181 and 187 followed by the compression rows.
constexpr Entry T_180_186[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_reflectivity", Kind::Signed, 0.0, "dBZ"},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
constexpr Entry T_181_187[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_reflectivity", Kind::Signed, 0.0, "dBZ"},
};
// The rows of code 183 followed by the compression rows.
constexpr Entry T_182[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_negative_velocity", Kind::Signed, 0.0, "kt"},
    {48, "max_positive_velocity", Kind::Signed, 0.0, "kt"},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
constexpr Entry T_184[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_spectrum_width", Kind::Signed, 0.0, "kt"},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
// Halfword 50 is a plain status number here, not the time and scan label that other tables unpack
// from it.
constexpr Entry T_193[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_reflectivity", Kind::Signed, 0.0, "dBZ"},
    {48, "edited_radials", Kind::Signed, 0.0, {}},
    {49, "avset_status", Kind::Signed, 0.0, {}},
    {50, "chaff_detection_status", Kind::Signed, 0.0, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
constexpr Entry T_195[] = {
    {30, "elevation_angle", Kind::Scaled, 0.1, "degree"},
    {47, "max_reflectivity", Kind::Signed, 0.0, "dBZ"},
    {48, "edited_radials", Kind::Signed, 0.0, {}},
    {49, "avset_status", Kind::Signed, 0.0, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};
constexpr Entry T_196[] = {
    {27, "half_degree_scan_count", Kind::Signed, 0.0, {}},
    {49, "detection_count", Kind::Signed, 0.0, {}},
};
// The rows of code 177 with a multiplier added at 50, in tenths, so 28 becomes 2.8.
constexpr Entry T_197[] = {
    {47, "mode_filter_size", Kind::Signed, 0.0, {}},
    {48, "percent_bins_filled", Kind::Scaled, 0.01, "percent"},
    {49, "highest_elevation_angle", Kind::Scaled, 0.1, "degree"},
    {50, "dry_snow_multiplier", Kind::Scaled, 0.1, {}},
    {51, "compression_method", Kind::Signed, 0.0, {}},
    {52, "uncompressed_size", Kind::Unsigned32, 0.0, "bytes"},
};

// Lookup from product code to table. A new code must go in at its sorted place, and the expected
// size in the static_assert below must be raised with it. Codes absent from the list, such as 54,
// have no parameters.
constexpr CodeTable BY_CODE[] = {
    {16, T_16_17_18_21},
    {17, T_16_17_18_21},
    {18, T_16_17_18_21},
    {19, T_19_20},
    {20, T_19_20},
    {21, T_16_17_18_21},
    {22, T_22_23_24_25_26_183},
    {23, T_22_23_24_25_26_183},
    {24, T_22_23_24_25_26_183},
    {25, T_22_23_24_25_26_183},
    {26, T_22_23_24_25_26_183},
    {27, T_27},
    {28, T_28_29_185},
    {29, T_28_29_185},
    {30, T_30},
    {31, T_31},
    {32, T_32},
    {33, T_33},
    {34, T_34},
    {35, T_35_36_37_38_97},
    {36, T_35_36_37_38_97},
    {37, T_35_36_37_38_97},
    {38, T_35_36_37_38_97},
    {39, T_39_40},
    {40, T_39_40},
    {41, T_41},
    {42, T_42},
    {43, T_43},
    {44, T_44},
    {45, T_45},
    {46, T_46},
    {47, T_47},
    {48, T_48},
    {49, T_49},
    {50, T_50_85},
    {51, T_51_52_86},
    {52, T_51_52_86},
    {53, T_53},
    {55, T_55},
    {56, T_56},
    {57, T_57},
    {58, T_58},
    {61, T_61},
    {63, T_63_64_89},
    {64, T_63_64_89},
    {65, T_65_66_67_90},
    {66, T_65_66_67_90},
    {67, T_65_66_67_90},
    {68, T_68_69_70_71_72},
    {69, T_68_69_70_71_72},
    {70, T_68_69_70_71_72},
    {71, T_68_69_70_71_72},
    {72, T_68_69_70_71_72},
    {74, T_74},
    {75, T_75},
    {77, T_77},
    {78, T_78_79},
    {79, T_78_79},
    {80, T_80},
    {81, T_81},
    {83, T_83},
    {84, T_84},
    {85, T_50_85},
    {86, T_51_52_86},
    {87, T_87_88},
    {88, T_87_88},
    {89, T_63_64_89},
    {90, T_65_66_67_90},
    {93, T_93},
    {94, T_94_153},
    {95, T_95_96_98},
    {96, T_95_96_98},
    {97, T_35_36_37_38_97},
    {98, T_95_96_98},
    {99, T_99_154},
    {113, T_113},
    {132, T_132_166},
    {133, T_133_139_164},
    {134, T_134},
    {135, T_135},
    {137, T_137},
    {138, T_138},
    {139, T_133_139_164},
    {140, T_140},
    {141, T_141},
    {143, T_143},
    {144, T_144},
    {145, T_145_146},
    {146, T_145_146},
    {147, T_147},
    {149, T_149},
    {150, T_150_151},
    {151, T_150_151},
    {152, T_152_189_190_191_192_202},
    {153, T_94_153},
    {154, T_99_154},
    {155, T_155},
    {156, T_156_157},
    {157, T_156_157},
    {158, T_158},
    {159, T_159},
    {160, T_160},
    {161, T_161_167},
    {162, T_162},
    {163, T_163},
    {164, T_133_139_164},
    {165, T_165},
    {166, T_132_166},
    {167, T_161_167},
    {168, T_168},
    {169, T_169},
    {170, T_170},
    {171, T_171},
    {172, T_172},
    {173, T_173},
    {174, T_174},
    {175, T_175},
    {176, T_176},
    {177, T_177},
    {178, T_178},
    {179, T_179},
    {180, T_180_186},
    {181, T_181_187},
    {182, T_182},
    {183, T_22_23_24_25_26_183},
    {184, T_184},
    {185, T_28_29_185},
    {186, T_180_186},
    {187, T_181_187},
    {189, T_152_189_190_191_192_202},
    {190, T_152_189_190_191_192_202},
    {191, T_152_189_190_191_192_202},
    {192, T_152_189_190_191_192_202},
    {193, T_193},
    {195, T_195},
    {196, T_196},
    {197, T_197},
    {202, T_152_189_190_191_192_202},
};

// Using >= rejects a repeated code as well as one out of order; with a repeat the search would
// only ever find the first.
constexpr bool codes_ascending() {
  for (size_t k = 1; k < std::size(BY_CODE); ++k)
    if (BY_CODE[k - 1].code >= BY_CODE[k].code) return false;
  return true;
}
// Equal neighbours are allowed, unlike in codes_ascending, because two rows may take different
// bits of one halfword, as the rows for halfword 50 do. Empty tables are refused.
constexpr bool halfwords_ascending() {
  for (const auto& t : BY_CODE) {
    if (t.entries.empty() || t.entries.size() > 10) return false;
    for (size_t k = 1; k < t.entries.size(); ++k)
      if (t.entries[k - 1].halfword > t.entries[k].halfword) return false;
  }
  return true;
}
// The fixed count makes an accidentally dropped or added line fail to compile even when the order
// is still right.
static_assert(std::size(BY_CODE) == 138 && codes_ascending(), "one table per code, codes unique and ascending");
static_assert(halfwords_ascending(), "every table in halfword order, 1 to 10 entries");

// Instant of day d (day 1 = 1970-01-01) plus `seconds`.
Instant day_plus(uint16_t d, int64_t seconds) {
  // Widening `d` before the multiplication matters: day 65535 is 5,662,137,600 seconds, too large
  // for 32 bits. Day 2 with 5400 seconds gives 91800, or 01:30 on 1970-01-02. The result is
  // dereferenced unchecked, so callers must keep to this range of days.
  return *Instant::from_unix_seconds((int64_t{d} - 1) * 86400 + seconds);
}

// One entry's value from halfword N (`v`) and N+1 (`next`); none for a date of day 0.
std::optional<ParameterValue> convert(const Entry& e, uint16_t v, uint16_t next) {
  switch (e.kind) {
    // The cast restores the sign of the raw halfword: 0xFFFB becomes -5.
    case Kind::Signed: return int64_t{static_cast<int16_t>(v)};
    case Kind::Unsigned: return int64_t{v};
    // Signed first, then scaled, so 0xFFF6 with factor 0.1 gives -1.0 and not 6552.6.
    case Kind::Scaled: return static_cast<double>(static_cast<int16_t>(v)) * e.factor;
    // The two halfwords are joined into the bit pattern of a 32-bit float, high half first: 0x3F80
    // and 0x0000 give 1.0.
    case Kind::Float32: return static_cast<double>(std::bit_cast<float>((uint32_t{v} << 16) | next));
    // `v` is widened before the shift so that its top bit can't land in the sign bit of an int.
    // For 0x0001 and 0x86A0 the result is 100000, and values above 2^31 stay positive in the
    // 64-bit result.
    case Kind::Unsigned32: return int64_t{(uint32_t{v} << 16) | next};
    case Kind::Date: {
      // Day numbers start at 1, so 0 means there is no date, and the parameter is left out instead
      // of showing the day before 1970.
      if (v == 0) return std::nullopt;
      // Day 1 is the epoch itself, hence the minus 1: day 366 gives 1971-01-01. The largest
      // halfword stays within four-digit years, so the text takes 10 characters plus the
      // terminator and fits the buffer.
      const date::year_month_day ymd{date::sys_days{date::days{int{v} - 1}}};
      char text[16];
      std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
      return DateText{text};
    }
    case Kind::DateMinutes:
      if (v == 0) return std::nullopt;
      // The minutes are signed, so a negative count moves the instant back before the start of the
      // day.
      return day_plus(v, int64_t{static_cast<int16_t>(next)} * 60);
    case Kind::DateHours:
      if (v == 0) return std::nullopt;
      return day_plus(v, int64_t{static_cast<int16_t>(next)} * 3600);
    case Kind::HighByte: return int64_t{v >> 8};
    case Kind::LowByte: return int64_t{v & 0xFF};
    // The other part of the halfword that SupplementalScan reads: 0x0142 is 322, giving 322 >> 5 =
    // 10 here, while its lower 5 bits are 2.
    case Kind::UpperBits: return int64_t{v >> 5};
    case Kind::SupplementalScan: {
      constexpr std::string_view LABELS[] = {"none", "mrle", "sails"};
      // The bits can hold 0 to 31 but only 0 to 2 have labels, so the test must come before the
      // index. A value of 2 gives "sails" and 3 gives "unknown".
      return Label{(v & 0x1F) < 3 ? LABELS[v & 0x1F] : std::string_view("unknown")};
    }
    case Kind::Chars: {
      // High byte first, so 0x4130 becomes the text "A0".
      const std::byte two[2] = {std::byte(v >> 8), std::byte(v & 0xFF)};
      return CharText{budget::latin1_text(two)};
    }
  }
  // Each case above returns, so only a kind without a case gets here, and its parameter is
  // dropped.
  return std::nullopt;
}

}  // namespace

// The result can be shorter than the table, since entries without a value are skipped; callers
// should look parameters up by name or halfword, not by position.
std::vector<ProductParameter> parameters(const header::ProductDescription& d) {
  // lower_bound gives the first code not below the one wanted, which may be a different code or
  // the end of the list. The next test covers both.
  const auto it = std::lower_bound(std::begin(BY_CODE), std::end(BY_CODE), d.product_code,
                                   [](const CodeTable& t, int16_t c) { return t.code < c; });
  if (it == std::end(BY_CODE) || it->code != d.product_code) return {};
  // Converts the 1-based halfword number to an index. Anything outside 1 to 60 reads as 0, so
  // asking for the halfword after an entry can't run past number 60.
  auto hw = [&](size_t n) -> uint16_t { return n >= 1 && n <= 60 ? d.halfwords[n - 1] : 0; };
  std::vector<ProductParameter> out;
  out.reserve(it->entries.size());
  for (const Entry& e : it->entries) {
    // The following halfword is always passed, though only the kinds that span two use it.
    if (auto value = convert(e, hw(e.halfword), hw(size_t{e.halfword} + 1)))
      out.push_back(ProductParameter{e.halfword, e.name, std::move(*value), e.unit});
  }
  // The sort must be stable: rows for the same halfword compare equal, and their table order, such
  // as the time before the scan label at 50, has to survive.
  std::stable_sort(out.begin(), out.end(), [](const ProductParameter& a, const ProductParameter& b) { return a.halfword < b.halfword; });
  return out;
}

}  // namespace mirvok_radar_io_level3::params

namespace mirvok_radar_io_level3::header {

// The call is qualified because a plain parameters() in here would find this member itself.
std::vector<params::ProductParameter> ProductDescription::parameters() const { return params::parameters(*this); }

}  // namespace mirvok_radar_io_level3::header
