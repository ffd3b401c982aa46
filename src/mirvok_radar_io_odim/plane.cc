// ODIM data and quality planes into fields: codes kept in their element type with gain and
// offset, nodata and undetect markers, legends, and the plane's kept attributes.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_io_odim/odim.h"

namespace mirvok_radar_io_odim::odim {

namespace m = mirvok_radar_core::model;
using mirvok_radar_base::fail;

namespace {

// The integer code of an attribute value clamped to T, or none when the value is not a code of T
// (a clamped marker would land on a real code and hide real values).
template <class T>
std::optional<T> exact_code(double v) {
  // The cast clamps, and the comparison back in double exposes every change. For uint8_t, 65535
  // becomes 255 and is refused, 254.5 cannot survive as an integer, and NaN is unequal to any
  // result.
  const T c = mirvok_radar_base::saturating_cast<T>(v);
  if (static_cast<double>(c) != v) return std::nullopt;
  return c;
}

// Tells whether a marker survives storage in the plane's type unchanged; `plane_field` uses this
// to decide if the source attribute may be dropped. NaN needs its own test for float because it is
// unequal to itself. A double 0.1 is not exact as float, so that attribute stays in the kept list.
template <class T>
bool representable(double v) {
  if constexpr (std::is_same_v<T, float>) {
    return std::isnan(v) || static_cast<double>(static_cast<float>(v)) == v;
  } else if constexpr (std::is_same_v<T, double>) {
    return true;
  } else {
    return exact_code<T>(v).has_value();
  }
}

// The defaults describe an identity transform without markers, which is what a plane lacking these
// attributes gets.
struct Coding {
  double gain = 1.0;
  double offset = 0.0;
  std::optional<double> nodata;
  std::optional<double> undetect;
};

// Takes over the values without scaling them; the markers are likewise stored as raw codes of type
// T.
template <class T>
m::FieldData make_data(std::vector<T> values, const Coding& c) {
  if constexpr (std::is_floating_point_v<T>) {
    m::FloatData<T> d;
    d.values = std::move(values);
    if (c.nodata) d.coding.fill = static_cast<T>(*c.nodata);
    if (c.undetect) d.coding.undetect = static_cast<T>(*c.undetect);
    // An identity transform is left off for floating-point planes, whose stored values are then
    // already the physical ones. Integer planes below get a transform even for gain 1 and offset
    // 0.
    if (c.gain != 1.0 || c.offset != 0.0)
      d.coding.transform = m::LinearTransform(m::CfScaleOffset{c.gain, c.offset, m::AttrWidth::F64});
    return d;
  } else {
    m::IntData<T> d;
    d.values = std::move(values);
    // A marker that is not an exact code of T leaves the slot empty, so no real code is hidden.
    if (c.nodata) d.coding.fill = exact_code<T>(*c.nodata);
    if (c.undetect) d.coding.undetect = exact_code<T>(*c.undetect);
    d.coding.transform = m::LinearTransform(m::CfScaleOffset{c.gain, c.offset, m::AttrWidth::F64});
    return d;
  }
}

// Turns a label into one blank-free word: "Light rain" becomes "Light_rain". A run of blanks gives
// one underscore, blanks at the ends give none, and a label of blanks only becomes the empty text.
std::string join_words(std::string_view label) {
  // Unicode white space in UTF-8: ASCII blanks plus the multi-byte separators.
  static constexpr std::string_view MULTI[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
                                               "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                               "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
                                               "\u3000"};
  std::vector<std::string> words;
  std::string cur;
  size_t i = 0;
  while (i < label.size()) {
    const char ch = label[i];
    size_t space = 0;
    if (ch == ' ' || (ch >= '\t' && ch <= '\r') || (ch >= '\x1c' && ch <= '\x1f')) {
      space = 1;
    } else {
      // Separators are compared as whole byte sequences, while other characters are copied byte by
      // byte. In valid UTF-8 a sequence cannot match in the middle of another character, so
      // letters such as "é" stay whole.
      for (auto s : MULTI)
        if (label.substr(i).starts_with(s)) {
          space = s.size();
          break;
        }
    }
    if (space > 0) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has an unspecified content, so it is cleared before the next word is
      // collected.
      cur.clear();
      i += space;
    } else {
      cur.push_back(ch);
      ++i;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  std::string out;
  for (size_t w = 0; w < words.size(); ++w) {
    if (w > 0) out.push_back('_');
    out += words[w];
  }
  return out;
}

// The pointer refers into `v` and is valid only as long as `v` lives. Null means either that the
// values are not records or that no member has the name.
const mirvok_radar_hdf5::values::Values* member(const mirvok_radar_hdf5::values::Values& v, std::string_view name) {
  const auto* rec = std::get_if<mirvok_radar_hdf5::values::Records>(&v.v);
  if (rec == nullptr) return nullptr;
  for (const auto& mbr : rec->members)
    if (mbr.name == name) return &mbr.values;
  return nullptr;
}

// Reads the "legend" table beside a plane in one of two column layouts: "key" (label) with "value"
// (code as text), or integer "code" with text "class". Any unusable row or column refuses the
// whole legend, so no partial one results. The table is read through `inner()` because `H5Dataset`
// holds numeric planes only.
std::optional<std::vector<std::pair<int64_t, std::string>>> legend_dataset(const H5File& file, const std::string& plane) {
  auto read = file.inner().dataset(plane + "/legend");
  if (!read || read->values.kind() != mirvok_radar_hdf5::values::Kind::Records) return std::nullopt;
  // A dataset without dimensions counts as one row. An overflowing product becomes the largest
  // value instead of a small wrong row count.
  uint64_t rows = 1;
  for (auto d : read->dims) rows = mirvok_radar_base::checked_mul<uint64_t>(rows, d).value_or(UINT64_MAX);
  std::vector<std::pair<int64_t, std::string>> out;
  const auto* key = member(read->values, "key");
  const auto* value = member(read->values, "value");
  // When both columns exist this layout is final: a failure here does not go on to try "code" and
  // "class".
  if (key != nullptr && value != nullptr) {
    auto keys = h5::column_texts(*key, rows);
    auto vals = h5::column_texts(*value, rows);
    if (!keys || !vals) return std::nullopt;
    for (size_t r = 0; r < rows; ++r) {
      // The code is trimmed before parsing, so " 2 " is 2, while "x" refuses the legend.
      auto code = h5::parse_code((*vals)[r]);
      if (!code) return std::nullopt;
      out.emplace_back(*code, std::move((*keys)[r]));
    }
    return out;
  }
  const auto* code = member(read->values, "code");
  const auto* cls = member(read->values, "class");
  if (code == nullptr || cls == nullptr) return std::nullopt;
  auto codes = h5::int_values(*code);
  auto labels = h5::column_texts(*cls, rows);
  // `int_values` knows nothing of the row count, so it is checked here before the loop indexes
  // both columns.
  if (!codes || codes->size() != rows || !labels) return std::nullopt;
  for (size_t r = 0; r < rows; ++r) out.emplace_back((*codes)[r], std::move((*labels)[r]));
  return out;
}

}  // namespace

// Builds one field from a plane that has already been read. A plane of another shape gives an
// empty optional and lets the decode go on; budget failures are errors. The number attributes are
// settled before the kept ones are collected, since only those that the coding fully represents
// may be dropped from the kept list.
Result<std::optional<m::Field>> plane_field(const H5File& file, const std::string& plane, h5::H5Dataset dataset,
                                            m::FieldName name, Layout layout, mirvok_radar_core::DecodeBudget& budget) {
  if (dataset.dims.size() != 2 || dataset.dims[0] != layout.rays || dataset.dims[1] != layout.gates)
    return std::optional<m::Field>();
  const size_t esize = dataset.element_size();
  // Both products are checked, so the budget is charged the true size: 4 rays by 5 gates of two
  // bytes are 40 bytes.
  const auto cells = mirvok_radar_base::checked_mul<uint64_t>(layout.rays, layout.gates);
  const auto bytes = cells ? mirvok_radar_base::checked_mul<uint64_t>(*cells, esize) : std::nullopt;
  if (!bytes) return fail(OdimError::limit("ODIM_H5 field: decoded size overflows the address space"));
  if (auto s = budget.charge(*bytes, 1, "ODIM_H5 field"); !s) return fail(OdimError::limit(s.error()));

  const std::string what = plane + "/what";
  auto number = [&](std::string_view n) -> std::optional<double> {
    auto a = file.attr(what, n);
    return a ? a->number() : std::nullopt;
  };
  Coding c;
  const auto gain_attr = number("gain");
  const auto offset_attr = number("offset");
  c.gain = gain_attr.value_or(1.0);
  // The negated comparison also catches NaN. A gain of 0, 1e-10 or NaN becomes 1, while a negative
  // gain such as -0.5 is kept.
  if (!(std::abs(c.gain) > 1e-9)) c.gain = 1.0;
  c.offset = offset_attr.value_or(0.0);
  c.nodata = number("nodata");
  c.undetect = number("undetect");

  // Names listed here are left out of the kept attributes. A replaced gain is not listed, so the
  // file's own value of 0 remains visible; a text offset gives no number and stays too.
  KeySet consumed{"quantity"};
  if (offset_attr) consumed.insert("offset");
  if (gain_attr && *gain_attr == c.gain) consumed.insert("gain");
  // The visit serves to find the plane's element type, against which the marker is tested. The
  // same 65535 is a code for uint16_t but not for uint8_t, where the attribute stays kept.
  const bool nodata_ok = c.nodata && std::visit([&](const auto& v) {
    return representable<typename std::decay_t<decltype(v)>::value_type>(*c.nodata);
  }, dataset.data);
  const bool undetect_ok = c.undetect && std::visit([&](const auto& v) {
    return representable<typename std::decay_t<decltype(v)>::value_type>(*c.undetect);
  }, dataset.data);
  if (nodata_ok) consumed.insert("nodata");
  if (undetect_ok) consumed.insert("undetect");

  Passthrough kept(2, budget);
  // The order gives the plane's own attributes the first claim on bare names, then "what", then
  // "how". A later entry with a name already taken gets its group in front.
  MIRVOK_TRY(kept.push_object(file, plane, "", {}));
  MIRVOK_TRY(kept.push_object(file, what, "what", [&](std::string_view n) { return consumed.contains(n); }));
  for (auto& [n, v] : How::read(file, plane + "/how").entries) MIRVOK_TRY(kept.push("how", n, std::move(v)));
  // "what" and "how" were pushed above, and numbered quality groups have fields of their own
  // through `quality_field`. Other children, such as the attributes of "data", are kept here.
  MIRVOK_TRY(kept.push_tree(file, plane, [](std::string_view n) {
    return n == "what" || n == "how" || numbered(n, "quality").has_value();
  }));

  auto legend = legend_dataset(file, plane);
  // The members of an enumerated element type serve as the legend only when no usable legend table
  // was read.
  if (!legend && !dataset.enum_members.empty()) legend = dataset.enum_members;

  m::FieldData data = std::visit([&](auto& v) { return make_data(std::move(v), c); }, dataset.data);
  m::Field field = m::Field::make(std::move(name), 0, 1, static_cast<uint32_t>(layout.gates), std::move(data));
  field.attrs.extra = std::move(kept).take();
  if (legend) {
    // Both lists grow together, so position i of one belongs to position i of the other, even when
    // the label is empty.
    for (auto& [code, label] : *legend) {
      field.attrs.flag_values.push_back(code);
      field.attrs.flag_meanings.push_back(join_words(label));
    }
  }
  return std::optional<m::Field>(std::move(field));
}

// Reads a quality plane and finishes it as a field through `plane_field`. A dataset that cannot be
// read only leaves the plane out, but a limit error ends the decode, as does any error from
// `plane_field`.
Result<std::optional<m::Field>> quality_field(const H5File& file, const std::string& plane, m::FieldName name,
                                              std::vector<m::FieldName> qualified, Layout layout,
                                              mirvok_radar_core::DecodeBudget& budget) {
  auto dataset = file.dataset(plane + "/data");
  if (!dataset) {
    if (dataset.error().kind == OdimError::Kind::Limit) return fail(std::move(dataset).error());
    return std::optional<m::Field>();
  }
  MIRVOK_TRY_ASSIGN(auto field, plane_field(file, plane, std::move(*dataset), std::move(name), layout, budget));
  if (!field) return field;
  // `plane_field` drops "quantity", and a quality field's name comes from the caller, so the text
  // is put back at the front of the kept list. A quantity that is not a text is not added.
  if (auto q = file.attr(plane + "/what", "quantity"); q && q->text())
    field->attrs.extra.insert(field->attrs.extra.begin(), {"quantity", m::AttrValue(*q->text())});
  field->quantity = m::Quantity::Other;
  field->attrs.is_quality_field = true;
  field->attrs.qualified_variables = std::move(qualified);
  return field;
}

// Sorting by number puts "quality2" before "quality10", which a sort by text would not. Names with
// the same number, such as "quality1" and "quality+1", keep the order in which the file lists
// them.
std::vector<std::string> quality_names(const H5File& file, const std::string& group) {
  std::vector<std::pair<uint32_t, std::string>> found;
  for (auto& c : file.child_names(group))
    if (auto n = numbered(c, "quality")) found.emplace_back(*n, std::move(c));
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [n, c] : found) out.push_back(std::move(c));
  return out;
}

}  // namespace mirvok_radar_io_odim::odim
