// Data and quality planes on write: plane values in the field's element type with their
// nodata and undetect codes, plane classes and numbers, quantities, chunking and legends.
#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <limits>
#include <set>

#include "mirvok_radar_io_odim/h5.h"
#include "mirvok_radar_io_odim/write.h"
#include "mirvok_radar_io_odim/write_internal.h"

namespace mirvok_radar_io_odim::write {

namespace m = mirvok_radar_core::model;
using mirvok_radar_base::fail;

namespace {

// An output is set only for the two linear kinds; any other transform leaves gain and offset as
// the caller passed them, which in this file means the defaults of a fresh PlaneData.
void gain_offset(const m::LinearTransform& t, double& gain, double& offset) {
  if (const auto* cf = std::get_if<m::CfScaleOffset>(&t.base())) {
    gain = cf->scale_factor;
    offset = cf->add_offset;
  } else if (const auto* icd = std::get_if<m::IcdScaleOffset>(&t.base())) {
    // The stored form is value = (code - offset) / scale, rewritten as gain * code + offset: scale
    // 2 and offset 66 give gain 0.5 and offset -33, so code 200 stands for 67.
    gain = 1.0 / static_cast<double>(icd->scale);
    offset = -static_cast<double>(icd->offset) / static_cast<double>(icd->scale);
  }
}

// The set of codes a field's storage uses, for the free-code search.
template <class T>
class CodeSet {
 public:
  // Types of one or two bytes get one bit per possible code; wider types get a sorted list without
  // duplicates, because a bit per code would be far too large.
  explicit CodeSet(const std::vector<T>& values) {
    if constexpr (sizeof(T) <= 2) {
      // Subtracting the type's minimum keeps the index from going negative for signed codes: for
      // int8_t, -128 maps to bit 0 and 127 to bit 255.
      for (T v : values) small_.set(static_cast<size_t>(static_cast<int64_t>(v) - std::numeric_limits<T>::min()));
    } else {
      large_.assign(values.begin(), values.end());
      std::sort(large_.begin(), large_.end());
      large_.erase(std::unique(large_.begin(), large_.end()), large_.end());
    }
  }
  [[nodiscard]] bool contains(T v) const {
    if constexpr (sizeof(T) <= 2) {
      return small_.test(static_cast<size_t>(static_cast<int64_t>(v) - std::numeric_limits<T>::min()));
    } else {
      // The binary search relies on the constructor having sorted large_.
      return std::binary_search(large_.begin(), large_.end(), v);
    }
  }

 private:
  std::bitset<65536> small_;
  std::vector<T> large_;
};

// Candidates: the maximum, the minimum, then downward from maximum − 1; at most 65,536 tried.
template <class T>
std::optional<T> free_code(const CodeSet<T>& used, std::optional<T> avoid) {
  const int64_t hi = std::numeric_limits<T>::max();
  const int64_t lo = std::numeric_limits<T>::min();
  // A code is acceptable when no stored value uses it and it differs from `avoid`, the code
  // already taken by the other marker (nodata or undetect).
  auto ok = [&](int64_t c) { return !used.contains(static_cast<T>(c)) && (!avoid || static_cast<T>(c) != *avoid); };
  int tried = 0;
  if (ok(hi)) return static_cast<T>(hi);
  ++tried;
  if (ok(lo)) return static_cast<T>(lo);
  ++tried;
  // With the two candidates above, the limit is just enough to try all 65,536 codes of a 16-bit
  // type, so failure there means none is free. For wider types the search may give up while free
  // codes remain.
  for (int64_t c = hi - 1; c > lo && tried < 65536; --c, ++tried)
    if (ok(c)) return static_cast<T>(c);
  return std::nullopt;
}

// Copies the field's rows in ray order onto rows × gates cells filled with `fill`, mapping
// every stored element through `map`.
template <class T, class Map>
std::vector<T> lay_out(const m::Field& field, const std::vector<T>& values, std::span<const uint64_t> order,
                       uint64_t rows, uint64_t gates, T fill, Map map) {
  // Cells that no stored row and gate reaches keep `fill`, so the skips and breaks below need no
  // handling of their own.
  std::vector<T> out(rows * gates, fill);
  const uint64_t stride = field.gate_stride == 0 ? 1 : field.gate_stride;
  for (uint64_t k = 0; k < rows && k < order.size(); ++k) {
    // k is the row written and r the stored row it comes from; an order of {1, 0} swaps the first
    // two rows.
    const uint64_t r = order[k];
    if (r >= field.rows || field.is_absent_row(static_cast<uint32_t>(r))) continue;
    T* row = out.data() + k * gates;
    for (uint64_t j = 0; j < field.gates; ++j) {
      const uint64_t start = field.first_gate + j * stride;
      // Later gates start even further out, so the first one past the plane's width ends the row.
      if (start >= gates) break;
      const uint64_t at = r * field.gates + j;
      // A field can count more rows than it has values for, when absent rows were appended; such a
      // row ends here and stays filled.
      if (at >= values.size()) break;
      const T v = map(values[at]);
      // A stored gate wider than the plane's gates is repeated over `stride` cells and cut at the
      // edge: with first gate 2, stride 2 and 10 gates, the fourth value fills cells 8 and 9 and a
      // fifth would start at 10 and be dropped.
      for (uint64_t g = start; g < std::min(start + stride, gates); ++g) row[g] = v;
    }
  }
  return out;
}

// Whether some cell of the plane is not covered by a stored row and gate.
bool has_uncovered_cells(const m::Field& field, std::span<const uint64_t> order, uint64_t gates) {
  // The stride and row rules must stay in step with lay_out, or a cell that it fills would go
  // unnoticed here and no nodata code would be chosen for it.
  const uint64_t stride = field.gate_stride == 0 ? 1 : field.gate_stride;
  if (field.first_gate > 0 || static_cast<uint64_t>(field.first_gate) + static_cast<uint64_t>(field.gates) * stride < gates)
    return true;
  // Rows are counted from the stored values, not just from field.rows, which may include absent
  // rows at the end. A field without gates counts as zero rows, which also avoids dividing by
  // zero.
  const uint64_t stored_rows = std::min<uint64_t>(field.rows, field.gates == 0 ? 0 : field.data.len() / field.gates);
  for (uint64_t r : order)
    if (r >= stored_rows || field.is_absent_row(static_cast<uint32_t>(r))) return true;
  return false;
}

// An ODIM source keeps its stored codes unchanged and gains a nodata code only if some cells are
// uncovered. For other sources the different ways of saying "no value" are merged into one nodata
// code. An empty result means that no free code was found for nodata.
template <class T>
std::optional<PlaneData> int_plane(const m::Field& field, const m::IntData<T>& d, std::span<const uint64_t> order,
                                   uint64_t rows, uint64_t gates, bool odim_source) {
  PlaneData p;
  gain_offset(d.coding.transform, p.gain, p.offset);
  const auto& c = d.coding;
  if (odim_source) {
    std::optional<T> fill = c.fill;
    // Without a fill code the uncovered cells would read back as real values: give them a code
    // the plane does not use, and state it as nodata.
    if (!fill && has_uncovered_cells(field, order, gates)) {
      fill = free_code(CodeSet<T>(d.values), c.undetect);
      if (!fill) return std::nullopt;
      // write_plane reads this flag and then forces the chosen code over a nodata attribute kept
      // from the source.
      p.nodata_chosen = true;
    }
    // The zero is only a placeholder: without a fill code the check above has found the plane
    // fully covered, so stored codes overwrite it.
    p.values = lay_out(field, d.values, order, rows, gates, fill.value_or(T{0}), [](T v) { return v; });
    if (fill) p.nodata = static_cast<double>(*fill);
    if (c.undetect) p.undetect = static_cast<double>(*c.undetect);
    return p;
  }
  const CodeSet<T> used(d.values);
  std::optional<T> nodata;
  // The field's own fill code is preferred, then its range-folded code, then a free one. A code
  // that equals undetect is passed over, since one code cannot mean both; comparing with an empty
  // undetect counts as different.
  if (c.fill && c.fill != c.undetect) {
    nodata = c.fill;
  } else if (c.range_folded && c.range_folded != c.undetect) {
    nodata = c.range_folded;
  } else {
    nodata = free_code(used, c.undetect);
  }
  if (!nodata) return std::nullopt;
  // A source without an undetect code gets a free one that no cell holds, so that readers find the
  // attribute. If none is left, the attribute is omitted; unlike a missing nodata code, this does
  // not refuse the plane.
  std::optional<T> undetect = c.undetect ? c.undetect : free_code(used, nodata);
  const T nd = *nodata;
  p.values = lay_out(field, d.values, order, rows, gates, nd, [&](T v) {
    // Undetect is tested first, so it survives even when it equals the fill code or lies outside
    // the valid range; any of the later tests would turn it into nodata.
    if (c.undetect && v == *c.undetect) return *c.undetect;
    if (c.fill && v == *c.fill) return nd;
    if (c.range_folded && v == *c.range_folded) return nd;
    if (c.valid_range && (v < c.valid_range->first || v > c.valid_range->second)) return nd;
    return v;
  });
  p.nodata = static_cast<double>(nd);
  if (undetect) p.undetect = static_cast<double>(*undetect);
  return p;
}

// Float values are copied without remapping for every source. Uncovered cells take the field's
// fill, or NaN when it has none, and in that case no nodata is stated, because NaN already marks
// them.
template <class T>
PlaneData float_plane(const m::Field& field, const m::FloatData<T>& d, std::span<const uint64_t> order, uint64_t rows,
                      uint64_t gates) {
  PlaneData p;
  // A float field may come without a transform; gain and offset then stay at PlaneData's defaults.
  if (d.coding.transform) gain_offset(*d.coding.transform, p.gain, p.offset);
  const T fill = d.coding.fill.value_or(std::numeric_limits<T>::quiet_NaN());
  p.values = lay_out(field, d.values, order, rows, gates, fill, [](T v) { return v; });
  if (d.coding.fill) p.nodata = static_cast<double>(*d.coding.fill);
  if (d.coding.undetect) p.undetect = static_cast<double>(*d.coding.undetect);
  return p;
}

// Splits names such as "DBZH_quality2": with prefix "DBZH_" the result is 2, and with an empty
// prefix "quality1" gives 1. A name of another shape, such as "CLASS", gives nothing.
std::optional<uint32_t> quality_number(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  if (!name.starts_with("quality")) return std::nullopt;
  return h5::parse_u32(name.substr(7));
}

}  // namespace

// The stored element type picks the path. Only integer planes depend on odim_source, and only they
// can come back empty; a float plane always succeeds.
std::optional<PlaneData> plane_data(const m::Field& field, std::span<const uint64_t> order, uint64_t rows,
                                    uint64_t gates, bool odim_source) {
  return std::visit(
      [&](const auto& d) -> std::optional<PlaneData> {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_floating_point_v<typename D::Element>) {
          return float_plane(field, d, order, rows, gates);
        } else {
          return int_plane(field, d, order, rows, gates, odim_source);
        }
      },
      field.data.base());
}

// Vertical and cross-polar V fields take the V name where the table has a pair; any other
// polarization falls to the H name. The views point at string literals, so they outlive the field.
std::optional<std::string_view> standard_quantity(const m::Field& field) {
  const bool v = field.polarization == m::Polarization::V || field.polarization == m::Polarization::CopolarV ||
                 field.polarization == m::Polarization::CrosspolarV;
  using Q = m::Quantity;
  switch (field.quantity) {
    case Q::Reflectivity: return v ? "DBZV" : "DBZH";
    case Q::TotalPower: return v ? "TV" : "TH";
    case Q::RadialVelocity: return v ? "VRADV" : "VRADH";
    case Q::DealiasedRadialVelocity: return "VRADDH";
    case Q::SpectrumWidth: return v ? "WRADV" : "WRADH";
    case Q::DifferentialReflectivity: return "ZDR";
    case Q::LinearDepolarizationRatio: return "LDR";
    case Q::DifferentialPhase: return "PHIDP";
    case Q::SpecificDifferentialPhase: return "KDP";
    case Q::CorrelationCoefficient: return "RHOHV";
    case Q::SignalToNoiseRatio: return v ? "SNRV" : "SNRH";
    case Q::SignalQualityIndex: return v ? "SQIV" : "SQIH";
    case Q::ClutterCorrection: return v ? "CCORV" : "CCORH";
    case Q::PrecipitationRate: return "RATE";
    case Q::EchoClassification: return "CLASS";
    // Without a standard name the caller falls back on the field's own name.
    default: return std::nullopt;
  }
}

// Sorts quality fields by what they qualify: one data field, or all data fields of the sweep. A
// quality field that fits neither is not placed, and write_planes then writes it as a data plane.
// The result holds pointers into `fields`, which must stay alive and unmoved while it is used.
PlaneClasses PlaneClasses::of(std::span<const m::Field> fields) {
  PlaneClasses pc;
  std::vector<const m::Field*> unnumbered;
  // A separate first pass, because a quality field may stand before the data fields it refers to.
  for (const auto& f : fields)
    if (!f.attrs.is_quality_field.value_or(false)) pc.data_names.emplace_back(f.name.as_str());
  for (const auto& f : fields) {
    if (!f.attrs.is_quality_field.value_or(false)) continue;
    const auto& q = f.attrs.qualified_variables;
    const std::string_view name = f.name.as_str();
    if (q.size() == 1 && !pc.data_names.empty() &&
        std::find(pc.data_names.begin(), pc.data_names.end(), q[0].as_str()) != pc.data_names.end()) {
      const std::string d(q[0].as_str());
      if (auto k = quality_number(name, d + "_")) {
        pc.per_data.emplace_back(d, *k, &f);
        pc.placed.emplace_back(name);
        continue;
      }
      // Not named for one field: with a single data field it may still qualify the whole dataset.
    }
    // To belong to the dataset, a quality field must list exactly the sweep's data fields in the
    // same order; a subset or another order does not count.
    bool same = q.size() == pc.data_names.size();
    for (size_t i = 0; same && i < q.size(); ++i) same = q[i].as_str() == pc.data_names[i];
    if (same) {
      if (auto k = quality_number(name, "")) {
        pc.dataset.emplace_back(*k, &f);
        pc.placed.emplace_back(name);
      } else if (const m::AttrValue* quantity = m::find_attr(f.attrs.extra, "quantity");
                 quantity != nullptr && quantity->as_text() != nullptr && *quantity->as_text() == name) {
        // A dataset quality plane read under its quantity (CLASS): numbered below.
        unnumbered.push_back(&f);
        pc.placed.emplace_back(name);
      }
    }
  }
  // The planes named by their quantity take the free numbers, in field order.
  uint32_t next = 1;
  for (const m::Field* f : unnumbered) {
    const auto used = [&](uint32_t k) {
      return std::any_of(pc.dataset.begin(), pc.dataset.end(), [&](const auto& e) { return e.first == k; });
    };
    while (used(next)) ++next;
    pc.dataset.emplace_back(next, f);
  }
  return pc;
}

// The test is by name alone, so it is meaningful only for names of the sweep that this object was
// built from.
bool PlaneClasses::is_placed(std::string_view name) const {
  return std::find(placed.begin(), placed.end(), name) != placed.end();
}

namespace detail {

std::vector<std::string> data_field_list(const m::Volume& volume) {
  std::vector<std::string> list;
  for (const auto& s : volume.sweeps) {
    // Classes are worked out per sweep, since the same quality field can be placed in one sweep
    // and be a plain data field in another.
    const PlaneClasses pc = PlaneClasses::of(s.fields);
    for (const auto& f : s.fields) {
      const std::string_view n = f.name.as_str();
      // With sweeps {DBZH, VRADH} and {DBZH, ZDR} the list is DBZH, VRADH, ZDR, so the second
      // sweep has data1 and data3 but no data2.
      if (pc.is_placed(n) || std::find(list.begin(), list.end(), n) != list.end()) continue;
      list.emplace_back(n);
    }
  }
  return list;
}

namespace {

size_t data_element_size(const hw::Data& d) { return static_cast<size_t>(d.element_size()); }

// The link is checked before it is made, and either failure is converted to the writer's own error
// type.
Result<hw::ObjectId> new_group(hw::Writer& writer, hw::ObjectId parent, const std::string& name) {
  if (auto s = writer.check_link(parent, name); !s) return fail(OdimWriteError::from(s.error()));
  auto id = writer.link(parent, name, hw::Node::group());
  if (!id) return fail(OdimWriteError::from(id.error()));
  return *id;
}

std::vector<std::string> decimal_texts(const std::vector<int64_t>& codes) {
  std::vector<std::string> out;
  out.reserve(codes.size());
  for (int64_t c : codes) out.push_back(fmt::format("{}", c));
  return out;
}

// Writes one plane into its existing group: codes first, then attributes, the "data" dataset and,
// for class fields, a legend. Data and quality planes share it; quality planes pass no quantity.
mirvok_radar_base::Status<OdimWriteError> write_plane(hw::Writer& writer, const m::Field& field, hw::ObjectId plane,
                                                      std::span<const uint64_t> order, uint64_t rays, uint64_t gates,
                                                      bool from_odim, uint32_t deflate,
                                                      std::optional<std::string> quantity, const std::string& location,
                                                      std::vector<std::string>& left_out) {
  auto pd = plane_data(field, order, rays, gates, from_odim);
  if (!pd)
    return fail(OdimWriteError::unrepresentable(
        fmt::format("{}: field {} has no free nodata code", location, field.name.as_str())));
  // Taking at least one gate keeps row_bytes above zero for the division below.
  const uint64_t row_bytes = std::max<uint64_t>(gates, 1) * data_element_size(pd->values);
  uint64_t chunk_rows = rays;
  // A plane up to 4 MiB is one chunk. A larger one is cut into chunks of whole rows of at most 1
  // MiB, or single rows if a row is bigger: 720 rays of 8000 two-byte gates make 11,520,000 bytes,
  // and 1048576 / 16000 gives 65 rows per chunk.
  if (rays * row_bytes > 4194304) chunk_rows = row_bytes > 1048576 ? 1 : std::min<uint64_t>(rays, 1048576 / row_bytes);

  Attrs attrs;
  if (quantity) attrs.derived(Target::what(), "quantity", hw::Value::text_nul(*quantity));
  attrs.derived(Target::what(), "gain", f64_value(pd->gain));
  attrs.derived(Target::what(), "offset", f64_value(pd->offset));
  if (pd->nodata) attrs.derived(Target::what(), "nodata", f64_value(*pd->nodata));
  if (pd->undetect) attrs.derived(Target::what(), "undetect", f64_value(*pd->undetect));
  if (!from_odim) {
    attrs.derived(Target::plane_dataset(), "CLASS", hw::Value::text_nul("IMAGE"));
    attrs.derived(Target::plane_dataset(), "IMAGE_VERSION", hw::Value::text_nul("1.2"));
  }
  MIRVOK_TRY(attrs.kept(field.attrs.extra, 2));
  // This must follow the kept attributes: a kept nodata could otherwise replace the chosen code,
  // and the filled cells would read back as real values.
  if (pd->nodata_chosen) attrs.force(Target::what(), "nodata", f64_value(*pd->nodata));
  // Attributes meant for the dataset itself are returned rather than written, because the dataset
  // does not exist yet; they are attached after add_dataset.
  MIRVOK_TRY_ASSIGN(auto dataset_attrs, std::move(attrs).write(writer, plane, false, left_out,
                                                               fmt::format("{} field {}", location, field.name.as_str())));

  hw::NewDataset ds;
  ds.value = hw::Value{hw::Shape::simple({rays, gates}), std::move(pd->values)};
  ds.storage = hw::StorageRequest::chunked({chunk_rows, gates});
  // 9 is the highest deflate level, so larger requests are lowered to it.
  ds.deflate = std::min<uint32_t>(deflate, 9);
  auto id = writer.add_dataset(plane, "data", std::move(ds));
  if (!id) return fail(OdimWriteError::from(id.error()));
  for (auto& [n, v] : dataset_attrs)
    if (auto s = writer.add_attribute(*id, n, std::move(v)); !s) return fail(OdimWriteError::from(s.error()));

  const auto& flags = field.attrs.flag_values;
  // A legend needs one meaning per value; lists of different length produce no legend and no
  // error.
  if (!flags.empty() && flags.size() == field.attrs.flag_meanings.size()) {
    MIRVOK_TRY_ASSIGN(auto keys, text_array(field.attrs.flag_meanings));
    MIRVOK_TRY_ASSIGN(auto values, text_array(decimal_texts(flags)));
    hw::Compound c;
    c.members.push_back({"key", std::move(keys.data)});
    c.members.push_back({"value", std::move(values.data)});
    hw::NewDataset legend;
    legend.value = hw::Value{hw::Shape::simple({flags.size()}), hw::Data(std::move(c))};
    legend.storage = hw::StorageRequest::contiguous();
    if (auto l = writer.add_dataset(plane, "legend", std::move(legend)); !l) return fail(OdimWriteError::from(l.error()));
  }
  return {};
}

// The quantity a reader named "{quantity}_data{N}" for a repeated plane.
std::optional<std::string> repeated_quantity(std::string_view name, const std::set<std::string, std::less<>>& chosen) {
  // "DBZH_data2" becomes "DBZH", but only if this sweep has already written a plane as DBZH;
  // otherwise the full name is kept as the quantity.
  const size_t at = name.rfind("_data");
  if (at == std::string_view::npos) return std::nullopt;
  if (!h5::parse_u32(name.substr(at + 5))) return std::nullopt;
  const std::string_view before = name.substr(0, at);
  if (!chosen.contains(before)) return std::nullopt;
  return std::string(before);
}

}  // namespace

// Writes the sweep's data planes in number order, each followed by its own quality planes, and
// then the quality planes of the whole dataset. `data_fields` must be the list data_field_list
// made for the same volume, as a name missing from it would get a number past its end.
mirvok_radar_base::Status<OdimWriteError> write_planes(hw::Writer& writer, const m::Sweep& sweep, hw::ObjectId dataset,
                                                       std::span<const uint64_t> order, uint64_t rays, uint64_t gates,
                                                       bool from_odim, const OdimWriteOptions& options,
                                                       const std::string& location,
                                                       const std::vector<std::string>& data_fields,
                                                       std::vector<std::string>& left_out) {
  const PlaneClasses pc = PlaneClasses::of(sweep.fields);
  std::vector<std::pair<size_t, const m::Field*>> pairs;
  for (const auto& f : sweep.fields) {
    const std::string_view n = f.name.as_str();
    if (pc.is_placed(n)) continue;
    const auto it = std::find(data_fields.begin(), data_fields.end(), n);
    pairs.emplace_back(static_cast<size_t>(it - data_fields.begin()) + 1, &f);
  }
  // The order also decides who gets a quantity name first, because `chosen` fills up as the planes
  // are written.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::set<std::string, std::less<>> chosen;
  for (const auto& [number, field] : pairs) {
    std::string quantity;
    const std::string_view short_name = field->name.as_str();
    if (from_odim) {
      quantity = repeated_quantity(short_name, chosen).value_or(std::string(short_name));
    } else {
      const auto standard = standard_quantity(*field);
      // The first field of a kind takes the standard name and a later one keeps its own: two
      // horizontal reflectivities, DBZH and REF, are written as "DBZH" and "REF".
      quantity = standard && !chosen.contains(*standard) ? std::string(*standard) : std::string(short_name);
    }
    chosen.insert(quantity);
    MIRVOK_TRY_ASSIGN(auto group, new_group(writer, dataset, fmt::format("data{}", number)));
    MIRVOK_TRY(write_plane(writer, *field, group, order, rays, gates, from_odim, options.deflate, quantity, location, left_out));
    std::vector<std::pair<uint32_t, const m::Field*>> qs;
    for (const auto& [d, k, q] : pc.per_data)
      if (d == short_name) qs.emplace_back(k, q);
    std::stable_sort(qs.begin(), qs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, q] : qs) {
      MIRVOK_TRY_ASSIGN(auto qg, new_group(writer, group, fmt::format("quality{}", k)));
      // No quantity is derived for a quality plane; one that was read with the field comes back
      // through its kept attributes.
      MIRVOK_TRY(write_plane(writer, *q, qg, order, rays, gates, from_odim, options.deflate, std::nullopt, location, left_out));
    }
  }
  // Copied because `pc` is const and the planes numbered last, such as CLASS, stand at the end of
  // the list whatever their number.
  auto qs = pc.dataset;
  std::stable_sort(qs.begin(), qs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, q] : qs) {
    MIRVOK_TRY_ASSIGN(auto qg, new_group(writer, dataset, fmt::format("quality{}", k)));
    MIRVOK_TRY(write_plane(writer, *q, qg, order, rays, gates, from_odim, options.deflate, std::nullopt, location, left_out));
  }
  return {};
}

}  // namespace detail

}  // namespace mirvok_radar_io_odim::write
