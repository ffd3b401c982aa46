// Field (moment) names: the 51 known short names of the FM301 and ODIM_H5 vocabularies with
// their static records, any other name as plain text, and the quantity and polarization a
// field of any name stands for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "mirvok_radar_core/model/source_format.h"

namespace mirvok_radar_core::model {

// The physical quantity of a field (22 kinds); the variant names are the report texts.
enum class Quantity : uint8_t {
  Reflectivity,
  LinearReflectivity,
  TotalPower,
  LinearTotalPower,
  RadialVelocity,
  DealiasedRadialVelocity,
  SpectrumWidth,
  DifferentialReflectivity,
  LinearDepolarizationRatio,
  DifferentialPhase,
  SpecificDifferentialPhase,
  CorrelationCoefficient,
  CrossPolarDifferentialPhase,
  CrossPolarCorrelation,
  ReceivedPower,
  SignalToNoiseRatio,
  NormalizedCoherentPower,
  SignalQualityIndex,
  ClutterCorrection,
  PrecipitationRate,
  EchoClassification,
  Other,
};
inline constexpr size_t QUANTITY_COUNT = 22;

// The channel a field belongs to: H, V, between both (Hv), receiver channel relative to the
// transmitted polarization, or unspecified.
enum class Polarization : uint8_t {
  H,
  V,
  Hv,
  CopolarH,
  CrosspolarH,
  CopolarV,
  CrosspolarV,
  Unspecified,
};
inline constexpr size_t POLARIZATION_COUNT = 8;

[[nodiscard]] std::string_view variant_name(Quantity q);
[[nodiscard]] std::string_view variant_name(Polarization p);

// Which Py-ART naming to follow: the configuration defaults, or what Py-ART's reader of the
// volume's source format produces.
enum class PyartMode : uint8_t { Config, Reader };
// "config" or "reader" (the words the Python layer accepts); none for any other text.
[[nodiscard]] std::optional<PyartMode> parse_pyart_mode(std::string_view word);

// The static record of one known short name.
struct FieldNameInfo {
  std::string_view wmo_standard_name;
  // The "xradar" flavour's three texts: present or absent together.
  std::optional<std::string_view> xradar_standard_name;
  std::optional<std::string_view> xradar_long_name;
  std::optional<std::string_view> xradar_units;
  std::optional<std::string_view> pyart_config_name;
  std::optional<std::string_view> pyart_odim_name;
  std::string_view short_name;
  std::string_view wmo_long_name;
  std::string_view wmo_units;
  Quantity quantity;
  Polarization polarization;
};

// A field's name: one of the known short names, or any other text (`Other`), which is carried
// unchanged and never refused. Names compare by their text, byte for byte, case-sensitively.
class FieldName {
 public:
  // The known names in their fixed variant order; the record table is indexed by it.
  enum class Known : uint8_t {
    DBZH, DBZV, ZH, ZV, DBTH, DBTV, TH, TV, VRADH, VRADV, WRADH, WRADV, ZDR, LDR, LDRH, LDRV,
    PHIDP, KDP, PHIHX, RHOHV, RHOHX, RHOVX, DBM, DBMHC, DBMHX, DBMVC, DBMVX, SNR, SNRHC, SNRHX,
    SNRVC, SNRVX, NCP, NCPH, NCPV, RR, REC, DBZ, VRAD, WRAD, CCORH, CCORV, SQIH, SQIV, SNRH,
    SNRV, RATE, VRADDH, UZDR, UPHIDP, URHOHV,
  };
  static constexpr size_t KNOWN_COUNT = 51;
  // Variant index of `Other` (after the 51 known names).
  static constexpr size_t OTHER_INDEX = KNOWN_COUNT;

  FieldName(Known known) : index_(static_cast<uint8_t>(known)) {}  // NOLINT: implicit on purpose
  // The empty `Other` name, as parse("") gives it.
  FieldName() : index_(OTHER_INDEX) {}

  // The known name whose short name is exactly `text` (no trimming), else `Other` with a copy.
  [[nodiscard]] static FieldName parse(std::string_view text);

  [[nodiscard]] std::string_view as_str() const;
  // The static record of a known name; nullptr for `Other`.
  [[nodiscard]] const FieldNameInfo* info() const;
  [[nodiscard]] bool is_other() const { return index_ == OTHER_INDEX; }
  [[nodiscard]] std::optional<Known> known() const {
    if (is_other()) return std::nullopt;
    return static_cast<Known>(index_);
  }
  // 0..50 for the known names, 51 for `Other`.
  [[nodiscard]] size_t variant_index() const { return index_; }

  // The name the field takes in Py-ART; refers to this name's own text or to static text.
  [[nodiscard]] std::string_view pyart_name(PyartMode mode, SourceFormat source) const;

  friend bool operator==(const FieldName& a, const FieldName& b) { return a.as_str() == b.as_str(); }
  friend bool operator==(const FieldName& a, std::string_view b) { return a.as_str() == b; }

 private:
  FieldName(std::string other) : index_(OTHER_INDEX), other_(std::move(other)) {}
  uint8_t index_;
  std::string other_;
};

// The record table in variant order (51 entries).
[[nodiscard]] const std::array<FieldNameInfo, FieldName::KNOWN_COUNT>& field_name_table();

// The Py-ART name of the derived fields other parts of the system create ("AH" ->
// "specific_attenuation"); none for any other short name.
[[nodiscard]] std::optional<std::string_view> derived_pyart_name(std::string_view short_name);

// Quantity::classify: the quantity and polarization of a field from its name and, when the
// source gives one, its CF or FM301 standard name. Never fails.
[[nodiscard]] std::pair<Quantity, Polarization> classify(
    std::string_view name, std::optional<std::string_view> standard_name = std::nullopt);

}  // namespace mirvok_radar_core::model

template <>
struct std::hash<mirvok_radar_core::model::FieldName> {
  size_t operator()(const mirvok_radar_core::model::FieldName& n) const noexcept {
    return std::hash<std::string_view>{}(n.as_str());
  }
};

// Displays the short text exactly; width and fill settings are ignored.
template <>
struct fmt::formatter<mirvok_radar_core::model::FieldName> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Ctx>
  auto format(const mirvok_radar_core::model::FieldName& n, Ctx& ctx) const {
    const auto s = n.as_str();
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
