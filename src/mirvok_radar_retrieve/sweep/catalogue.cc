/*
 * Describes the derived products in one constant table and builds the settings and output fields
 * for them. Lookups index the table by the product's enum value. Field names are either fixed or
 * made from an input field's name plus a suffix. DerivationConfig::with_products fills one
 * settings object from common defaults and per-band tables, and rain() and texture() cut smaller
 * groups out of it. The field builders at the end join a template's layout to new values and a
 * product's name, quantity and units.
 */
#include "mirvok_radar_retrieve/sweep/catalogue.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "mirvok_radar_core/model/sweep.h"

namespace mirvok_radar_retrieve::sweep {

namespace {

using P = DerivedSweepProduct;
using Q = Quantity;

// One row of the table. When input is set, name is a suffix; when it is empty, name is the whole
// field name. id is a separate key: RATE_Z identifies the product whose field is called RR_Z.
struct Entry {
  P product;
  std::string_view id;
  std::string_view long_name;
  std::string_view units;
  Q quantity;
  std::optional<Q> input;
  std::string_view name;  // fixed name, or the suffix after the input name
};

constexpr std::optional<Q> NONE = std::nullopt;

// Rows must stand in enum order because entry() uses the enum value as the index and does not
// compare it with the product column. A row out of place would give a product another one's name
// and units without an error.
constexpr std::array<Entry, PRODUCT_COUNT> CATALOGUE = {{
    {P::Kdp, "KDP", "Specific Differential Phase", "deg/km", Q::SpecificDifferentialPhase, NONE, "KDP"},
    {P::Phif, "PHIF", "Filtered Differential Phase", "deg", Q::Other, Q::DifferentialPhase, "_CLEAN"},
    {P::KdpSd, "KDP_SD", "KDP Uncertainty", "deg/km", Q::Other, NONE, "KDP_SD"},
    {P::Ah, "AH", "Specific Attenuation", "dB/km", Q::Other, NONE, "AH"},
    {P::Pia, "PIA", "Path Integrated Attenuation", "dB", Q::Other, NONE, "PIA"},
    {P::Refc, "REFC", "Attenuation-Corrected Reflectivity", "dBZ", Q::Other, Q::Reflectivity, "_CORR"},
    {P::Adp, "ADP", "Specific Differential Attenuation", "dB/km", Q::Other, NONE, "ADP"},
    {P::Pida, "PIDA", "Path Integrated Differential Attenuation", "dB", Q::Other, NONE, "PIDA"},
    {P::Zdrc, "ZDRC", "Attenuation-Corrected Differential Reflectivity", "dB", Q::Other,
     Q::DifferentialReflectivity, "_CORR"},
    {P::RateZ, "RATE_Z", "Rain Rate from Reflectivity", "mm/h", Q::PrecipitationRate, NONE, "RR_Z"},
    {P::RateKdp, "RATE_KDP", "Rain Rate from KDP", "mm/h", Q::PrecipitationRate, NONE, "RR_KDP"},
    {P::Rate, "RATE", "Hybrid Polarimetric Rain Rate", "mm/h", Q::PrecipitationRate, NONE, "RR"},
    {P::Lwc, "LWC", "Radar Liquid-Water-Content Proxy", "g/m^3", Q::Other, NONE, "LWC"},
    {P::Hke, "HKE", "Hail Kinetic-Energy Flux", "J/(m^2 s)", Q::Other, NONE, "HKE"},
    {P::Cdr, "CDR", "Circular Depolarization Ratio", "dB", Q::Other, NONE, "CDR"},
    {P::LRho, "L_RHO", "Logarithmic Correlation Ratio", "1", Q::Other, Q::CorrelationCoefficient, "_LOG"},
    {P::RefTex, "REF_TEX", "Reflectivity Texture", "dB", Q::Other, Q::Reflectivity, "_TEX"},
    {P::VelTex, "VEL_TEX", "Velocity Texture", "m/s", Q::Other, Q::RadialVelocity, "_TEX"},
    {P::SwTex, "SW_TEX", "Spectrum-Width Texture", "m/s", Q::Other, Q::SpectrumWidth, "_TEX"},
    {P::ZdrTex, "ZDR_TEX", "Differential-Reflectivity Texture", "dB", Q::Other, Q::DifferentialReflectivity, "_TEX"},
    {P::RhoTex, "RHO_TEX", "Correlation-Coefficient Texture", "1", Q::Other, Q::CorrelationCoefficient, "_TEX"},
    {P::PhiTex, "PHI_TEX", "Differential-Phase Texture", "deg", Q::Other, Q::DifferentialPhase, "_TEX"},
    {P::KdpTex, "KDP_TEX", "KDP Texture", "deg/km", Q::Other, Q::SpecificDifferentialPhase, "_TEX"},
    {P::RefGradR, "REF_GRAD_R", "Reflectivity Range Gradient", "dBZ/km", Q::Other, Q::Reflectivity, "_GRAD_R"},
    {P::VelGradR, "VEL_GRAD_R", "Radial-Velocity Range Gradient", "10^-3/s", Q::Other, Q::RadialVelocity, "_GRAD_R"},
    {P::MetQi, "MET_QI", "Meteorological Gate Quality", "1", Q::Other, NONE, "MET_QI"},
    {P::MetMask, "MET_MASK", "Meteorological Gate Mask", "1", Q::Other, NONE, "MET_MASK"},
    {P::TdsScore, "TDS_SCORE", "Tornadic-Debris-Signature Diagnostic", "%", Q::Other, NONE, "TDS_SCORE"},
    {P::HailScore, "HAIL_SCORE", "Dual-Pol Hail-Signature Diagnostic", "%", Q::Other, NONE, "HAIL_SCORE"},
    {P::Turb, "TURB", "Doppler Turbulence Proxy", "m/s", Q::Other, NONE, "TURB"},
}};

// Counts through the enum values from 0, so the enumerators have to be contiguous and number
// PRODUCT_COUNT.
constexpr std::array<DerivedSweepProduct, PRODUCT_COUNT> ALL = [] {
  std::array<DerivedSweepProduct, PRODUCT_COUNT> a{};
  for (size_t i = 0; i < PRODUCT_COUNT; ++i) a[i] = static_cast<DerivedSweepProduct>(i);
  return a;
}();

const Entry& entry(P p) { return CATALOGUE[static_cast<size_t>(p)]; }

// Supplies the name to build on when no input field is given. The cases cover the input quantities
// used in CATALOGUE; a new one needs its own case, or the field name would be the bare suffix.
std::string_view default_input_name(Q q) {
  switch (q) {
    case Q::Reflectivity: return "DBZH";
    case Q::RadialVelocity: return "VRADH";
    case Q::SpectrumWidth: return "WRADH";
    case Q::DifferentialReflectivity: return "ZDR";
    case Q::DifferentialPhase: return "PHIDP";
    case Q::SpecificDifferentialPhase: return "KDP";
    case Q::CorrelationCoefficient: return "RHOHV";
    default: return "";
  }
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Fills the coefficients that have no value for an unknown band; the KDP limits use infinity there
// instead, which sets no bound.
constexpr float NaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// Band tables in the order Unknown, S, C, X.
constexpr std::array<float, 4> KDP_MAX = {Inf, 14.0f, 20.0f, 40.0f};
// The most KDP (deg/km) that rain of a given linear reflectivity (mm^6 m^-3) can give: in the
// Rayleigh-Gans limit KDP = (180/lambda) 1e-3 C W (1 - r_m) with C = 3.75 and the mass-weighted
// axis ratio r_m = 1 - 0.062 D_m, and Z/W = 3581 D_m^3 for an exponential drop size
// distribution, so KDP/Z = 1.17e-4 / D_m^2 at 10 cm, 4.7e-4 for drizzle's D_m of 0.5 mm (larger
// drops give less). The narrowest distributions lower Z/W by up to 1.9 times and 2 dB of
// attenuation or calibration error lower Z by 1.6 times: 1.5e-3 at S band, scaled by 1/lambda
// to 5.3 cm (C) and 3.2 cm (X).
constexpr std::array<float, 4> KDP_MAX_PER_Z = {Inf, 1.5e-3f, 2.8e-3f, 4.7e-3f};
constexpr std::array<float, 4> KDP_MIN = {-Inf, -2.0f, -2.0f, -2.0f};
// Exponent and factor of R = a × KDP^b, which belong together as pairs. At C band 2 deg/km gives
// 29.7 × 2^0.85, about 53.5 mm/h.
constexpr std::array<float, 4> RKDP_B = {NaNf, 0.85f, 0.85f, 0.7992f};
constexpr std::array<float, 4> RKDP_A = {NaNf, 50.7f, 29.7f, 15.81f};
// Decibels per degree of differential phase, ALPHA for attenuation and BETA for differential
// attenuation. At X band 2 deg/km gives 0.56 dB/km with ALPHA and 0.08 dB/km with BETA.
constexpr std::array<float, 4> ALPHA = {NaNf, 0.04f, 0.08f, 0.28f};
constexpr std::array<float, 4> BETA = {NaNf, 0.004f, 0.03f, 0.04f};

}  // namespace

std::span<const DerivedSweepProduct> all_products() { return ALL; }
std::string_view identifier(DerivedSweepProduct p) { return entry(p).id; }
std::string_view long_name(DerivedSweepProduct p) { return entry(p).long_name; }
std::string_view units(DerivedSweepProduct p) { return entry(p).units; }
Quantity quantity(DerivedSweepProduct p) { return entry(p).quantity; }
std::optional<Quantity> input_quantity(DerivedSweepProduct p) { return entry(p).input; }

// True for the products whose numbers rest on a per-band table, directly or through KDP. The
// default answers false, so a new product of that kind has to be added here. RateZ is absent since
// zr_a and zr_b are the same on every band.
bool needs_band(DerivedSweepProduct p) {
  switch (p) {
    case P::Kdp: case P::KdpSd: case P::Ah: case P::Pia: case P::Refc: case P::Adp: case P::Pida: case P::Zdrc:
    case P::RateKdp: case P::Rate: case P::KdpTex:
      return true;
    default:
      return false;
  }
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new product missing here. A value outside the enum gets an empty view.
std::string_view source_fields(DerivedSweepProduct p) {
  constexpr std::string_view PHASE = "differential phase (PHIDP)";
  constexpr std::string_view PHASE_OR_KDP = "differential phase (PHIDP) or specific differential phase (KDP)";
  constexpr std::string_view DBZ = "reflectivity (DBZH)";
  constexpr std::string_view RHO = "correlation coefficient (RHOHV)";
  constexpr std::string_view VEL = "radial velocity (VRADH)";
  switch (p) {
    case P::Kdp: case P::Phif: case P::KdpSd: case P::PhiTex: return PHASE;
    case P::Ah: case P::Pia: case P::Adp: case P::Pida: case P::RateKdp: case P::KdpTex: return PHASE_OR_KDP;
    case P::Refc: return "reflectivity (DBZH) and differential phase (PHIDP) or specific differential phase (KDP)";
    case P::Zdrc:
      return "differential reflectivity (ZDR) and differential phase (PHIDP) or specific differential phase (KDP)";
    case P::Rate: return "reflectivity (DBZH), differential phase (PHIDP) or specific differential phase (KDP)";
    case P::RateZ: case P::Lwc: case P::Hke: case P::RefTex: case P::RefGradR: case P::HailScore: return DBZ;
    case P::Cdr: return "differential reflectivity (ZDR) and correlation coefficient (RHOHV)";
    case P::LRho: case P::RhoTex: return RHO;
    case P::VelTex: case P::VelGradR: return VEL;
    case P::SwTex: return "spectrum width (WRADH)";
    case P::ZdrTex: return "differential reflectivity (ZDR)";
    case P::MetQi: case P::MetMask: return "correlation coefficient (RHOHV) or reflectivity (DBZH)";
    case P::TdsScore: return "reflectivity (DBZH) and correlation coefficient (RHOHV)";
    case P::Turb: return "spectrum width (WRADH) or radial velocity (VRADH)";
  }
  return {};
}

// Compares identifiers without regard to ASCII case, so ref_tex finds RefTex. Field names are not
// accepted: RR_Z yields nothing, since that product's identifier is RATE_Z.
std::optional<DerivedSweepProduct> product_from_identifier(std::string_view id) {
  for (const Entry& e : CATALOGUE) {
    if (e.id.size() != id.size()) continue;
    bool same = true;
    for (size_t i = 0; i < id.size() && same; ++i) same = ascii_upper(id[i]) == ascii_upper(e.id[i]);
    if (same) return e.product;
  }
  return std::nullopt;
}

// For a suffix product the input's own name is kept: Refc on a field called TH builds TH_CORR, and
// a null input builds DBZH_CORR. Fixed-name products ignore input.
FieldName field_name(DerivedSweepProduct p, const FieldName* input) {
  const Entry& e = entry(p);
  if (!e.input) return FieldName::parse(e.name);
  std::string text(input != nullptr ? input->as_str() : default_input_name(*e.input));
  text += e.name;
  return FieldName::parse(text);
}

// Looks the input up by quantity rather than by name, so the result follows whatever the matching
// field is called. When none is found the default input name is used.
FieldName field_name_in(DerivedSweepProduct p, std::span<const Field> fields) {
  const Entry& e = entry(p);
  if (!e.input) return field_name(p, nullptr);
  const Field* f = mirvok_radar_core::model::Sweep::find(fields, *e.input);
  return field_name(p, f != nullptr ? &f->name : nullptr);
}

DerivationConfig DerivationConfig::with_products(std::span<const DerivedSweepProduct> products, RadarBand band) {
  DerivationConfig c;
  // A band value beyond the four columns reads the Unknown column, while c.band still keeps the
  // value passed in.
  const auto b = static_cast<size_t>(band) < 4 ? static_cast<size_t>(band) : 0;
  c.attenuation_alpha = ALPHA[b];
  c.attenuation_beta = BETA[b];
  c.max_pia_db = 20.0f;
  c.max_pida_db = 10.0f;
  c.kdp_min_window_gates = 7;
  c.kdp_max_window_gates = 41;
  c.kdp_min_fit_gates = 5;
  c.phase_max_gap_gates = 2;
  c.phase_despike_half_window = 3;
  c.system_phase_gates = 20;
  c.kdp_window_km = 3.0f;
  c.phase_unfold_period_deg = 360.0f;
  c.phase_min_rhohv = 0.8f;
  c.phase_min_reflectivity_dbz = -10.0f;
  c.phase_despike_mad_factor = 3.0f;
  c.kdp_huber_c = 1.5f;
  c.kdp_min = KDP_MIN[b];
  c.kdp_max = KDP_MAX[b];
  c.kdp_all_gates = false;
  c.phase_texture_half_gates = 3;
  c.phase_max_texture_deg = 20.0f;
  c.phase_unfold_reference_gates = 7;
  c.kdp_max_scatter_deg = 12.5f;
  c.kdp_max_per_z = KDP_MAX_PER_Z[b];
  c.kdp_excess_scatter_factor = 3.0f * std::sqrt(2.0f);  // 3 sigma of a difference of two phases
  c.kdp_light_window_km = 8.0f;
  c.kdp_short_window_min_dbz = 40.0f;
  c.kdp_min_fit_share = 0.5f;
  // Sorted by enum value and without duplicates, as has() needs: Rate, Kdp, Rate becomes Kdp,
  // Rate.
  c.products.assign(products.begin(), products.end());
  std::sort(c.products.begin(), c.products.end());
  c.products.erase(std::unique(c.products.begin(), c.products.end()), c.products.end());
  c.zr_a = 300.0f;
  c.zr_b = 1.4f;
  c.rkdp_a = RKDP_A[b];
  c.rkdp_b = RKDP_B[b];
  c.hybrid_min_kdp = 0.3f;
  c.hybrid_min_dbz = 35.0f;
  c.hybrid_min_rhohv = 0.9f;
  c.max_rain_rate = 300.0f;
  c.texture_half_rays = 1;
  c.texture_half_gates = 2;
  c.texture_min_count = 5;
  c.mask_min_quality = 0.5f;
  c.mask_min_dbz = -10.0f;
  c.tds_min_dbz = 20.0f;
  c.tds_max_rhohv = 0.95f;
  c.hail_min_dbz = 45.0f;
  c.overwrite = false;
  c.band = band;
  return c;
}

// Relies on the order set up in with_products; products added later must keep the list sorted or
// the search can miss them.
bool DerivationConfig::has(DerivedSweepProduct p) const {
  return std::binary_search(products.begin(), products.end(), p);
}

// Fills the struct by position, so this list has to follow the member order of RainSettings; a
// swap of two floats would still compile.
RainSettings DerivationConfig::rain() const {
  return {zr_a, zr_b, rkdp_a, rkdp_b, hybrid_min_kdp, hybrid_min_dbz, hybrid_min_rhohv, max_rain_rate};
}

TextureWindow DerivationConfig::texture() const { return {texture_half_rays, texture_half_gates, texture_min_count}; }

// Makes an f32 field with the layout of tmpl but its own name, quantity and values. The values are
// expected ray by ray, one for each gate of each row, and their number is not checked here. A
// missing unit or long name leaves what Field::make set.
Field physical_field(const Field& tmpl, FieldName name, Quantity q, std::optional<std::string_view> unit_text,
                     std::optional<std::string_view> long_text, std::vector<float> values) {
  mirvok_radar_core::model::FloatData<float> data;
  data.values = std::move(values);
  Field f = Field::make(std::move(name), tmpl.first_gate, tmpl.gate_stride, tmpl.gates,
                        mirvok_radar_core::model::FieldData(std::move(data)));
  f.rows = tmpl.rows;
  f.gates = tmpl.gates;
  f.absent_rows = tmpl.absent_rows;
  f.quantity = q;
  f.polarization = mirvok_radar_core::model::Polarization::Unspecified;
  if (unit_text) f.attrs.units = std::string(*unit_text);
  if (long_text) f.attrs.long_name = std::string(*long_text);
  return f;
}

// The template supplies the layout only. The name is built from a null input, so a Refc field gets
// DBZH_CORR whatever tmpl is called; to keep the input's name, call field_name with that input and
// pass the result to physical_field.
Field f32_field_like(const Field& tmpl, DerivedSweepProduct product, std::vector<float> values) {
  return physical_field(tmpl, field_name(product, nullptr), quantity(product), units(product), long_name(product),
                        std::move(values));
}

}  // namespace mirvok_radar_retrieve::sweep
