/*
 * Holds the fixed catalogue of product codes, with a mnemonic, a descriptive name and a kind for
 * each, and answers lookups by code. The rows live in one compile-time table, and a group of
 * constexpr helpers lets the compiler check its order, its end points and its totals before
 * anything runs. The lookup depends on that order, because it searches by halving. Callers either
 * walk the exported copy of the table or ask for a single code, and can turn a row's kind into a
 * capitalised or lower-case word.
 */
#include "mirvok_radar_io_level3/products.h"

#include <algorithm>

namespace mirvok_radar_io_level3::products {

namespace {

// Rows must stay sorted by code, since product_info searches them by halving. The codes have gaps,
// for example 54, 76, 114 to 131 and 198 to 201, so a code is not a row index: code 55 sits at
// index 38, not 39. Neither text identifies a product by itself. The mnemonic "DR" belongs to 94,
// 180 and 186, codes 39 and 40 share one name, and an empty mnemonic marks a product that has none
// here. A new row also changes PRODUCT_COUNT and the totals asserted below.
constexpr std::array<ProductInfo, PRODUCT_COUNT> TABLE{{
    {"R", "Base Reflectivity 0.54 nm x 1 deg, 124 nm, 8 levels", 16, ProductKind::Radial},
    {"R", "Base Reflectivity 1.1 nm x 1 deg, 248 nm, 8 levels", 17, ProductKind::Radial},
    {"R", "Base Reflectivity 2.2 nm x 1 deg, 248 nm, 8 levels", 18, ProductKind::Radial},
    {"R", "Base Reflectivity 0.54 nm x 1 deg, 124 nm, 16 levels", 19, ProductKind::Radial},
    {"R", "Base Reflectivity 1.1 nm x 1 deg, 248 nm, 16 levels", 20, ProductKind::Radial},
    {"R", "Base Reflectivity 2.2 nm x 2 deg, 248 nm, 16 levels", 21, ProductKind::Radial},
    {"V", "Base Velocity 0.13 nm x 1 deg, 32 nm, 8 levels", 22, ProductKind::Radial},
    {"V", "Base Velocity 0.27 nm x 1 deg, 62 nm, 8 levels", 23, ProductKind::Radial},
    {"V", "Base Velocity 0.54 nm x 1 deg, 124 nm, 8 levels", 24, ProductKind::Radial},
    {"V", "Base Velocity 0.13 nm x 1 deg, 32 nm, 16 levels", 25, ProductKind::Radial},
    {"V", "Base Velocity 0.27 nm x 1 deg, 62 nm, 16 levels", 26, ProductKind::Radial},
    {"V", "Base Velocity 0.54 nm x 1 deg, 124 nm, 16 levels", 27, ProductKind::Radial},
    {"SW", "Base Spectrum Width 0.13 nm x 1 deg, 32 nm, 8 levels", 28, ProductKind::Radial},
    {"SW", "Base Spectrum Width 0.27 nm x 1 deg, 62 nm, 8 levels", 29, ProductKind::Radial},
    {"SW", "Base Spectrum Width 0.54 nm x 1 deg, 124 nm, 8 levels", 30, ProductKind::Radial},
    {"USP", "User Selectable Storm Total Precipitation 1.1 nm x 1 deg, 124 nm, 16 levels", 31, ProductKind::Radial},
    {"DHR", "Digital Hybrid Scan Reflectivity 0.54 nm x 1 deg, 124 nm, 256 levels", 32, ProductKind::Radial},
    {"HSR", "Hybrid Scan Reflectivity 0.54 nm x 1 deg, 124 nm, 16 levels", 33, ProductKind::Radial},
    {"", "Clutter Filter Control", 34, ProductKind::Radial},
    {"CR", "Composite Reflectivity 0.54 nm, 124 nm, 8 levels", 35, ProductKind::Raster},
    {"CR", "Composite Reflectivity 2.2 nm, 248 nm, 8 levels", 36, ProductKind::Raster},
    {"CR", "Composite Reflectivity 0.54 nm, 124 nm, 16 levels", 37, ProductKind::Raster},
    {"CR", "Composite Reflectivity 2.2 nm, 248 nm, 16 levels", 38, ProductKind::Raster},
    {"", "Composite Reflectivity Contour", 39, ProductKind::Graphic},
    {"", "Composite Reflectivity Contour", 40, ProductKind::Graphic},
    {"ET", "Echo Tops 2.2 nm, 124 nm, 16 levels", 41, ProductKind::Raster},
    {"", "Echo Tops Contour", 42, ProductKind::Graphic},
    {"", "Severe Weather Analysis Reflectivity 0.54 nm x 1 deg, 27 nm, 16 levels", 43, ProductKind::Radial},
    {"", "Severe Weather Analysis Velocity 0.13 nm x 1 deg, 27 nm, 16 levels", 44, ProductKind::Radial},
    {"", "Severe Weather Analysis Spectrum Width 0.13 nm x 1 deg, 27 nm, 8 levels", 45, ProductKind::Radial},
    {"", "Severe Weather Analysis Radial Shear 0.54 nm x 1 deg, 27 nm, 16 levels", 46, ProductKind::Radial},
    {"", "Severe Weather Probability", 47, ProductKind::Graphic},
    {"VWP", "VAD Wind Profile", 48, ProductKind::Graphic},
    {"", "Combined Moment 0.54 nm, 124 nm, 16 levels", 49, ProductKind::Raster},
    {"RCS", "Cross Section Reflectivity 0.54 nm x 0.27 nm, 124 nm, 16 levels", 50, ProductKind::Raster},
    {"VCS", "Cross Section Velocity 0.54 nm x 0.27 nm, 124 nm, 16 levels", 51, ProductKind::Raster},
    {"", "Cross Section Spectrum Width 0.54 nm x 0.27 nm, 124 nm, 8 levels", 52, ProductKind::Raster},
    {"", "Weak Echo Region", 53, ProductKind::Raster},
    {"SRR", "Storm Relative Mean Radial Velocity Region 0.54 nm x 1 deg, 27 nm, 16 levels", 55, ProductKind::Radial},
    {"SRM", "Storm Relative Mean Radial Velocity Map 0.54 nm x 1 deg, 124 nm, 16 levels", 56, ProductKind::Radial},
    {"VIL", "Vertically Integrated Liquid 2.2 nm, 124 nm, 16 levels", 57, ProductKind::Raster},
    {"STI", "Storm Tracking Information", 58, ProductKind::Graphic},
    {"HI", "Hail Index", 59, ProductKind::Graphic},
    {"M", "Mesocyclone", 60, ProductKind::Graphic},
    {"TVS", "Tornado Vortex Signature", 61, ProductKind::Graphic},
    {"SS", "Storm Structure", 62, ProductKind::Tabular},
    {"LRA", "Layer Composite Reflectivity Average 2.2 nm, 124 nm, 8 levels, low layer", 63, ProductKind::Raster},
    {"LRA", "Layer Composite Reflectivity Average 2.2 nm, 124 nm, 8 levels, middle layer", 64, ProductKind::Raster},
    {"LRM", "Layer Composite Reflectivity Maximum 2.2 nm, 124 nm, 8 levels, low layer", 65, ProductKind::Raster},
    {"LRM", "Layer Composite Reflectivity Maximum 2.2 nm, 124 nm, 8 levels, middle layer", 66, ProductKind::Raster},
    {"APR", "Layer Composite Reflectivity AP Removed 2.2 nm, 124 nm, 8 levels", 67, ProductKind::Raster},
    {"LTA", "Layer Composite Turbulence Average 2.2 nm, 124 nm, 8 levels, low layer", 68, ProductKind::Raster},
    {"LTA", "Layer Composite Turbulence Average 2.2 nm, 124 nm, 8 levels, middle layer", 69, ProductKind::Raster},
    {"LTM", "Layer Composite Turbulence Maximum 2.2 nm, 124 nm, 8 levels, low layer", 70, ProductKind::Raster},
    {"LTM", "Layer Composite Turbulence Maximum 2.2 nm, 124 nm, 8 levels, middle layer", 71, ProductKind::Raster},
    {"LTM", "Layer Composite Turbulence Maximum 2.2 nm, 124 nm, 8 levels, high layer", 72, ProductKind::Raster},
    {"UAM", "User Alert Message", 73, ProductKind::Text},
    {"RCM", "Radar Coded Message", 74, ProductKind::Text},
    {"FTM", "Free Text Message", 75, ProductKind::Text},
    {"PTM", "PUP Text Message", 77, ProductKind::Text},
    {"OHP", "One-Hour Precipitation 1.1 nm x 1 deg, 124 nm, 16 levels", 78, ProductKind::Radial},
    {"THP", "Three-Hour Precipitation 1.1 nm x 1 deg, 124 nm, 16 levels", 79, ProductKind::Radial},
    {"STP", "Storm Total Precipitation 1.1 nm x 1 deg, 124 nm, 16 levels", 80, ProductKind::Radial},
    {"DPA", "Hourly Digital Precipitation Array 1/4 LFM, 124 nm, 256 levels", 81, ProductKind::Raster},
    {"SPD", "Supplemental Precipitation Data", 82, ProductKind::Tabular},
    {"IRM", "Intermediate Resolution Precipitation Mosaic", 83, ProductKind::Raster},
    {"VAD", "Velocity Azimuth Display", 84, ProductKind::Graphic},
    {"RCS", "Cross Section Reflectivity 0.54 nm x 0.27 nm, 124 nm, 8 levels", 85, ProductKind::Raster},
    {"VCS", "Cross Section Velocity 0.54 nm x 0.27 nm, 124 nm, 8 levels", 86, ProductKind::Raster},
    {"CS", "Combined Shear 1.1 nm, 124 nm, 16 levels", 87, ProductKind::Raster},
    {"", "Combined Shear Contour", 88, ProductKind::Graphic},
    {"LRA", "Layer Composite Reflectivity Average 2.2 nm, 124 nm, 8 levels, high layer", 89, ProductKind::Raster},
    {"LRM", "Layer Composite Reflectivity Maximum 2.2 nm, 124 nm, 8 levels, high layer", 90, ProductKind::Raster},
    {"DBV", "ITWS Digital Base Velocity 0.54 nm x 1 deg, 62 nm, 256 levels", 93, ProductKind::Radial},
    {"DR", "Base Reflectivity Data Array", 94, ProductKind::Radial},
    {"CRE", "Composite Reflectivity Edited for AP 0.54 nm, 124 nm, 8 levels", 95, ProductKind::Raster},
    {"CRE", "Composite Reflectivity Edited for AP 2.2 nm, 248 nm, 8 levels", 96, ProductKind::Raster},
    {"CRE", "Composite Reflectivity Edited for AP 0.54 nm, 124 nm, 16 levels", 97, ProductKind::Raster},
    {"CRE", "Composite Reflectivity Edited for AP 2.2 nm, 248 nm, 16 levels", 98, ProductKind::Raster},
    {"DV", "Base Velocity Data Array", 99, ProductKind::Radial},
    {"", "Site Adaptable Parameters for VAD Wind Profile (product 48)", 100, ProductKind::Tabular},
    {"", "Site Adaptable Parameters for Precipitation (products 78 to 82)", 101, ProductKind::Tabular},
    {"", "Site Adaptable Parameters for Hail (product 59)", 102, ProductKind::Tabular},
    {"", "Site Adaptable Parameters for Storm Tracking (product 58)", 103, ProductKind::Tabular},
    {"", "Site Adaptable Parameters for Mesocyclone (product 60)", 104, ProductKind::Tabular},
    {"", "Site Adaptable Parameters for Tornado Vortex Signature (product 61)", 105, ProductKind::Tabular},
    {"", "Site Adaptable Parameters for Combined Shear (product 87)", 106, ProductKind::Tabular},
    {"", "Site Adaptable Parameters for Layer Composite Reflectivity (products 63 to 67)", 107, ProductKind::Tabular},
    {"", "Site Adaptable Parameters for Layer Composite Turbulence (products 68 to 72)", 108, ProductKind::Tabular},
    {"", "Site Adaptable Parameters for Storm Structure (product 62)", 109, ProductKind::Tabular},
    {"", "Site Adaptable Parameters for Echo Tops (product 41)", 110, ProductKind::Tabular},
    {"", "Site Adaptable Parameters for Vertically Integrated Liquid (product 57)", 111, ProductKind::Tabular},
    {"PRC", "Power Removed Control", 113, ProductKind::Radial},
    {"CLR", "Clutter Likelihood Reflectivity", 132, ProductKind::Radial},
    {"CLD", "Clutter Likelihood Doppler", 133, ProductKind::Radial},
    {"DVL", "High Resolution VIL 0.54 nm x 1 deg, 248 nm, 256 levels", 134, ProductKind::Radial},
    {"EET", "Enhanced Echo Tops 0.54 nm x 1 deg, 186 nm, 256 levels", 135, ProductKind::Radial},
    {"SO", "SuperOb", 136, ProductKind::Graphic},
    {"ULR", "User Selectable Layer Composite Reflectivity", 137, ProductKind::Radial},
    {"DSP", "Digital Storm Total Precipitation 1.1 nm x 1 deg, 124 nm, 256 levels", 138, ProductKind::Radial},
    {"MRU", "Mesocyclone Rapid Update", 139, ProductKind::Graphic},
    {"GFM", "Gust Front MIGFA", 140, ProductKind::Generic},
    {"MD", "Mesocyclone Detection", 141, ProductKind::Graphic},
    {"TRU", "TVS Rapid Update", 143, ProductKind::Graphic},
    {"OSW", "One-Hour Snow Water Equivalent", 144, ProductKind::Radial},
    {"OSD", "One-Hour Snow Depth", 145, ProductKind::Radial},
    {"SSW", "Storm Total Snow Water Equivalent", 146, ProductKind::Radial},
    {"SSD", "Storm Total Snow Depth", 147, ProductKind::Radial},
    {"DMD", "Digital Mesocyclone Detection", 149, ProductKind::Generic},
    {"USW", "User Selectable Snow Water Equivalent", 150, ProductKind::Radial},
    {"USD", "User Selectable Snow Depth", 151, ProductKind::Radial},
    {"ASP", "Archive III Status Product", 152, ProductKind::Generic},
    {"SDR", "Super Resolution Digital Reflectivity 0.13 nm x 0.5 deg, 248 nm, 256 levels", 153, ProductKind::Radial},
    {"SDV", "Super Resolution Digital Velocity 0.13 nm x 0.5 deg, 162 nm, 256 levels", 154, ProductKind::Radial},
    {"SDW", "Super Resolution Digital Spectrum Width 0.13 nm x 0.5 deg, 162 nm, 256 levels", 155, ProductKind::Radial},
    {"", "Digital Environmental Variable", 156, ProductKind::Radial},
    {"", "Environmental Variable", 157, ProductKind::Radial},
    {"", "Differential Reflectivity 0.54 nm x 1 deg, 124 nm, 16 levels", 158, ProductKind::Radial},
    {"DZD", "Digital Differential Reflectivity 0.13 nm x 1 deg, 162 nm, 256 levels", 159, ProductKind::Radial},
    {"", "Correlation Coefficient 0.54 nm x 1 deg, 124 nm, 16 levels", 160, ProductKind::Radial},
    {"DCC", "Digital Correlation Coefficient 0.13 nm x 1 deg, 162 nm, 256 levels", 161, ProductKind::Radial},
    {"", "Specific Differential Phase 0.54 nm x 1 deg, 124 nm, 16 levels", 162, ProductKind::Radial},
    {"DKD", "Digital Specific Differential Phase 0.13 nm x 1 deg, 162 nm, 256 levels", 163, ProductKind::Radial},
    {"", "Hydrometeor Classification 0.54 nm x 1 deg, 124 nm, 16 levels", 164, ProductKind::Radial},
    {"DHC", "Digital Hydrometeor Classification", 165, ProductKind::Radial},
    {"ML", "Melting Layer", 166, ProductKind::Graphic},
    {"SDC", "Super Resolution Digital Correlation Coefficient 0.13 nm x 0.5 deg, 162 nm, 256 levels", 167, ProductKind::Radial},
    {"SDP", "Super Resolution Digital Differential Phase 0.13 nm x 0.5 deg, 162 nm, 256 levels", 168, ProductKind::Radial},
    {"OHA", "One Hour Accumulation 1.1 nm x 1 deg, 124 nm, 16 levels", 169, ProductKind::Radial},
    {"DAA", "Digital Accumulation Array 0.13 nm x 1 deg, 124 nm, 256 levels", 170, ProductKind::Radial},
    {"STA", "Storm Total Accumulation 1.1 nm x 1 deg, 124 nm, 16 levels", 171, ProductKind::Radial},
    {"DSA", "Digital Storm Total Accumulation 0.13 nm x 1 deg, 124 nm, 256 levels", 172, ProductKind::Radial},
    {"DUA", "Digital User-Selectable Accumulation 0.13 nm x 1 deg, 124 nm, 256 levels", 173, ProductKind::Radial},
    {"DOD", "Digital One-Hour Difference Accumulation 0.13 nm x 1 deg, 124 nm, 256 levels", 174, ProductKind::Radial},
    {"DSD", "Digital Storm Total Difference Accumulation 0.13 nm x 1 deg, 124 nm, 256 levels", 175, ProductKind::Radial},
    {"DPR", "Digital Instantaneous Precipitation Rate", 176, ProductKind::Generic},
    {"HHC", "Hybrid Hydrometeor Classification 0.13 nm x 1 deg, 124 nm, 256 levels", 177, ProductKind::Radial},
    {"IHL", "Icing Hazard Levels", 178, ProductKind::Generic},
    {"HHL", "Hail Hazard Layers", 179, ProductKind::Generic},
    {"DR", "TDWR Base Reflectivity 0.08 nm x 1 deg, 48 nm", 180, ProductKind::Radial},
    {"", "TDWR Base Reflectivity (16 levels)", 181, ProductKind::Radial},
    {"DV", "TDWR Base Velocity 0.08 nm x 1 deg, 48 nm", 182, ProductKind::Radial},
    {"", "TDWR Base Velocity (16 levels)", 183, ProductKind::Radial},
    {"SW", "TDWR Base Spectrum Width 0.08 nm x 1 deg, 48 nm", 184, ProductKind::Radial},
    {"", "TDWR Base Spectrum Width (8 levels)", 185, ProductKind::Radial},
    {"DR", "TDWR Long Range Base Reflectivity 0.16 nm x 1 deg, 225 nm", 186, ProductKind::Radial},
    {"", "TDWR Long Range Base Reflectivity (16 levels)", 187, ProductKind::Radial},
    {"RQ", "Quasi-Vertical Profile Reflectivity", 189, ProductKind::Raster},
    {"CCQ", "Quasi-Vertical Profile Correlation Coefficient", 190, ProductKind::Raster},
    {"ZDQ", "Quasi-Vertical Profile Differential Reflectivity", 191, ProductKind::Raster},
    {"KDQ", "Quasi-Vertical Profile Specific Differential Phase", 192, ProductKind::Raster},
    {"SRQ", "Super Resolution Reflectivity Data Array, 0.13 nm x 0.5 deg", 193, ProductKind::Radial},
    {"DRQ", "Digital Reflectivity Data Array, quality controlled", 195, ProductKind::Radial},
    {"MBA", "Microburst AMDA", 196, ProductKind::Generic},
    {"RRC", "Rainfall Rate Classification", 197, ProductKind::Radial},
    {"SCL", "Shift Change Checklist", 202, ProductKind::Generic},
}};

// Compares each row with the one before it, which is why the loop starts at 1. Using >= rejects
// equal codes as well as falling ones, so a passing table is both sorted and free of duplicates.
// The neighbours 53 and 55 pass, since gaps are allowed; a second row with code 53, or 55 placed
// ahead of 53, would return false. Checking neighbours is enough because the ordering carries over
// from pair to pair.
constexpr bool strictly_ascending() {
  for (size_t k = 1; k < TABLE.size(); ++k)
    if (TABLE[k - 1].code >= TABLE[k].code) return false;
  return true;
}
// Walks the whole table and adds one for each row of the given kind. It is constexpr so that the
// assertions below can call it during compilation, and it has to come after TABLE because it reads
// the table directly instead of taking it as an argument.
constexpr size_t count_kind(ProductKind kind) {
  size_t n = 0;
  for (const auto& p : TABLE) n += p.kind == kind ? 1 : 0;
  return n;
}
// Counts the rows whose mnemonic is the empty string. Such rows are legitimate, so the total is
// pinned to a figure instead of being required to be zero; code that shows or matches mnemonics
// has to cope with them.
constexpr size_t count_without_mnemonic() {
  size_t n = 0;
  for (const auto& p : TABLE) n += p.mnemonic.empty() ? 1 : 0;
  return n;
}
// Stops at the first row with an empty name. Unlike the mnemonic, the name is mandatory, so a
// caller can fall back on it when a row has no mnemonic.
constexpr bool all_named() {
  for (const auto& p : TABLE)
    if (p.name.empty()) return false;
  return true;
}

// This is the precondition of the binary search in product_info. Without it a misplaced row would
// still compile, and lookups could miss codes that are present.
static_assert(strictly_ascending(), "product codes must be unique and in ascending order");
// Together with the ordering check this confines the codes to 16 through 202. It also catches a
// PRODUCT_COUNT larger than the number of rows: the array would then end in default-built entries
// after code 202, and no code in them could both exceed 202 and make the last row equal 202. Too
// small a count already fails, because the array would have too many initialisers.
static_assert(TABLE.front().code == 16 && TABLE.back().code == 202);
// The six totals add up to 156 rows. A row added, dropped or given another kind by mistake breaks
// at least one of them at compile time. An intended change must update the figure here: moving a
// product from Raster to Graphic, say, needs 35 and 17.
static_assert(count_kind(ProductKind::Radial) == 78 && count_kind(ProductKind::Raster) == 36 &&
              count_kind(ProductKind::Generic) == 8 && count_kind(ProductKind::Graphic) == 16 &&
              count_kind(ProductKind::Tabular) == 14 && count_kind(ProductKind::Text) == 4);
// Filling in a missing mnemonic lowers the 35 by one, and adding a row without one raises it, so
// either edit has to be confirmed here.
static_assert(count_without_mnemonic() == 35 && all_named());

}  // namespace

// A copy of the table with static storage, made from a constant, so it is filled in before any
// dynamic initialiser runs and can be used from one. It has the same rows in the same order as
// TABLE, but at different addresses.
const std::array<ProductInfo, PRODUCT_COUNT> PRODUCTS = TABLE;

// Uses the numeric value of the kind as an index, so NAMES must list the words in the order of the
// ProductKind enumerators; index 2, for example, gives "Generic", not "Graphic". Reordering or
// adding an enumerator means changing this list and the one in lower_name together. There is no
// range check, so the argument has to be a declared enumerator.
std::string_view display_name(ProductKind kind) {
  constexpr std::string_view NAMES[] = {"Radial", "Raster", "Generic", "Graphic", "Tabular", "Text"};
  // NAMES itself is local, but the returned view points at a string literal, which lives for the
  // whole program, so the caller may keep it.
  return NAMES[static_cast<size_t>(kind)];
}

// Same indexing and the same precondition as display_name, with the words spelled in lower case.
// Keeping a second list of literals means no string has to be built or converted at run time.
std::string_view lower_name(ProductKind kind) {
  constexpr std::string_view NAMES[] = {"radial", "raster", "generic", "graphic", "tabular", "text"};
  return NAMES[static_cast<size_t>(kind)];
}

// Finds the row for a code, or returns null when the table has none, so the result must be tested
// before use. Negative codes and zero are accepted and simply not found. The pointer refers to a
// constant row with static storage: it stays valid for the whole program and must not be freed. It
// points into TABLE, not PRODUCTS, so compare rows by code and do not subtract PRODUCTS.data() to
// get an index.
const ProductInfo* product_info(int16_t code) {
  // Gives the first row whose code is not less than the one asked for, in about eight comparisons.
  // The lambda takes the row first and the code second because that is the order in which
  // lower_bound passes them.
  const auto it = std::lower_bound(TABLE.begin(), TABLE.end(), code,
                                   [](const ProductInfo& p, int16_t c) { return p.code < c; });
  // The search returns a position even when the code is absent, so both tests are needed. Code 54
  // stops at the row for 55 and fails the equality test; code 203 reaches the end, which must be
  // ruled out before the iterator is dereferenced.
  return it != TABLE.end() && it->code == code ? &*it : nullptr;
}

}  // namespace mirvok_radar_io_level3::products
