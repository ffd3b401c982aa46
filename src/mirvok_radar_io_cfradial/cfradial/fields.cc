/*
 * Turns one netCDF variable and a range of its decoded values into a Field. Both build_field
 * overloads call build, which gathers the packing, special-value and flag attributes into a
 * FieldCoding, converts the values to a storage type chosen from the array type and _Unsigned, and
 * then fills the descriptive attributes. Each attribute that gets a slot is noted as used, and the
 * rest go to the field's extra list so that nothing is stated twice. The coding must be complete
 * before storage is made, because the storage takes its own copy of it. default_fill works
 * separately, on storage that already exists.
 */
#include "mirvok_radar_core/model/cf_undetect.h"
#include "mirvok_radar_io_cfradial/cfradial/fields.h"

#include <cmath>
#include <limits>
#include <sstream>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_io_cfradial/cfradial/coords.h"
#include "mirvok_radar_io_cfradial/cfradial/describe.h"
#include "mirvok_radar_io_cfradial/cfradial/kept.h"

namespace mirvok_radar_io_cfradial::cfradial {

namespace model = mirvok_radar_core::model;
using mirvok_radar_base::fail;
using model::AttrWidth;
using model::CfScaleOffset;
using netcdf3::ArrayKind;
using netcdf3::NcValue;

namespace {

// The netCDF default fill, which is the same number for float and double variables.
constexpr double NC_FILL_DOUBLE = 9.969209968386869e36;

// What the attributes say about the codes, held as doubles because the storage type is settled
// only later. Each value is narrowed when the storage is built, and one that does not fit is
// dropped there.
struct FieldCoding {
  std::optional<double> fill;
  std::optional<double> undetect;
  std::optional<std::pair<double, double>> valid_range;
  std::optional<double> range_folded;
  // Leaves out the flags that went to range_folded or that repeat undetect.
  std::vector<std::pair<int64_t, std::string>> flags;
  std::vector<int64_t> masks;
  double scale = 1.0;
  double offset = 0.0;
  AttrWidth width = AttrWidth::F64;
  bool is_unsigned = false;
  // Tells that fill came from missing_value and not _FillValue, which later decides whether
  // missing_value may leave the extra list.
  bool fill_from_missing = false;
  // Names of attributes now held in a slot; the last loop of build skips them.
  std::vector<std::string> used;

  template <class T>
  [[nodiscard]] model::IntCoding<T> int_coding() const;
};

// Gives none for a fraction, NaN, infinity or a value outside T: 200 fits uint8_t but not int8_t.
// The saturating step turns something like 1e300 into the int64 limit, which the range check then
// rejects.
template <class T>
std::optional<T> to_code(std::optional<double> v) {
  if (!v || !std::isfinite(*v) || std::trunc(*v) != *v) return std::nullopt;
  const int64_t n = mirvok_radar_base::saturating_cast<int64_t>(*v);
  if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}

// A valid range is set only if both ends fit T, since half a range has no representation here.
template <class T>
model::IntCoding<T> FieldCoding::int_coding() const {
  model::IntCoding<T> c;
  c.transform = CfScaleOffset{scale, offset, width};
  c.fill = to_code<T>(fill);
  c.undetect = to_code<T>(undetect);
  c.range_folded = to_code<T>(range_folded);
  if (valid_range) {
    auto lo = to_code<T>(valid_range->first), hi = to_code<T>(valid_range->second);
    if (lo && hi) c.valid_range = std::make_pair(*lo, *hi);
  }
  return c;
}

// An empty list passes, so a caller that needs at least one value has to check that itself.
bool whole(const std::vector<double>& v) {
  for (double x : v)
    if (!std::isfinite(x) || std::trunc(x) != x) return false;
  return true;
}

// Runs of blanks count as one separator, so joining the words again need not give the original
// text.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Bytes per cell charged to the decode budget. The default also covers unsigned 32-bit arrays,
// which are widened to double.
size_t charged_size(ArrayKind k) {
  switch (k) {
    case ArrayKind::I8: case ArrayKind::Char: case ArrayKind::U8: return 1;
    case ArrayKind::I16: case ArrayKind::U16: return 2;
    case ArrayKind::I32: case ArrayKind::F32: return 4;
    default: return 8;
  }
}

// The elements [start, end) as Out; the vector itself when the caller gave it up and it holds
// exactly those elements of that type.
template <class Out, class In>
std::vector<Out> copy_as(const std::vector<In>& in, size_t start, size_t end, bool movable = false) {
  if constexpr (std::is_same_v<Out, In>) {
    // The const_cast is valid because movable is set only by the overload that takes an rvalue
    // array. The source vector is left moved-from, so nothing may read it afterwards.
    if (movable && start == 0 && end == in.size()) return std::move(const_cast<std::vector<In>&>(in));
  }
  std::vector<Out> out;
  out.reserve(end - start);
  // Integers of equal size keep their bits and change only in sign: an int8_t of -1 becomes a
  // uint8_t of 255, which matches how attr_codes shifts the attribute values.
  if constexpr (sizeof(Out) == sizeof(In) && std::is_integral_v<Out> && std::is_integral_v<In>) {
    out.resize(end - start);
    // Skipped for an empty range, where the vectors may hand out null pointers.
    if (end > start) std::memcpy(out.data(), in.data() + start, (end - start) * sizeof(In));
  } else {
    for (size_t i = start; i < end; ++i) out.push_back(static_cast<Out>(in[i]));
  }
  return out;
}

// Floats carry no valid range or range-folded code, so only fill, undetect and packing are passed
// on.
template <class T>
FieldData float_storage(std::vector<T> values, const FieldCoding& c) {
  model::FloatData<T> d;
  d.values = std::move(values);
  if (c.fill) d.coding.fill = static_cast<T>(*c.fill);
  if (c.undetect) d.coding.undetect = static_cast<T>(*c.undetect);
  // Set only for real packing, so plain floats carry no transform; integer storage always gets
  // one, even when it is 1 and 0.
  if (!(c.scale == 1.0) || !(c.offset == 0.0)) d.coding.transform = CfScaleOffset{c.scale, c.offset, c.width};
  return FieldData(std::move(d));
}

template <class T>
FieldData int_storage(std::vector<T> values, const FieldCoding& c) {
  model::IntData<T> d;
  d.values = std::move(values);
  d.coding = c.int_coding<T>();
  return FieldData(std::move(d));
}

std::optional<double> first(const NcValue* v) { return v ? netcdf3::first_number(*v) : std::nullopt; }

}  // namespace

// Reads a numeric attribute as codes comparable with the stored values; text gives none. For
// unsigned data a negative value is raised by 2^bits, so -1 becomes 255 with 8 bits and -32768
// becomes 32768 with 16.
std::optional<std::vector<double>> attr_codes(const NcValue& value, bool is_unsigned, unsigned bits) {
  std::vector<double> out;
  if (const auto* f = std::get_if<std::vector<float>>(&value)) {
    for (float x : *f) out.push_back(static_cast<double>(x));
  } else if (const auto* d = std::get_if<std::vector<double>>(&value)) {
    out = *d;
  } else if (const auto* i = std::get_if<netcdf3::IntList>(&value)) {
    for (int64_t x : i->values) {
      // Unsigned 64-bit values sit in the signed list as raw bits, so they are cast back before
      // the conversion or large ones would turn negative.
      out.push_back(i->kind == netcdf3::IntKind::U64 ? static_cast<double>(static_cast<uint64_t>(x)) : static_cast<double>(x));
    }
  } else {
    return std::nullopt;
  }
  if (is_unsigned && bits < 64) {
    for (double& x : out)
      if (x < 0) x += std::ldexp(1.0, static_cast<int>(bits));
  }
  return out;
}

// Gives storage without a fill the netCDF default for its element type. A fill that is already set
// is left alone, so calling this twice changes nothing.
void default_fill(FieldData& storage) {
  std::visit(
      [](auto& d) {
        using D = std::decay_t<decltype(d)>;
        using T = typename D::Element;
        if constexpr (std::is_floating_point_v<T>) {
          if (!d.coding.fill) d.coding.fill = static_cast<T>(NC_FILL_DOUBLE);
        } else {
          if (d.coding.fill) return;
          if constexpr (std::is_same_v<T, uint8_t>) d.coding.fill = 255;
          else if constexpr (std::is_same_v<T, uint16_t>) d.coding.fill = 65535;
          else if constexpr (std::is_same_v<T, int8_t>) d.coding.fill = -127;
          else if constexpr (std::is_same_v<T, int16_t>) d.coding.fill = -32767;
          else d.coding.fill = -2147483647;
        }
      },
      storage.base());
}

namespace {

// The range start to end counts elements and must lie inside the array. String arrays give an
// empty optional, not an error, while an exceeded budget or size limit is an error. Only whole
// rays are taken: 10 elements with 4 gates make 2 rays, and the last 2 elements are left out.
Result<std::optional<Field>> build(const netcdf::NcVar& variable, const netcdf::NcArray& data, size_t start, size_t end,
                                   uint32_t gates, mirvok_radar_core::DecodeBudget& budget, bool movable) {
  const ArrayKind kind = data.kind();
  if (kind == ArrayKind::Strings) return std::optional<Field>();
  // Zero gates count as one to avoid dividing by zero.
  const size_t g = std::max<uint32_t>(gates, 1);
  const size_t rows = (end < start ? 0 : end - start) / g;
  size_t cells = 0;
  if (__builtin_mul_overflow(rows, g, &cells)) {
    return fail(CfRadialError::limit("CfRadial field: decoded size overflows the address space"));
  }
  // Charged before any values are copied, so a field over budget fails before its memory is taken.
  MIRVOK_TRY(charge(budget, cells, charged_size(kind), "CfRadial field"));
  const auto& attrs = variable.attrs;
  FieldCoding c;
  // 2. Width of the packing attributes.
  const NcValue* scale_attr = attrs.get("scale_factor");
  const NcValue* offset_attr = attrs.get("add_offset");
  // scale_factor alone decides the width when present; add_offset is looked at only without it.
  if (scale_attr ? std::holds_alternative<std::vector<float>>(*scale_attr)
                 : offset_attr && std::holds_alternative<std::vector<float>>(*offset_attr)) {
    c.width = AttrWidth::F32;
  }
  // 3. Unsigned integer codes.
  unsigned bits = 64;
  // _Unsigned is honoured only for signed storage types. For the others bits stays 64, which also
  // switches off the shift in attr_codes.
  const bool signed_int = kind == ArrayKind::I8 || kind == ArrayKind::I16 || kind == ArrayKind::I32;
  if (signed_int) {
    bits = kind == ArrayKind::I8 ? 8 : kind == ArrayKind::I16 ? 16 : 32;
    // Any value other than "true" is not marked as used, so it stays among the extra attributes.
    if (const auto* u = attrs.text("_Unsigned"); u && lower(trim(*u)) == "true") {
      c.is_unsigned = true;
      c.used.push_back("_Unsigned");
    }
  }
  // 4. Special values.
  const auto single = [&](std::string_view n) -> std::optional<double> {
    const NcValue* v = attrs.get(n);
    if (!v) return std::nullopt;
    auto codes = attr_codes(*v, c.is_unsigned, bits);
    // A special value must be a single number; a list is ignored and its attribute stays in the
    // extra list.
    if (!codes || codes->size() != 1) return std::nullopt;
    return codes->front();
  };
  c.fill = single("_FillValue");
  // missing_value is only a fallback for a _FillValue that gave no usable number.
  if (!c.fill) {
    c.fill = single("missing_value");
    c.fill_from_missing = c.fill.has_value();
  }
  if ((c.undetect = single("_Undetect"))) c.used.push_back("_Undetect");
  // The writers' missing_value for the undetect code says what _Undetect says.
  if (c.undetect && single("missing_value") == c.undetect) {
    c.used.push_back("missing_value");
    // Without this the same code would mean both fill and undetect. With _Undetect and
    // missing_value both 0 and no _FillValue, fill first becomes 0 and is then cleared, so 0 means
    // undetect alone.
    if (c.fill_from_missing) c.fill.reset(), c.fill_from_missing = false;
  }
  // Unsigned 32-bit codes are held as floats, which have no valid range nor range-folded code:
  // their validity and flag attributes stay as they are, kept among the extra attributes.
  const bool int_codes = kind == ArrayKind::I8 || kind == ArrayKind::Char || kind == ArrayKind::I16 ||
                         (kind == ArrayKind::I32 && !c.is_unsigned) || kind == ArrayKind::U8 || kind == ArrayKind::U16;
  if (int_codes) {
    if (const NcValue* vr = attrs.get("valid_range")) {
      auto codes = attr_codes(*vr, c.is_unsigned, bits);
      // Needs exactly two values without a fraction; otherwise the attribute stays as it is.
      if (codes && codes->size() == 2 && std::trunc((*codes)[0]) == (*codes)[0] && std::trunc((*codes)[1]) == (*codes)[1]) {
        c.valid_range = std::make_pair((*codes)[0], (*codes)[1]);
        c.used.push_back("valid_range");
      }
    }
    const NcValue* fv = attrs.get("flag_values");
    const auto* fm = attrs.text("flag_meanings");
    if (fv && fm) {
      auto values = attr_codes(*fv, c.is_unsigned, bits);
      auto meaning = words(*fm);
      // Values and meanings are paired by position, so a differing count leaves both attributes
      // untouched.
      if (values && whole(*values) && !values->empty() && values->size() == meaning.size()) {
        c.used.push_back("flag_values");
        c.used.push_back("flag_meanings");
        bool folded = false;
        for (size_t i = 0; i < values->size(); ++i) {
          // The first range_folded entry goes to its own slot and a repeated one stays an ordinary
          // flag. Values 1 and 2 with meanings "range_folded clutter" give range_folded 1 and a
          // single flag, 2 for clutter.
          if (!folded && meaning[i] == "range_folded") {
            c.range_folded = (*values)[i];
            folded = true;
            continue;
          }
          // The writers' flag for the undetect code, which _Undetect already states.
          if (meaning[i] == model::UNDETECT_MEANING && c.undetect && (*values)[i] == *c.undetect) continue;
          c.flags.emplace_back(mirvok_radar_base::saturating_cast<int64_t>((*values)[i]), meaning[i]);
        }
      }
    }
    if (const NcValue* mk = attrs.get("flag_masks")) {
      auto values = attr_codes(*mk, c.is_unsigned, bits);
      if (values && whole(*values)) {
        for (double x : *values) c.masks.push_back(mirvok_radar_base::saturating_cast<int64_t>(x));
        c.used.push_back("flag_masks");
      }
    }
  }
  // 5. Packing.
  c.scale = first(scale_attr).value_or(1.0);
  // Scale and offset have to be set before the storage step, which copies both into the transform.
  c.offset = first(offset_attr).value_or(0.0);
  // 6. Storage.
  const size_t e = start + cells;
  FieldData storage;
  // Each integer branch below clears this if the fill does not fit the element type. An int16
  // field with missing_value -99999 gets no fill, so the attribute must stay in the extra list.
  bool missing_applied = c.fill_from_missing;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::vector<int8_t>>) {
          if (c.is_unsigned) {
            storage = int_storage(copy_as<uint8_t>(x, start, e, movable), c);
            missing_applied = missing_applied && to_code<uint8_t>(c.fill);
          } else {
            storage = int_storage(copy_as<int8_t>(x, start, e, movable), c);
            missing_applied = missing_applied && to_code<int8_t>(c.fill);
          }
        } else if constexpr (std::is_same_v<T, netcdf3::CharData>) {
          storage = int_storage(copy_as<uint8_t>(x.bytes, start, e, movable), c);
          missing_applied = missing_applied && to_code<uint8_t>(c.fill);
        } else if constexpr (std::is_same_v<T, std::vector<int16_t>>) {
          if (c.is_unsigned) {
            storage = int_storage(copy_as<uint16_t>(x, start, e, movable), c);
            missing_applied = missing_applied && to_code<uint16_t>(c.fill);
          } else {
            storage = int_storage(copy_as<int16_t>(x, start, e, movable), c);
            missing_applied = missing_applied && to_code<int16_t>(c.fill);
          }
        } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
          if (c.is_unsigned) {
            // A double holds every 32-bit code exactly, which a float would not. The cast through
            // uint32_t comes first, so a stored -1 reads as 4294967295.
            std::vector<double> v;
            v.reserve(e - start);
            for (size_t i = start; i < e; ++i) v.push_back(static_cast<double>(static_cast<uint32_t>(x[i])));
            storage = float_storage(std::move(v), c);
          } else {
            storage = int_storage(copy_as<int32_t>(x, start, e, movable), c);
            missing_applied = missing_applied && to_code<int32_t>(c.fill);
          }
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          storage = float_storage(copy_as<float>(x, start, e, movable), c);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          storage = float_storage(copy_as<double>(x, start, e, movable), c);
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          storage = int_storage(copy_as<uint8_t>(x, start, e, movable), c);
          missing_applied = missing_applied && to_code<uint8_t>(c.fill);
        } else if constexpr (std::is_same_v<T, std::vector<uint16_t>>) {
          storage = int_storage(copy_as<uint16_t>(x, start, e, movable), c);
          missing_applied = missing_applied && to_code<uint16_t>(c.fill);
        } else if constexpr (std::is_same_v<T, std::vector<uint32_t>> || std::is_same_v<T, std::vector<int64_t>> ||
                             std::is_same_v<T, std::vector<uint64_t>>) {
          // 64-bit integers beyond 2^53 are rounded to the nearest double here.
          storage = float_storage(copy_as<double>(x, start, e, movable), c);
        }
      },
      data.v);
  // 8. Field.
  const auto* std_name = attrs.text("standard_name");
  Field f = Field::make(model::FieldName::parse(variable.name), 0, 1, gates, std::move(storage));
  std::tie(f.quantity, f.polarization) =
      model::classify(variable.name, std_name ? std::optional<std::string_view>(*std_name) : std::nullopt);
  // 9. Descriptive attributes.
  auto& fa = f.attrs;
  if (std_name) fa.standard_name = *std_name;
  if (const auto* t = attrs.text("long_name")) fa.long_name = *t;
  if (const auto* t = attrs.text("units")) fa.units = *t;
  if (auto n = first(attrs.get("sampling_ratio"))) fa.sampling_ratio = static_cast<float>(*n);
  const auto flag = [&](std::string_view n, std::optional<bool>& slot) {
    const auto* t = attrs.text(n);
    if (!t) return;
    // The assignment inside the condition is intended: unreadable text leaves the slot empty and
    // the attribute unmarked, so it is kept as extra.
    if ((slot = parse_bool(*t))) c.used.emplace_back(n);
  };
  flag("is_discrete", fa.is_discrete);
  flag("field_folds", fa.field_folds);
  flag("is_quality_field", fa.is_quality_field);
  const auto fold_limit = [&](std::string_view n, std::optional<float>& slot) {
    const NcValue* v = attrs.get(n);
    if (!v) return;
    if (const auto* fl = std::get_if<std::vector<float>>(v); fl && fl->size() == 1) {
      // A single float is taken as it is. A double is taken only if it survives the trip through
      // float: 0.5 does, while 0.1 does not and stays in the extra list with full precision.
      slot = fl->front();
    } else if (const auto* d = std::get_if<std::vector<double>>(v);
               d && d->size() == 1 && static_cast<double>(static_cast<float>(d->front())) == d->front()) {
      slot = static_cast<float>(d->front());
    } else {
      return;
    }
    c.used.emplace_back(n);
  };
  fold_limit("fold_limit_lower", fa.fold_limit_lower);
  fold_limit("fold_limit_upper", fa.fold_limit_upper);
  const auto names = [&](std::string_view n, std::vector<model::FieldName>& slot) {
    const auto* t = attrs.text(n);
    if (!t) return;
    std::vector<model::FieldName> list;
    std::string joined;
    for (const auto& w : words(*t)) {
      list.push_back(model::FieldName::parse(w));
      if (!joined.empty()) joined += ' ';
      joined += list.back().as_str();
    }
    // The list is accepted only if the parsed names, joined by single blanks, give back the exact
    // text. Two names separated by two blanks therefore stay as plain text.
    if (joined != *t) return;
    slot = std::move(list);
    c.used.emplace_back(n);
  };
  names("qualified_variables", fa.qualified_variables);
  names("ancillary_variables", fa.ancillary_variables);
  if (const auto* t = attrs.text("thresholding_xml")) {
    fa.thresholding_xml = *t;
    c.used.push_back("thresholding_xml");
  }
  // Splits the pairs into two parallel lists, where equal positions belong together.
  for (auto& [value, meaning] : c.flags) {
    fa.flag_values.push_back(value);
    fa.flag_meanings.push_back(meaning);
  }
  fa.flag_masks = c.masks;
  // 10. Everything else stays with the field; missing_value goes only when it became the fill.
  const bool has_fill_attr = attrs.get("_FillValue") != nullptr;
  for (const auto& [name, value] : attrs.entries()) {
    // These names are skipped without consulting the used list, as they have fixed places in the
    // field or its coding.
    if (name == "units" || name == "long_name" || name == "add_offset" || name == "_FillValue" ||
        name == "scale_factor" || name == "standard_name" || name == "sampling_ratio") {
      continue;
    }
    if (std::find(c.used.begin(), c.used.end(), name) != c.used.end()) continue;
    // If _FillValue exists as well, missing_value stays as a separate statement, unless it was
    // already marked as repeating undetect.
    if (name == "missing_value" && !has_fill_attr && missing_applied) continue;
    fa.extra.emplace_back(name, attr_value(value));
  }
  return std::optional<Field>(std::move(f));
}

}  // namespace

// Leaves the array intact, so several fields or ranges can be built from the same data.
Result<std::optional<Field>> build_field(const netcdf::NcVar& variable, const netcdf::NcArray& data, size_t start,
                                         size_t end, uint32_t gates, mirvok_radar_core::DecodeBudget& budget) {
  return build(variable, data, start, end, gates, budget, false);
}

// May take over the array's buffer, so the caller must not use the values afterwards. This happens
// only when the element type is unchanged and whole rays cover the entire array: 1000 floats with
// 100 gates are moved, but with 300 gates only 900 are used and they are copied.
Result<std::optional<Field>> build_field(const netcdf::NcVar& variable, netcdf::NcArray&& data, size_t start,
                                         size_t end, uint32_t gates, mirvok_radar_core::DecodeBudget& budget) {
  return build(variable, data, start, end, gates, budget, true);
}

}  // namespace mirvok_radar_io_cfradial::cfradial
