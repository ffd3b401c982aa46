/*
 * Pins the product catalogue to literal expectations: identifiers, output names, quantities,
 * per-band coefficients and the layout of newly built fields. The tests share no state and build
 * their input from the small helpers of the test sweeps header. Names are checked along both
 * paths, from an optional input name and from a sweep's field list. A deliberate change of a name,
 * coefficient or default in the catalogue has to be repeated here.
 */
#include "mirvok_radar_retrieve/sweep/catalogue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mirvok_radar_retrieve/sweep/test_sweeps.h"

namespace mirvok_radar_retrieve::sweep {
namespace {

using namespace testing;
using P = DerivedSweepProduct;

TEST(Catalogue, OrderIdentifiersAndFixedNames) {
  ASSERT_EQ(all_products().size(), 30u);
  EXPECT_EQ(identifier(all_products().front()), "KDP");
  EXPECT_EQ(identifier(all_products().back()), "TURB");
  struct Case {
    P p;
    std::string_view id, name;
  };
  // The identifier and the output name are separate strings. With a null input the suffix goes on
  // the default name of the input quantity, so VEL_TEX writes VRADH_TEX, while RATE has the fixed
  // name RR.
  for (const Case& c : std::vector<Case>{{P::RateZ, "RATE_Z", "RR_Z"},
                                         {P::RateKdp, "RATE_KDP", "RR_KDP"},
                                         {P::Rate, "RATE", "RR"},
                                         {P::KdpSd, "KDP_SD", "KDP_SD"},
                                         {P::Turb, "TURB", "TURB"},
                                         {P::Phif, "PHIF", "PHIDP_CLEAN"},
                                         {P::Refc, "REFC", "DBZH_CORR"},
                                         {P::LRho, "L_RHO", "RHOHV_LOG"},
                                         {P::ZdrTex, "ZDR_TEX", "ZDR_TEX"},
                                         {P::KdpTex, "KDP_TEX", "KDP_TEX"},
                                         {P::VelTex, "VEL_TEX", "VRADH_TEX"},
                                         {P::SwTex, "SW_TEX", "WRADH_TEX"},
                                         {P::VelGradR, "VEL_GRAD_R", "VRADH_GRAD_R"}}) {
    EXPECT_EQ(identifier(c.p), c.id);
    EXPECT_EQ(field_name(c.p, nullptr).as_str(), c.name) << c.id;
    EXPECT_EQ(product_from_identifier(c.id), c.p);
  }
  EXPECT_EQ(product_from_identifier("rate_kdp"), P::RateKdp);
  // RR is the field that RATE writes, not an identifier, so the lookup must not find it.
  EXPECT_FALSE(product_from_identifier("RR").has_value());
  EXPECT_FALSE(field_name(P::Rate, nullptr).is_other());
  EXPECT_FALSE(field_name(P::Kdp, nullptr).is_other());
  EXPECT_TRUE(field_name(P::KdpSd, nullptr).is_other());
  EXPECT_EQ(quantity(P::Kdp), Quantity::SpecificDifferentialPhase);
  EXPECT_EQ(quantity(P::Rate), Quantity::PrecipitationRate);
  EXPECT_EQ(quantity(P::Lwc), Quantity::Other);
}

TEST(Catalogue, InputFieldByPolarizationRank) {
  const auto names = [](std::vector<std::pair<std::string_view, Polarization>> list) {
    std::vector<Field> fields;
    for (auto [n, p] : list) fields.push_back(with(f32_field(n, 1, {0}), Quantity::Reflectivity, p));
    return field_name_in(P::Refc, fields).as_str();
  };
  // H wins although V comes first in the list, so rank decides before position.
  EXPECT_EQ(names({{"DBZV", Polarization::V}, {"DBZH", Polarization::H}}), "DBZH_CORR");
  EXPECT_EQ(names({{"DBZV", Polarization::V}}), "DBZV_CORR");
  EXPECT_EQ(names({{"DBZ", Polarization::Unspecified}, {"DBZH", Polarization::H}}), "DBZH_CORR");
  // A is also first in the list and would win a tie, so this shows only that Unspecified does not
  // outrank Hv.
  EXPECT_EQ(names({{"A", Polarization::Hv}, {"B", Polarization::Unspecified}}), "A_CORR");
  std::vector<Field> phase;
  // With no candidate field the name falls back to the default of the input quantity, here PHIDP.
  EXPECT_EQ(field_name_in(P::Phif, phase).as_str(), "PHIDP_CLEAN");
  phase.push_back(with(f32_field("UPHIDP", 1, {0}), Quantity::DifferentialPhase, Polarization::Unspecified));
  EXPECT_EQ(field_name_in(P::Phif, phase).as_str(), "UPHIDP_CLEAN");
  // RATE has a fixed name, so the phase field in the list has no influence on it.
  EXPECT_EQ(field_name_in(P::Rate, phase).as_str(), "RR");
}

TEST(Catalogue, WithProductsSortsAndBandTables) {
  // The derivation looks products up by binary search, so the list must come out ascending and
  // without duplicates: AH, KDP, KDP becomes KDP, AH.
  const auto c = DerivationConfig::with_products({P::Ah, P::Kdp, P::Kdp}, RadarBand::X);
  EXPECT_EQ(c.products, (std::vector<P>{P::Kdp, P::Ah}));
  EXPECT_TRUE(DerivationConfig::with_products({}, RadarBand::S).products.empty());
  struct Band {
    RadarBand band;
    float alpha, beta, a, b, kmin, kmax;
  };
  // The comparisons below are exact, so the tables must hold the same float values as these
  // literals.
  for (const Band& b : std::vector<Band>{{RadarBand::S, 0.04f, 0.004f, 50.7f, 0.85f, -2, 14},
                                         {RadarBand::C, 0.08f, 0.03f, 29.7f, 0.85f, -2, 20},
                                         {RadarBand::X, 0.28f, 0.04f, 15.81f, 0.7992f, -2, 40}}) {
    const auto c2 = DerivationConfig::with_products({}, b.band);
    EXPECT_EQ(c2.attenuation_alpha, b.alpha);
    EXPECT_EQ(c2.attenuation_beta, b.beta);
    EXPECT_EQ(c2.rkdp_a, b.a);
    EXPECT_EQ(c2.rkdp_b, b.b);
    EXPECT_EQ(c2.kdp_min, b.kmin);
    EXPECT_EQ(c2.kdp_max, b.kmax);
  }
  // An unknown band is still accepted: its coefficients are NaN, so results scaled by them cannot
  // pass for real values, and its KDP limits are infinite.
  const auto u = DerivationConfig::with_products({}, RadarBand::Unknown);
  EXPECT_TRUE(std::isnan(u.attenuation_alpha) && std::isnan(u.attenuation_beta));
  EXPECT_TRUE(std::isnan(u.rkdp_a) && std::isnan(u.rkdp_b));
  EXPECT_TRUE(std::isinf(u.kdp_min) && u.kdp_min < 0 && std::isinf(u.kdp_max) && u.kdp_max > 0);
  EXPECT_FALSE(u.overwrite);
  EXPECT_EQ(u.max_rain_rate, 300.0f);
}

TEST(Catalogue, PhysicalFieldKeepsLayout) {
  // 40 values at 4 gates per row make 10 rows; the trailing 3 and 2 are the first gate and the
  // gate stride.
  Field t = f32_field("DBZH", 4, std::vector<float>(40, 1.0f), 3, 2);
  t.absent_rows = {3, 7};
  t.polarization = Polarization::H;
  const Field f = physical_field(t, FieldName::parse("X"), Quantity::Other, "dB", std::nullopt,
                                 std::vector<float>(40, NaN));
  EXPECT_EQ(f.absent_rows, (std::vector<uint32_t>{3, 7}));
  EXPECT_EQ(f.first_gate, 3u);
  EXPECT_EQ(f.gate_stride, 2u);
  EXPECT_EQ(f.rows, 10u);
  EXPECT_EQ(f.gates, 4u);
  // The template is H, but a derived field does not inherit its polarization.
  EXPECT_EQ(f.polarization, Polarization::Unspecified);
  EXPECT_EQ(f.attrs.units, "dB");
  EXPECT_FALSE(f.attrs.long_name.has_value());
  EXPECT_FALSE(f.attrs.standard_name.has_value());
  EXPECT_EQ(f.data.kind(), mirvok_radar_core::model::StorageKind::F32);
  // Here only the layout comes from the template; name, quantity and long name come from the
  // catalogue entry.
  const Field g = f32_field_like(t, P::RateZ, std::vector<float>(40, 0.0f));
  EXPECT_EQ(g.name.as_str(), "RR_Z");
  EXPECT_EQ(g.quantity, Quantity::PrecipitationRate);
  EXPECT_EQ(g.attrs.long_name, "Rain Rate from Reflectivity");
}

}  // namespace
}  // namespace mirvok_radar_retrieve::sweep
