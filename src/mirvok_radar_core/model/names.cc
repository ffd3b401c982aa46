/*
 * Translates radar field names by scanning constant tables: a short name to its static record, to
 * the name Py-ART uses, and to a quantity with a polarization. A FieldName holds either a row
 * index into the record table or its own text, and the other lookups build on that split.
 * Classification starts from plain text instead and tries the sources from the most to the least
 * specific: standard name, known short name, Py-ART name, then upper-cased aliases with suffixes
 * taken off step by step. The scans return the first hit, so where a key occurs twice, the order
 * of the rows decides. Nothing here changes shared state, and a name that no table holds ends in a
 * fallback, not an error.
 */
#include "mirvok_radar_core/model/names.h"

#include <algorithm>

namespace mirvok_radar_core::model {
namespace {

using Q = Quantity;
using P = Polarization;

// Row order is part of the contract: FieldName casts a row number to Known and back, so the rows
// must stand in the order of that enum. It also settles shared standard names, since classify
// takes the first row that matches: "radar_equivalent_reflectivity_factor_h" finds DBZH before
// DBTH, and the horizontal radial velocity finds VRADH before VRADDH. A row too few would still
// compile and leave an empty record at the end, whose empty short name parse("") would then match.
constexpr std::array<FieldNameInfo, FieldName::KNOWN_COUNT> TABLE = {{
    {"radar_equivalent_reflectivity_factor_h", "radar_equivalent_reflectivity_factor_h", "Equivalent reflectivity factor H", "dBZ", "reflectivity", "reflectivity_horizontal", "DBZH", "Equivalent reflectivity factor H", "dBZ", Q::Reflectivity, P::H},
    {"radar_equivalent_reflectivity_factor_v", "radar_equivalent_reflectivity_factor_v", "Equivalent reflectivity factor V", "dBZ", std::nullopt, "reflectivity_vertical", "DBZV", "Equivalent reflectivity factor V", "dBZ", Q::Reflectivity, P::V},
    {"radar_linear_equivalent_reflectivity_factor_h", "radar_linear_equivalent_reflectivity_factor_h", "Linear equivalent reflectivity factor H", "unitless", std::nullopt, std::nullopt, "ZH", "Linear equivalent reflectivity factor H", "mm6 m-3", Q::LinearReflectivity, P::H},
    {"radar_linear_equivalent_reflectivity_factor_v", "radar_equivalent_reflectivity_factor_v", "Linear equivalent reflectivity factor V", "unitless", std::nullopt, std::nullopt, "ZV", "Linear equivalent reflectivity factor V", "mm6 m-3", Q::LinearReflectivity, P::V},
    {"radar_equivalent_reflectivity_factor_h", "radar_equivalent_reflectivity_factor_h", "Total power H (uncorrected reflectivity)", "dBZ", "total_power", std::nullopt, "DBTH", "Total power H (uncorrected reflectivity)", "dBZ", Q::TotalPower, P::H},
    {"radar_equivalent_reflectivity_factor_v", "radar_equivalent_reflectivity_factor_v", "Total power V (uncorrected reflectivity)", "dBZ", std::nullopt, std::nullopt, "DBTV", "Total power V (uncorrected reflectivity)", "dBZ", Q::TotalPower, P::V},
    {"radar_linear_equivalent_reflectivity_factor_h", "radar_linear_equivalent_reflectivity_factor_h", "Linear total power H (uncorrected reflectivity)", "unitless", "total_power", "total_power_horizontal", "TH", "Linear total power H (uncorrected reflectivity)", "mm6 m-3", Q::LinearTotalPower, P::H},
    {"radar_linear_equivalent_reflectivity_factor_v", "radar_linear_equivalent_reflectivity_factor_v", "Linear total power V (uncorrected reflectivity)", "unitless", std::nullopt, "total_power_vertical", "TV", "Linear total power V (uncorrected reflectivity)", "mm6 m-3", Q::LinearTotalPower, P::V},
    {"radial_velocity_of_scatterers_away_from_instrument_h", "radial_velocity_of_scatterers_away_from_instrument_h", "Radial velocity of scatterers away from instrument H", "meters per seconds", "velocity", "velocity_horizontal", "VRADH", "Radial velocity of scatterers away from instrument H", "m s-1", Q::RadialVelocity, P::H},
    {"radial_velocity_of_scatterers_away_from_instrument_v", "radial_velocity_of_scatterers_away_from_instrument_v", "Radial velocity of scatterers away from instrument V", "meters per second", std::nullopt, "velocity_vertical", "VRADV", "Radial velocity of scatterers away from instrument V", "m s-1", Q::RadialVelocity, P::V},
    {"radar_doppler_spectrum_width_h", "radar_doppler_spectrum_width_h", "Doppler spectrum width H", "meters per seconds", "spectrum_width", std::nullopt, "WRADH", "Doppler spectrum width H", "m s-1", Q::SpectrumWidth, P::H},
    {"radar_doppler_spectrum_width_v", "radar_doppler_spectrum_width_v", "Doppler spectrum width V", "meters per second", std::nullopt, std::nullopt, "WRADV", "Doppler spectrum width V", "m s-1", Q::SpectrumWidth, P::V},
    {"radar_differential_reflectivity_hv", "radar_differential_reflectivity_hv", "Log differential reflectivity H/V", "dB", "differential_reflectivity", "differential_reflectivity", "ZDR", "Log differential reflectivity H/V", "dB", Q::DifferentialReflectivity, P::Hv},
    {"radar_linear_depolarization_ratio", "radar_linear_depolarization_ratio", "Log-linear depolarization ratio HV", "dB", "linear_polarization_ratio", "linear_polarization_ratio", "LDR", "Log-linear depolarization ratio HV", "dB", Q::LinearDepolarizationRatio, P::Hv},
    {"radar_linear_depolarization_ratio_h", std::nullopt, std::nullopt, std::nullopt, "linear_depolarization_ratio_h", std::nullopt, "LDRH", "Log-linear depolarization ratio H", "dB", Q::LinearDepolarizationRatio, P::H},
    {"radar_linear_depolarization_ratio_v", std::nullopt, std::nullopt, std::nullopt, "linear_depolarization_ratio_v", std::nullopt, "LDRV", "Log-linear depolarization ratio V", "dB", Q::LinearDepolarizationRatio, P::V},
    {"radar_differential_phase_hv", "radar_differential_phase_hv", "Differential phase HV", "degrees", "differential_phase", "differential_phase", "PHIDP", "Differential phase HV", "degree", Q::DifferentialPhase, P::Hv},
    {"radar_specific_differential_phase_hv", "radar_specific_differential_phase_hv", "Specific differential phase HV", "degrees per kilometer", "specific_differential_phase", "specific_differential_phase", "KDP", "Specific differential phase HV", "degree km-1", Q::SpecificDifferentialPhase, P::Hv},
    {"radar_differential_phase_copolar_h_crosspolar_v", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "PHIHX", "Cross-polar differential phase", "degree", Q::CrossPolarDifferentialPhase, P::Hv},
    {"radar_correlation_coefficient_hv", "radar_correlation_coefficient_hv", "Correlation coefficient HV", "unitless", "cross_correlation_ratio", "cross_correlation_ratio", "RHOHV", "Correlation coefficient HV", "1", Q::CorrelationCoefficient, P::Hv},
    {"radar_correlation_coefficient_copolar_h_crosspolar_v", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "RHOHX", "Co-to-cross polar correlation coefficient H", "1", Q::CrossPolarCorrelation, P::CopolarH},
    {"radar_correlation_coefficient_copolar_v_crosspolar_h", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "RHOVX", "Co-to-cross polar correlation coefficient V", "1", Q::CrossPolarCorrelation, P::CopolarV},
    {"radar_received_signal_power", "radar_received_signal_power", "Radar Received Signal Power (raw total power)", "dBm", std::nullopt, std::nullopt, "DBM", "Radar Received Signal Power (raw total power)", "dBm", Q::ReceivedPower, P::Unspecified},
    {"radar_received_signal_power_copolar_h", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "DBMHC", "Received signal power copolar H", "dBm", Q::ReceivedPower, P::CopolarH},
    {"radar_received_signal_power_crosspolar_h", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "DBMHX", "Received signal power crosspolar H", "dBm", Q::ReceivedPower, P::CrosspolarH},
    {"radar_received_signal_power_copolar_v", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "DBMVC", "Received signal power copolar V", "dBm", Q::ReceivedPower, P::CopolarV},
    {"radar_received_signal_power_crosspolar_v", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "DBMVX", "Received signal power crosspolar V", "dBm", Q::ReceivedPower, P::CrosspolarV},
    {"radar_signal_to_noise_ratio", std::nullopt, std::nullopt, std::nullopt, "signal_to_noise_ratio", "signal_to_noise_ratio", "SNR", "Signal-to-noise ratio", "dB", Q::SignalToNoiseRatio, P::Unspecified},
    {"radar_signal_to_noise_ratio_copolar_h", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "SNRHC", "Signal-to-noise ratio copolar H", "dB", Q::SignalToNoiseRatio, P::CopolarH},
    {"radar_signal_to_noise_ratio_crosspolar_h", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "SNRHX", "Signal-to-noise ratio crosspolar H", "dB", Q::SignalToNoiseRatio, P::CrosspolarH},
    {"radar_signal_to_noise_ratio_copolar_v", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "SNRVC", "Signal-to-noise ratio copolar V", "dB", Q::SignalToNoiseRatio, P::CopolarV},
    {"radar_signal_to_noise_ratio_crosspolar_v", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "SNRVX", "Signal-to-noise ratio crosspolar V", "dB", Q::SignalToNoiseRatio, P::CrosspolarV},
    {"radar_normalized_coherent_power", std::nullopt, std::nullopt, std::nullopt, "normalized_coherent_power", std::nullopt, "NCP", "Normalized coherent power", "1", Q::NormalizedCoherentPower, P::Unspecified},
    {"radar_normalized_coherent_power_h", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "NCPH", "Normalized coherent power H", "1", Q::NormalizedCoherentPower, P::H},
    {"radar_normalized_coherent_power_v", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "NCPV", "Normalized coherent power V", "1", Q::NormalizedCoherentPower, P::V},
    {"radar_estimated_precipitation_rate", std::nullopt, std::nullopt, std::nullopt, "radar_estimated_rain_rate", std::nullopt, "RR", "Radar estimated precipitation rate", "mm h-1", Q::PrecipitationRate, P::Unspecified},
    {"radar_scatterer_classification", std::nullopt, std::nullopt, std::nullopt, "radar_echo_classification", std::nullopt, "REC", "Radar echo classification", "1", Q::EchoClassification, P::Unspecified},
    {"radar_equivalent_reflectivity_factor", "radar_equivalent_reflectivity_factor", "Equivalent reflectivity factor", "dBZ", "reflectivity", std::nullopt, "DBZ", "Equivalent reflectivity factor", "dBZ", Q::Reflectivity, P::Unspecified},
    {"radial_velocity_of_scatterers_away_from_instrument", "radial_velocity_of_scatterers_away_from_instrument", "Radial velocity of scatterers away from instrument", "meters per seconds", "velocity", "velocity", "VRAD", "Radial velocity of scatterers away from instrument", "m s-1", Q::RadialVelocity, P::Unspecified},
    {"radar_doppler_spectrum_width", "radar_doppler_spectrum_width", "Doppler spectrum width", "meters per second", "spectrum_width", "spectrum_width", "WRAD", "Doppler spectrum width", "m s-1", Q::SpectrumWidth, P::Unspecified},
    {"clutter_correction_h", "clutter_correction_h", "Clutter Correction H", "unitless", "clutter_filter_power_removed", std::nullopt, "CCORH", "Clutter Correction H", "dB", Q::ClutterCorrection, P::H},
    {"clutter_correction_v", "clutter_correction_v", "Clutter Correction V", "unitless", std::nullopt, std::nullopt, "CCORV", "Clutter Correction V", "dB", Q::ClutterCorrection, P::V},
    {"signal_quality_index_h", "signal_quality_index_h", "Signal Quality H", "unitless", "normalized_coherent_power", std::nullopt, "SQIH", "Signal Quality H", "1", Q::SignalQualityIndex, P::H},
    {"signal_quality_index_v", "signal_quality_index_v", "Signal Quality V", "unitless", std::nullopt, std::nullopt, "SQIV", "Signal Quality V", "1", Q::SignalQualityIndex, P::V},
    {"signal_noise_ratio_h", "signal_noise_ratio_h", "Signal Noise Ratio H", "unitless", "signal_to_noise_ratio", std::nullopt, "SNRH", "Signal Noise Ratio H", "dB", Q::SignalToNoiseRatio, P::H},
    {"signal_noise_ratio_v", "signal_noise_ratio_v", "Signal Noise Ratio V", "unitless", std::nullopt, std::nullopt, "SNRV", "Signal Noise Ratio V", "dB", Q::SignalToNoiseRatio, P::V},
    {"rainfall_rate", "rainfall_rate", "rainfall_rate", "mm h-1", "radar_estimated_rain_rate", std::nullopt, "RATE", "rainfall_rate", "mm h-1", Q::PrecipitationRate, P::Unspecified},
    {"radial_velocity_of_scatterers_away_from_instrument_h", "radial_velocity_of_scatterers_away_from_instrument_h", "Radial velocity of scatterers away from instrument H", "meters per seconds", "corrected_velocity", std::nullopt, "VRADDH", "Radial velocity of scatterers away from instrument H", "m s-1", Q::DealiasedRadialVelocity, P::H},
    {"radar_differential_reflectivity_hv", "radar_differential_reflectivity_hv", "Log differential reflectivity H/V", "dB", std::nullopt, std::nullopt, "UZDR", "Log differential reflectivity H/V", "dB", Q::DifferentialReflectivity, P::Hv},
    {"radar_differential_phase_hv", "radar_differential_phase_hv", "Differential phase HV", "degrees", std::nullopt, std::nullopt, "UPHIDP", "Differential phase HV", "degree", Q::DifferentialPhase, P::Hv},
    {"radar_correlation_coefficient_hv", "radar_correlation_coefficient_hv", "Correlation coefficient HV", "unitless", std::nullopt, std::nullopt, "URHOHV", "Correlation coefficient HV", "1", Q::CorrelationCoefficient, P::Hv},
}};

// One row of the classification tables: the exact text to look for and the pair it stands for.
// Unlike a FieldNameInfo it carries no units or other names, so it can serve texts that are not
// known short names.
struct NameClass {
  std::string_view text;
  Quantity quantity;
  Polarization polarization;
};

// Standard names beyond those in the record table, which classify searches first. Most of them say
// less about the channel than the records do, so the single-channel quantities mostly come out as
// Unspecified, while the ones comparing H and V get Hv.
constexpr std::array<NameClass, 21> STANDARD_NAME_CLASSES = {{
    {"equivalent_reflectivity_factor", Q::Reflectivity, P::Unspecified},
    {"corrected_equivalent_reflectivity_factor", Q::Reflectivity, P::Unspecified},
    {"radial_velocity_of_scatterers_away_from_instrument", Q::RadialVelocity, P::Unspecified},
    {"corrected_radial_velocity_of_scatterers_away_from_instrument", Q::DealiasedRadialVelocity, P::Unspecified},
    {"doppler_spectrum_width", Q::SpectrumWidth, P::Unspecified},
    {"log_differential_reflectivity_hv", Q::DifferentialReflectivity, P::Hv},
    {"corrected_log_differential_reflectivity_hv", Q::DifferentialReflectivity, P::Hv},
    {"cross_correlation_ratio_hv", Q::CorrelationCoefficient, P::Hv},
    {"differential_phase_hv", Q::DifferentialPhase, P::Hv},
    {"corrected_differential_phase_hv", Q::DifferentialPhase, P::Hv},
    {"specific_differential_phase_hv", Q::SpecificDifferentialPhase, P::Hv},
    {"corrected_specific_differential_phase_hv", Q::SpecificDifferentialPhase, P::Hv},
    {"normalized_coherent_power", Q::NormalizedCoherentPower, P::Unspecified},
    {"log_linear_depolarization_ratio_hv", Q::LinearDepolarizationRatio, P::Hv},
    {"log_linear_depolarization_ratio_h", Q::LinearDepolarizationRatio, P::H},
    {"log_linear_depolarization_ratio_v", Q::LinearDepolarizationRatio, P::V},
    {"signal_to_noise_ratio", Q::SignalToNoiseRatio, P::Unspecified},
    {"radar_estimated_rain_rate", Q::PrecipitationRate, P::Unspecified},
    {"rain_rate", Q::PrecipitationRate, P::Unspecified},
    {"radar_echo_classification", Q::EchoClassification, P::Unspecified},
    {"clutter_filter_power_removed", Q::ClutterCorrection, P::H},
}};

// Py-ART names read back as quantities, for fields that already carry such a name. They are
// compared before the text is upper-cased, so case matters: "reflectivity" is found, but
// "Reflectivity" ends as Other. Keep the declared size equal to the number of rows here and in the
// tables around it, because a surplus entry would have an empty text that an empty name matches.
constexpr std::array<NameClass, 26> PYART_NAME_CLASSES = {{
    {"reflectivity", Q::Reflectivity, P::Unspecified},
    {"reflectivity_horizontal", Q::Reflectivity, P::H},
    {"reflectivity_vertical", Q::Reflectivity, P::V},
    {"corrected_reflectivity", Q::Reflectivity, P::Unspecified},
    {"total_power", Q::TotalPower, P::Unspecified},
    {"total_power_horizontal", Q::TotalPower, P::H},
    {"total_power_vertical", Q::TotalPower, P::V},
    {"velocity", Q::RadialVelocity, P::Unspecified},
    {"velocity_horizontal", Q::RadialVelocity, P::H},
    {"velocity_vertical", Q::RadialVelocity, P::V},
    {"corrected_velocity", Q::DealiasedRadialVelocity, P::Unspecified},
    {"spectrum_width", Q::SpectrumWidth, P::Unspecified},
    {"differential_reflectivity", Q::DifferentialReflectivity, P::Hv},
    {"corrected_differential_reflectivity", Q::DifferentialReflectivity, P::Hv},
    {"cross_correlation_ratio", Q::CorrelationCoefficient, P::Hv},
    {"differential_phase", Q::DifferentialPhase, P::Hv},
    {"corrected_differential_phase", Q::DifferentialPhase, P::Hv},
    {"specific_differential_phase", Q::SpecificDifferentialPhase, P::Hv},
    {"linear_polarization_ratio", Q::LinearDepolarizationRatio, P::Hv},
    {"linear_depolarization_ratio_h", Q::LinearDepolarizationRatio, P::H},
    {"linear_depolarization_ratio_v", Q::LinearDepolarizationRatio, P::V},
    {"signal_to_noise_ratio", Q::SignalToNoiseRatio, P::Unspecified},
    {"normalized_coherent_power", Q::NormalizedCoherentPower, P::Unspecified},
    {"radar_estimated_rain_rate", Q::PrecipitationRate, P::Unspecified},
    {"radar_echo_classification", Q::EchoClassification, P::Unspecified},
    {"clutter_filter_power_removed", Q::ClutterCorrection, P::H},
}};

// Short names in use besides the known ones. The keys must be in upper case because classify
// compares them with upper-cased text; a key with a lower-case letter would never match. They are
// tried again after each removed suffix, so "vel_f" reaches VEL without a row of its own.
constexpr std::array<NameClass, 23> ALIAS_CLASSES = {{
    {"DZ", Q::Reflectivity, P::Unspecified},
    {"CZ", Q::Reflectivity, P::Unspecified},
    {"UZ", Q::Reflectivity, P::Unspecified},
    {"REF", Q::Reflectivity, P::Unspecified},
    {"VR", Q::RadialVelocity, P::Unspecified},
    {"VE", Q::RadialVelocity, P::Unspecified},
    {"VU", Q::RadialVelocity, P::Unspecified},
    {"VG", Q::RadialVelocity, P::Unspecified},
    {"VT", Q::RadialVelocity, P::Unspecified},
    {"VEL", Q::RadialVelocity, P::Unspecified},
    {"SW", Q::SpectrumWidth, P::Unspecified},
    {"SPW", Q::SpectrumWidth, P::Unspecified},
    {"WIDTH", Q::SpectrumWidth, P::Unspecified},
    {"SPECTRUM_WIDTH", Q::SpectrumWidth, P::Unspecified},
    {"ZD", Q::DifferentialReflectivity, P::Hv},
    {"RH", Q::CorrelationCoefficient, P::Hv},
    {"RHO", Q::CorrelationCoefficient, P::Hv},
    {"ROHV", Q::CorrelationCoefficient, P::Hv},
    {"PH", Q::DifferentialPhase, P::Hv},
    {"PHI", Q::DifferentialPhase, P::Hv},
    {"KD", Q::SpecificDifferentialPhase, P::Hv},
    {"SQI", Q::SignalQualityIndex, P::Unspecified},
    {"CFP", Q::ClutterCorrection, P::H},
}};

// A pair of short name and Py-ART name for fields that have no record in TABLE.
struct DerivedName {
  std::string_view short_name;
  std::string_view pyart_name;
};

// Two short names may share a Py-ART name, as DBZH_CORR and DBZ_CORR do, so the mapping cannot be
// reversed. The short names must stay distinct, since only the first match is returned.
constexpr std::array<DerivedName, 15> DERIVED_PYART_NAMES = {{
    {"PHIDP_CLEAN", "corrected_differential_phase"},
    {"AH", "specific_attenuation"},
    {"PIA", "path_integrated_attenuation"},
    {"ADP", "specific_differential_attenuation"},
    {"PIDA", "path_integrated_differential_attenuation"},
    {"DBZH_CORR", "corrected_reflectivity"},
    {"DBZ_CORR", "corrected_reflectivity"},
    {"ZDR_CORR", "corrected_differential_reflectivity"},
    {"CDR", "circular_depolarization_ratio"},
    {"RHOHV_LOG", "logarithmic_cross_correlation_ratio"},
    {"DBZH_TEX", "reflectivity_texture"},
    {"DBZ_TEX", "reflectivity_texture"},
    {"ZDR_TEX", "differential_reflectivity_texture"},
    {"RHOHV_TEX", "cross_correlation_ratio_texture"},
    {"PHIDP_TEX", "differential_phase_texture"},
}};

// Indexed by the numeric value of Quantity, so the texts must follow the order of the enum. When
// an enumerator is added, QUANTITY_COUNT and this list have to grow together: a text missing at
// the end compiles and yields an empty name.
constexpr std::array<std::string_view, QUANTITY_COUNT> QUANTITY_NAMES = {
    "Reflectivity",
    "LinearReflectivity",
    "TotalPower",
    "LinearTotalPower",
    "RadialVelocity",
    "DealiasedRadialVelocity",
    "SpectrumWidth",
    "DifferentialReflectivity",
    "LinearDepolarizationRatio",
    "DifferentialPhase",
    "SpecificDifferentialPhase",
    "CorrelationCoefficient",
    "CrossPolarDifferentialPhase",
    "CrossPolarCorrelation",
    "ReceivedPower",
    "SignalToNoiseRatio",
    "NormalizedCoherentPower",
    "SignalQualityIndex",
    "ClutterCorrection",
    "PrecipitationRate",
    "EchoClassification",
    "Other",
};

// Indexed by the numeric value of Polarization, under the same rule of order as the quantity
// names.
constexpr std::array<std::string_view, POLARIZATION_COUNT> POLARIZATION_NAMES = {
    "H", "V", "Hv", "CopolarH", "CrosspolarH", "CopolarV", "CrosspolarV", "Unspecified",
};

// The variant index of the known name spelled exactly `text`.
std::optional<size_t> find_known(std::string_view text) {
  // A plain scan, case-sensitive and without trimming. The short names in the table are distinct,
  // so at most one row can match and the index found is also the value of the Known enumerator.
  for (size_t i = 0; i < TABLE.size(); ++i) {
    if (TABLE[i].short_name == text) return i;
  }
  return std::nullopt;
}

// Returns a pointer into the constant table, which stays valid for the whole run, or nullptr when
// no text is equal. It works for tables of different lengths because the size is a template
// parameter.
template <size_t N>
const NameClass* find_class(const std::array<NameClass, N>& table, std::string_view text) {
  for (const auto& c : table) {
    if (c.text == text) return &c;
  }
  return nullptr;
}

// The six characters that isspace accepts in the "C" locale, compared directly. This keeps the
// result independent of the current locale and avoids passing a negative char to isspace, which is
// undefined.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Only narrows the view, so the result lives as long as the caller's text. The empty check must
// come before front() and back(), which are undefined on an empty view; a text of blanks alone
// ends up empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The two overloads let classify return the same pair whether the hit came from a full record or
// from a classification row.
std::pair<Quantity, Polarization> pair_of(const FieldNameInfo& info) {
  return {info.quantity, info.polarization};
}

std::pair<Quantity, Polarization> pair_of(const NameClass& c) {
  return {c.quantity, c.polarization};
}

// The answer of classify when no table knows the name. It equals what a field of quantity Other
// without a channel would have, so callers cannot tell the two apart.
constexpr std::pair<Quantity, Polarization> UNCLASSIFIED = {Quantity::Other, Polarization::Unspecified};

}  // namespace

std::string_view variant_name(Quantity q) {
  const auto i = static_cast<size_t>(q);
  // An enum can hold a number outside its enumerators after a cast, so the index is checked before
  // use. Such a value reads as "Other" and does not reach past the array.
  return i < QUANTITY_NAMES.size() ? QUANTITY_NAMES[i] : std::string_view("Other");
}

std::string_view variant_name(Polarization p) {
  const auto i = static_cast<size_t>(p);
  // Same guard as for quantities, with "Unspecified" as the text for a value out of range.
  return i < POLARIZATION_NAMES.size() ? POLARIZATION_NAMES[i] : std::string_view("Unspecified");
}

const std::array<FieldNameInfo, FieldName::KNOWN_COUNT>& field_name_table() { return TABLE; }

std::optional<PyartMode> parse_pyart_mode(std::string_view word) {
  // Exact lower-case words only: "Config" or "reader " with a trailing blank give no mode, and the
  // caller has to deal with that.
  if (word == "config") return PyartMode::Config;
  if (word == "reader") return PyartMode::Reader;
  return std::nullopt;
}

FieldName FieldName::parse(std::string_view text) {
  // The cast is right only while TABLE and Known share their order. Text is taken as it stands, so
  // " DBZH" with a leading blank becomes an Other name, although classify, which trims, still sees
  // DBZH in it.
  if (const auto i = find_known(text)) return FieldName(static_cast<Known>(*i));
  return FieldName(std::string(text));
}

std::string_view FieldName::as_str() const {
  // The check must come first, because the index of an Other name is 51 and TABLE ends at 50. The
  // view then points into this object's own string and must not outlive it or a change to it; for
  // known names it points to static text.
  if (is_other()) return other_;
  return TABLE[index_].short_name;
}

const FieldNameInfo* FieldName::info() const {
  // Index 51 has no row, so Other names answer with nullptr, and callers such as pyart_name test
  // for it before reading a column.
  if (is_other()) return nullptr;
  return &TABLE[index_];
}

std::optional<std::string_view> derived_pyart_name(std::string_view short_name) {
  // Exact and case-sensitive, and independent of TABLE: a known short name such as "DBZH" gives
  // none here.
  for (const auto& d : DERIVED_PYART_NAMES) {
    if (d.short_name == short_name) return d.pyart_name;
  }
  return std::nullopt;
}

// Picks the name in steps, each falling back to the short name in the end. Reader mode has its own
// rules for CfRadial and ODIM_H5 sources; for other sources it gives the same as Config mode. For
// DBZH that means "reflectivity" in Config mode, "reflectivity_horizontal" for an ODIM_H5 reader
// and "DBZH" for a CfRadial reader. Different fields can get the same result, DBZH and DBZ both
// being "reflectivity" in Config mode, so it is no unique key within a volume.
std::string_view FieldName::pyart_name(PyartMode mode, SourceFormat source) const {
  const FieldNameInfo* record = info();
  // For both CfRadial versions the field keeps its own name, even when a record offers a Py-ART
  // one.
  if (mode == PyartMode::Reader &&
      (source == SourceFormat::CfRadial1 || source == SourceFormat::CfRadial2)) {
    return as_str();
  }
  if (mode == PyartMode::Reader && source == SourceFormat::OdimH5) {
    // A record without an ODIM name does not fall back to its Config name: DBTH stays "DBTH" here,
    // although Config mode calls it "total_power".
    if (record != nullptr && record->pyart_odim_name) return *record->pyart_odim_name;
    // QIND and SQI are not among the known names, so they have no record and must be matched by
    // their text.
    if (as_str() == "QIND") return "quality_index";
    if (as_str() == "SQI") return "normalized_coherent_power";
    return as_str();
  }
  // The record goes first, then the derived names, then the plain text. A known name may lack a
  // Config name: VRADV has none and no derived one either, so it is returned unchanged.
  if (record != nullptr && record->pyart_config_name) return *record->pyart_config_name;
  if (const auto derived = derived_pyart_name(as_str())) return *derived;
  return as_str();
}

// A recognised standard name outranks the field name: "DBZH" given with the standard name of VRADH
// is classified as radial velocity. A standard name that is missing, blank or in neither table is
// passed over, and the field name decides alone.
std::pair<Quantity, Polarization> classify(std::string_view name,
                                           std::optional<std::string_view> standard_name) {
  const std::string_view text = trim(name);
  const std::optional<size_t> known = find_known(text);
  if (standard_name) {
    const std::string_view standard = trim(*standard_name);
    // Without this check a blank attribute would be compared with the tables as if it were a name.
    if (!standard.empty()) {
      // Several records share a standard name ("DBZH" and "DBTH"): a known name keeps its own.
      if (known && TABLE[*known].wmo_standard_name == standard) return pair_of(TABLE[*known]);
      for (const auto& record : TABLE) {
        if (record.wmo_standard_name == standard) return pair_of(record);
      }
      // Reached only when no record has this standard name, so the records win where both tables
      // hold the same text.
      if (const auto* c = find_class(STANDARD_NAME_CLASSES, standard)) return pair_of(*c);
    }
  }
  if (known) return pair_of(TABLE[*known]);
  if (const auto* c = find_class(PYART_NAME_CLASSES, text)) return pair_of(*c);

  // A copy is needed because the caller's text is read-only. The name tables above were tried with
  // the original case; from here on the lookup ignores it.
  std::string upper(text);
  for (char& c : upper) {
    // Converts ASCII letters alone and leaves other bytes as they are, whatever the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // The loop shortens this view and not the string, which must stay alive and unchanged until the
  // function returns.
  std::string_view u = upper;
  // Each round looks up the whole remaining text before it takes off one suffix, so a name that
  // merely ends like a suffix is kept: "DBMHC_F" loses "_F" and is then found as DBMHC, copolar H.
  // "dbzhc_f" takes two rounds, DBZHC and then DBZ. The loop ends because a round either returns
  // or shortens the text by at least two characters. A removed suffix does not set the channel:
  // "VEL_H" gives RadialVelocity with Unspecified.
  for (;;) {
    if (const auto i = find_known(u)) return pair_of(TABLE[*i]);
    if (const auto* c = find_class(ALIAS_CLASSES, u)) return pair_of(*c);
    // With three characters or more, taking off a two-character suffix leaves at least one.
    if (u.size() < 3) return UNCLASSIFIED;
    bool removed = false;
    // The order matters: "_HC" has to come before "HC", or "VEL_HC" would shrink to "VEL_", which
    // no table holds and no suffix here shortens further.
    for (std::string_view suffix : {"_F", "_HC", "_VC", "HC", "_V", "_H"}) {
      // Keeps a three-character suffix from using up the whole text. For "_HC" itself only "HC" is
      // removed, and the "_" left over ends the search in the next round.
      if (suffix.size() == 3 && u.size() <= 3) continue;
      if (u.ends_with(suffix)) {
        u.remove_suffix(suffix.size());
        removed = true;
        // One suffix per round, so that the shortened name is looked up before more is removed.
        break;
      }
    }
    // Nothing matched and nothing can be taken off, as for "QIND", so another round would only
    // repeat this one.
    if (!removed) return UNCLASSIFIED;
  }
}

}  // namespace mirvok_radar_core::model
