// The per-sweep derived products: their fixed order, identifiers, long names, units and
// quantities, the names of the fields they write, the settings of one derivation run with their
// per-band coefficients, and the constructors of new derived float fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/names.h"

namespace mirvok_radar_retrieve::sweep {

using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::FieldName;
using mirvok_radar_core::model::Quantity;

// The 30 products, in the order of computation, insertion and listing.
enum class DerivedSweepProduct : uint8_t {
  Kdp, Phif, KdpSd, Ah, Pia, Refc, Adp, Pida, Zdrc, RateZ, RateKdp, Rate, Lwc, Hke, Cdr, LRho,
  RefTex, VelTex, SwTex, ZdrTex, RhoTex, PhiTex, KdpTex, RefGradR, VelGradR, MetQi, MetMask,
  TdsScore, HailScore, Turb,
};
inline constexpr size_t PRODUCT_COUNT = 30;

// Every product in catalogue order.
[[nodiscard]] std::span<const DerivedSweepProduct> all_products();

// "KDP", "PHIF", ... as users name the product and reports list it.
[[nodiscard]] std::string_view identifier(DerivedSweepProduct p);
[[nodiscard]] std::string_view long_name(DerivedSweepProduct p);
[[nodiscard]] std::string_view units(DerivedSweepProduct p);
// The quantity of the new field.
[[nodiscard]] Quantity quantity(DerivedSweepProduct p);
// The quantity of the field whose name the output name is built from; none for fixed names.
[[nodiscard]] std::optional<Quantity> input_quantity(DerivedSweepProduct p);
// Whether the product needs a known radar band (its coefficients or limits are per band).
[[nodiscard]] bool needs_band(DerivedSweepProduct p);
// The fields the product reads, in a user's words ("differential phase (PHIDP)"), for the
// message that says why it was not made.
[[nodiscard]] std::string_view source_fields(DerivedSweepProduct p);
// The product with this identifier compared ignoring ASCII letter case.
[[nodiscard]] std::optional<DerivedSweepProduct> product_from_identifier(std::string_view id);

// The output name: input name (or the default name of the input quantity) plus the suffix for
// the 13 suffixed products, the fixed name otherwise.
[[nodiscard]] FieldName field_name(DerivedSweepProduct p, const FieldName* input);
// The output name for a sweep's fields: the input is the field of the input quantity with the
// best polarization rank (the first on a tie).
[[nodiscard]] FieldName field_name_in(DerivedSweepProduct p, std::span<const Field> fields);

// The radar's wavelength band; selects the band columns of the coefficient tables.
enum class RadarBand : uint8_t { Unknown = 0, S = 1, C = 2, X = 3 };

// Z = a R^b, R = a KDP^b, the hybrid thresholds and the rain-rate cap, in this order.
struct RainSettings {
  float zr_a = 300.0f;
  float zr_b = 1.4f;
  float rkdp_a = 0.0f;
  float rkdp_b = 0.0f;
  float hybrid_min_kdp = 0.3f;
  float hybrid_min_dbz = 35.0f;
  float hybrid_min_rhohv = 0.9f;
  float max_rain_rate = 300.0f;
};

// The texture neighbourhood: rays either side, gates either side, fewest values.
struct TextureWindow {
  size_t half_rays = 1;
  size_t half_gates = 2;
  size_t min_count = 5;
};

// Every setting of one derivation run. Built by with_products only; `overwrite` is the one field
// callers change afterwards.
class DerivationConfig {
 public:
  float attenuation_alpha;
  float attenuation_beta;
  float max_pia_db;
  float max_pida_db;
  size_t kdp_min_window_gates;
  size_t kdp_max_window_gates;
  size_t kdp_min_fit_gates;
  size_t phase_max_gap_gates;
  size_t phase_despike_half_window;
  size_t system_phase_gates;
  float kdp_window_km;
  float phase_unfold_period_deg;
  float phase_min_rhohv;
  float phase_min_reflectivity_dbz;
  float phase_despike_mad_factor;
  float kdp_huber_c;
  float kdp_min;
  float kdp_max;
  bool kdp_all_gates;
  // Light-echo safeguards of the phase step: a gate whose phase scatters by more than
  // `phase_max_texture_deg` (standard deviation over ± `phase_texture_half_gates` gates) is
  // rejected, gates below `kdp_short_window_min_dbz` fit over `kdp_light_window_km`, and a fit
  // needs accepted phase on at least `kdp_min_fit_share` of its window's gates.
  size_t phase_texture_half_gates;
  float phase_max_texture_deg;
  // Unfolding moves each phase value into the period nearest the median of the ray's last
  // `phase_unfold_reference_gates` unfolded values, across gaps of any length. A fit whose
  // accepted phase scatters about the fitted line by more than `kdp_max_scatter_deg` (root mean
  // square) is noise: its gate keeps the filtered phase but gets no KDP or standard error, and
  // that filtered phase adds nothing to the excess phase.
  size_t phase_unfold_reference_gates;
  float kdp_max_scatter_deg;
  // Propagation phase comes from liquid water, whose KDP is at most `kdp_max_per_z` (deg/km per
  // mm^6 m^-3, per band) times its linear reflectivity. A fit whose |KDP| exceeds that bound for
  // the mean linear reflectivity of its gates is no propagation, and its phase rise adds nothing
  // to PIA or PIDA. When the rise beyond the bound over the fit's span exceeds
  // `kdp_excess_scatter_factor` times the scatter of its measured phase, the gate gets no KDP or
  // standard error (clear air, insects, noise, backscatter phase); within that, its KDP is
  // limited to the bound.
  float kdp_max_per_z;
  float kdp_excess_scatter_factor;
  float kdp_light_window_km;
  float kdp_short_window_min_dbz;
  float kdp_min_fit_share;
  std::vector<DerivedSweepProduct> products;  // ascending, each once
  float zr_a;
  float zr_b;
  float rkdp_a;
  float rkdp_b;
  float hybrid_min_kdp;
  float hybrid_min_dbz;
  float hybrid_min_rhohv;
  float max_rain_rate;
  size_t texture_half_rays;
  size_t texture_half_gates;
  size_t texture_min_count;
  float mask_min_quality;
  float mask_min_dbz;
  float tds_min_dbz;
  float tds_max_rhohv;
  float hail_min_dbz;
  bool overwrite;
  RadarBand band;

  [[nodiscard]] static DerivationConfig with_products(std::span<const DerivedSweepProduct> products, RadarBand band);
  [[nodiscard]] static DerivationConfig with_products(std::initializer_list<DerivedSweepProduct> products,
                                                      RadarBand band) {
    return with_products(std::span<const DerivedSweepProduct>(products.begin(), products.size()), band);
  }
  [[nodiscard]] bool has(DerivedSweepProduct p) const;
  [[nodiscard]] RainSettings rain() const;
  [[nodiscard]] TextureWindow texture() const;

 private:
  DerivationConfig() = default;
};

// A new f32 field on the template's layout (first gate, stride, rows, gates, absent rows):
// polarization Unspecified, only the long name and units as attributes, no markers or coding.
// `values` holds rows × gates of the template.
[[nodiscard]] Field physical_field(const Field& tmpl, FieldName name, Quantity quantity,
                                   std::optional<std::string_view> units,
                                   std::optional<std::string_view> long_name, std::vector<float> values);
// The product's field with the catalogue's fixed name, units, long name and quantity.
[[nodiscard]] Field f32_field_like(const Field& tmpl, DerivedSweepProduct product, std::vector<float> values);

}  // namespace mirvok_radar_retrieve::sweep
