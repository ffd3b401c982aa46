// Field variables of a sweep group: their attribute lists (names, codings, flags, coordinates,
// the field's own attributes), the fill of their mapping and the decoded level companion.
#include <algorithm>
#include <bitset>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "mirvok_radar_core/model/cf_undetect.h"
#include "mirvok_radar_base/float_text.h"
#include "mirvok_radar_core/fm301/build.h"
#include "mirvok_radar_core/fm301/field_vars.h"
#include "mirvok_radar_core/fm301/layout.h"
#include "mirvok_radar_core/fm301/model_access.h"

namespace mirvok_radar_core::fm301 {

namespace {

// Turns a radar field into attribute lists, fill values and an array of decoded levels.
// field_attrs branches on its role: 1 describes the stored level codes, 0 describes the field with
// its stored coding, and other values describe decoded floats with a NaN fill, where 2 also links
// to the level companion. Integer and float storage are told apart through visit_storage, and the
// integer path can fail when a flag does not fit the storage type. Source attributes are appended
// last, because names already in the list are skipped. decoded_levels resolves codes to floats
// before it maps them onto the sweep's rays and gates.
constexpr std::string_view JOIN = " ";

void push(AttrList& attrs, TreeText name, model::AttrValue value) {
  attrs.push_back(Attr{std::move(name), std::move(value)});
}

// "native gate spacing {} m; values repeated on the {} m range coordinate", for a field whose
// gates each cover two or more gates of a uniform range.
std::optional<std::string> gate_comment(const model::Field& field, const model::Sweep& sweep) {
  const auto* uniform = sweep.range.uniform();
  // Strides of 0 and 1 repeat nothing, and a non-uniform range has no single spacing to quote.
  if (field.gate_stride < 2 || uniform == nullptr) return std::nullopt;
  const double spacing = uniform->spacing_m;
  // A stride of 4 on 250 m spacing gives a native spacing of 1000 m.
  const double native = static_cast<double>(field.gate_stride) * spacing;
  return fmt::format("native gate spacing {} m; values repeated on the {} m range coordinate",
                     mirvok_radar_base::shortest_float_text(native),
                     mirvok_radar_base::shortest_float_text(spacing));
}

// Handles the two linear bases; for another base, such as a level table, it writes nothing.
void scale_attrs(AttrList& attrs, const model::LinearTransform& transform) {
  if (const auto* icd = std::get_if<model::IcdScaleOffset>(&transform.base())) {
    const double scale = static_cast<double>(icd->scale);
    const double offset = static_cast<double>(icd->offset);
    // Rewrites (code - offset) / scale as code * scale_factor + add_offset. Scale 2 and offset 66
    // give 0.5 and -33, so code 100 reads 17 either way. The operands are widened first so that
    // the division runs in double.
    push(attrs, "scale_factor", access::scalar_attr(1.0 / scale));
    push(attrs, "add_offset", access::scalar_attr(-offset / scale));
  } else if (const auto* cf = std::get_if<model::CfScaleOffset>(&transform.base())) {
    // The width recorded with the transform decides the attribute type, so a 32-bit source
    // attribute is written as 32-bit again.
    if (cf->attr_width == model::AttrWidth::F32) {
      push(attrs, "scale_factor", access::scalar_attr(static_cast<float>(cf->scale_factor)));
      push(attrs, "add_offset", access::scalar_attr(static_cast<float>(cf->add_offset)));
    } else {
      push(attrs, "scale_factor", access::scalar_attr(cf->scale_factor));
      push(attrs, "add_offset", access::scalar_attr(cf->add_offset));
    }
  }
}

std::string join_names(const std::vector<model::FieldName>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += JOIN;
    out += n.as_str();
  }
  return out;
}

std::string join_texts(const std::vector<std::string_view>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The index decides on the separator, so an empty first text still leaves its space;
    // join_names looks at the text built so far instead.
    if (i > 0) out += JOIN;
    out += texts[i];
  }
  return out;
}

ViewError flag_error(std::size_t sweep_index, const model::Field& field, std::string_view attr) {
  return ViewError{.kind = ViewError::Kind::OutOfRange,
                   .path = fmt::format("sweep_{}/{}", sweep_index, field.name.as_str()),
                   .attr = attr};
}

// Appends the coding attributes in a fixed order and stops at the first flag or mask that T cannot
// hold. On that error attrs keeps what was pushed before, so the caller must discard it.
template <class T>
mirvok_radar_base::Status<ViewError> int_attrs(AttrList& attrs, const model::IntCoding<T>& coding,
                                               const model::FieldAttrs& fattrs,
                                               const model::Field& field,
                                               std::size_t sweep_index,
                                               const std::optional<model::ScalarValue>& declared) {
  scale_attrs(attrs, coding.transform);
  if (coding.fill) {
    // The coding's own fill outranks the declared one, which is used only when the coding has
    // none.
    push(attrs, "_FillValue", access::scalar_attr<T>(*coding.fill));
  } else if (declared) {
    push(attrs, "_FillValue", model::AttrValue(*declared));
  }
  if (coding.undetect) push(attrs, "_Undetect", access::scalar_attr<T>(*coding.undetect));
  // Peers read no _Undetect: missing_value, the valid range and a flag keep undetect codes out
  // of their values.
  const auto undetect = model::cf_undetect(coding, fattrs.flag_values);
  if (undetect.missing_value) push(attrs, "missing_value", access::scalar_attr<T>(*undetect.missing_value));
  // A valid range from the coding wins over the one derived for undetect codes.
  if (const auto& vr = coding.valid_range ? coding.valid_range : undetect.valid_range) {
    push(attrs, "valid_range", access::attr(access::array(std::vector<T>{vr->first, vr->second})));
  }
  std::vector<T> values;
  // flag_values and flag_meanings are paired by position, so both lists are built as range folded,
  // then the source flags, then undetect. With range_folded 1 and source flags {2, 3} the values
  // are {1, 2, 3}, and "range_folded" is the first meaning. A change to one order must be made in
  // the other.
  if (coding.range_folded) values.push_back(*coding.range_folded);
  for (int64_t v : fattrs.flag_values) {
    // A plain cast would wrap, turning 300 into 44 for an 8-bit unsigned type and so flagging a
    // different code.
    if (!std::in_range<T>(v)) return mirvok_radar_base::fail(flag_error(sweep_index, field, "flag_values"));
    values.push_back(static_cast<T>(v));
  }
  if (undetect.flag) values.push_back(*undetect.flag);
  if (!values.empty()) push(attrs, "flag_values", access::attr(access::array(std::move(values))));
  if (!fattrs.flag_masks.empty()) {
    std::vector<T> masks;
    masks.reserve(fattrs.flag_masks.size());
    for (int64_t v : fattrs.flag_masks) {
      if (!std::in_range<T>(v)) return mirvok_radar_base::fail(flag_error(sweep_index, field, "flag_masks"));
      masks.push_back(static_cast<T>(v));
    }
    push(attrs, "flag_masks", access::attr(access::array(std::move(masks))));
  }
  std::vector<std::string_view> meanings;
  if (coding.range_folded) meanings.push_back("range_folded");
  for (const std::string& m : fattrs.flag_meanings) meanings.push_back(m);
  if (undetect.flag) meanings.push_back(model::UNDETECT_MEANING);
  if (!meanings.empty()) push(attrs, "flag_meanings", access::text(join_texts(meanings)));
  return {};
}

// Unlike the integer version this cannot fail, and it writes a _FillValue in every case.
template <class T>
void float_attrs(AttrList& attrs, const model::FloatCoding<T>& coding,
                 const model::FieldAttrs& fattrs) {
  if (coding.transform) scale_attrs(attrs, *coding.transform);
  // Without a fill in the coding, NaN is declared, which matches the default in storage_fill.
  push(attrs, "_FillValue",
       access::scalar_attr<T>(coding.fill ? *coding.fill : std::numeric_limits<T>::quiet_NaN()));
  if (coding.undetect) push(attrs, "_Undetect", access::scalar_attr<T>(*coding.undetect));
  auto convert = [](const std::vector<int64_t>& in) {
    std::vector<T> out;
    out.reserve(in.size());
    // No range check is needed, since every int64 lies within the range of a float; large codes
    // round, for example 16777217 to 16777216 in 32 bits.
    for (int64_t v : in) out.push_back(static_cast<T>(v));
    return out;
  };
  if (!fattrs.flag_values.empty()) {
    push(attrs, "flag_values", access::attr(access::array(convert(fattrs.flag_values))));
  }
  if (!fattrs.flag_masks.empty()) {
    push(attrs, "flag_masks", access::attr(access::array(convert(fattrs.flag_masks))));
  }
  if (!fattrs.flag_meanings.empty()) {
    std::vector<std::string_view> meanings(fattrs.flag_meanings.begin(), fattrs.flag_meanings.end());
    push(attrs, "flag_meanings", access::text(join_texts(meanings)));
  }
}

// The integer storage attributes, or nothing for floating-point storage.
mirvok_radar_base::Status<ViewError> storage_int_attrs(
    AttrList& attrs, const model::Field& field, std::size_t sweep_index,
    const std::optional<model::ScalarValue>& declared) {
  return access::visit_storage(field.data, [&](const auto& storage) -> mirvok_radar_base::Status<ViewError> {
    using S = std::decay_t<decltype(storage)>;
    // The compile-time branch keeps int_attrs from being instantiated with a float coding.
    if constexpr (access::StorageTraits<S>::is_float) {
      return {};
    } else {
      return int_attrs(attrs, storage.coding, field.attrs, field, sweep_index, declared);
    }
  });
}

// The field's source attributes after the builder's own; names already present are skipped.
void source_attrs(AttrList& attrs, const model::Field& field, const model::Sweep& sweep,
                  const RayOrder& order, bool reorder) {
  const std::size_t rays = sweep.azimuth.size();
  for (const auto& [name, value] : field.attrs.extra) {
    // The test also sees attributes pushed by this loop, so the first of two equal source names is
    // kept.
    if (has_attr(attrs, name)) continue;
    // Only values known to hold one entry per ray are permuted along with the rays; all others,
    // including those of uncertain alignment, stay as stored.
    if (reorder && order &&
        value.ray_alignment(name, rays) == model::RayAlignment::KnownPerRay) {
      push(attrs, TreeText::borrowed(name),
           value.in_ray_order(rays, std::span<const uint32_t>(*order)));
    } else {
      push(attrs, TreeText::borrowed(name), value);
    }
  }
}

}  // namespace

// The ray order affects only the source attributes appended near the end. A ViewError can come
// only from integer storage, through int_attrs.
mirvok_radar_base::Result<AttrList, ViewError> Builder::field_attrs(
    std::size_t sweep_index, const model::Field& field, const model::Sweep& sweep,
    const RayOrder& order, int role, const std::optional<model::ScalarValue>& declared_fill) const {
  const bool wmo = options.wmo;
  const model::FieldAttrs& fa = field.attrs;
  const model::FieldNameInfo* info = field.name.info();
  AttrList attrs;

  if (role == 1) {
    // The long name comes from the field's own text, else from the name record, else from the
    // field name. The record's WMO text is used here even outside WMO mode.
    std::string_view long_name = field.name.as_str();
    if (fa.long_name) {
      long_name = *fa.long_name;
    } else if (info != nullptr) {
      long_name = info->wmo_long_name;
    }
    push(attrs, "long_name", access::text(fmt::format("{} data level", long_name)));
    MIRVOK_TRY(storage_int_attrs(attrs, field, sweep_index, declared_fill));
    if (fa.is_discrete) push(attrs, "is_discrete", access::truth_text(*fa.is_discrete));
    push(attrs, "comment",
         access::text(fmt::format("data level codes of {}; values through the product's level table",
                                  field.name.as_str())));
    // "comment" is already taken by the text above, so the gate note gets a name of its own; the
    // main variable stores it as "comment".
    if (auto c = gate_comment(field, sweep)) push(attrs, "gate_comment", access::text(std::move(*c)));
    if ((!wmo || options.passthrough_all) && !field_attrs_on_sweep()) source_attrs(attrs, field, sweep, order, false);
    return attrs;
  }

  // Standard name, long name and units: each override on its own, else the name record.
  std::optional<std::string_view> rec_standard, rec_long, rec_units;
  if (info != nullptr) {
    if (wmo) {
      rec_standard = info->wmo_standard_name;
      rec_long = info->wmo_long_name;
      rec_units = info->wmo_units;
    } else if (info->xradar_standard_name) {
      rec_standard = info->xradar_standard_name;
      rec_long = info->xradar_long_name;
      rec_units = info->xradar_units;
    }
  }
  auto name_attr = [&](TreeText key, const std::optional<std::string>& override_text,
                       const std::optional<std::string_view>& record) {
    // Presence is tested, not content, so an override that holds an empty text still replaces the
    // record.
    if (override_text) {
      push(attrs, std::move(key), access::text(*override_text));
    } else if (record) {
      push(attrs, std::move(key), access::text(*record));
    }
  };
  name_attr("standard_name", fa.standard_name, rec_standard);
  name_attr("long_name", fa.long_name, rec_long);
  name_attr("units", fa.units, rec_units);

  if (role == 0) {
    // The storage decides the coding attributes, so this variable describes the codes as they are
    // stored.
    MIRVOK_TRY(access::visit_storage(
        field.data, [&](const auto& storage) -> mirvok_radar_base::Status<ViewError> {
          using S = std::decay_t<decltype(storage)>;
          if constexpr (access::StorageTraits<S>::is_float) {
            float_attrs(attrs, storage.coding, fa);
            return {};
          } else {
            return int_attrs(attrs, storage.coding, fa, field, sweep_index, declared_fill);
          }
        }));
  } else {
    // These variables hold decoded floats, so scale, offset and flag attributes would be wrong on
    // them; gates without a value are NaN, as decoded_levels writes them.
    push(attrs, "_FillValue", access::scalar_attr(std::numeric_limits<float>::quiet_NaN()));
  }
  if (fa.sampling_ratio) push(attrs, "sampling_ratio", access::scalar_attr(*fa.sampling_ratio));
  if (fa.is_discrete) push(attrs, "is_discrete", access::truth_text(*fa.is_discrete));
  if (fa.field_folds) push(attrs, "field_folds", access::truth_text(*fa.field_folds));
  if (fa.is_quality_field) push(attrs, "is_quality_field", access::truth_text(*fa.is_quality_field));
  if (fa.fold_limit_lower) push(attrs, "fold_limit_lower", access::scalar_attr(*fa.fold_limit_lower));
  if (fa.fold_limit_upper) push(attrs, "fold_limit_upper", access::scalar_attr(*fa.fold_limit_upper));
  if (!fa.qualified_variables.empty()) {
    push(attrs, "qualified_variables", access::text(join_names(fa.qualified_variables)));
  }
  std::string ancillary = join_names(fa.ancillary_variables);
  // Links the decoded variable to its code companion: an ancillary list "A B" on field X becomes
  // "A B X_level".
  if (role == 2) {
    if (!ancillary.empty()) ancillary += JOIN;
    ancillary += fmt::format("{}_level", field.name.as_str());
  }
  if (!ancillary.empty()) push(attrs, "ancillary_variables", access::text(std::move(ancillary)));
  if (fa.thresholding_xml) push(attrs, "thresholding_xml", access::text(*fa.thresholding_xml));
  if (wmo) {
    // WMO mode uses the fixed text even if the source carries its own coordinates; outside WMO
    // mode the source's text is kept when there is one.
    push(attrs, "coordinates", access::text("elevation azimuth range"));
  } else if (const model::AttrValue* c = model::find_attr(fa.extra, "coordinates")) {
    push(attrs, "coordinates", *c);
  } else {
    push(attrs, "coordinates", access::text("elevation azimuth range latitude longitude altitude time"));
  }
  // Set before the source attributes, so a source "comment" is skipped when a gate note exists.
  if (auto c = gate_comment(field, sweep)) push(attrs, "comment", access::text(std::move(*c)));
  // passthrough_all admits source attributes in both modes; otherwise they are copied only outside
  // WMO mode and not for ODIM sources. This has to stay the last step, because source_attrs gives
  // way only to names already present.
  if (!field_attrs_on_sweep() &&
      (options.passthrough_all || (!wmo && volume.provenance.source_format != model::SourceFormat::OdimH5))) {
    source_attrs(attrs, field, sweep, order, true);
  }
  return attrs;
}

// Integer storage without a fill yields 0, which may also be a real code; padding_fill looks for a
// code that no gate uses.
model::ScalarValue storage_fill(const model::Field& field) {
  return access::visit_storage(field.data, [](const auto& storage) -> model::ScalarValue {
    using S = std::decay_t<decltype(storage)>;
    using T = typename access::StorageTraits<S>::Element;
    if constexpr (access::StorageTraits<S>::is_float) {
      return access::scalar<T>(storage.coding.fill ? *storage.coding.fill
                                                   : std::numeric_limits<T>::quiet_NaN());
    } else {
      return access::scalar<T>(storage.coding.fill ? *storage.coding.fill : T{0});
    }
  });
}

bool is_level_coded(const model::Field& field) {
  return access::visit_storage(field.data, [](const auto& storage) {
    using S = std::decay_t<decltype(storage)>;
    if constexpr (access::StorageTraits<S>::is_float) {
      // Float codings may lack a transform, so its presence is tested before it is read; integer
      // codings always have one.
      return storage.coding.transform &&
             std::holds_alternative<model::LevelTable>(storage.coding.transform->base());
    } else {
      return std::holds_alternative<model::LevelTable>(storage.coding.transform.base());
    }
  });
}

namespace {

// The first code of T not in `used`, searched from the conventional fill of the type: netCDF's
// default fill (255, 65535, -127, -32767, -2147483647), then outward from there.
template <class T>
std::optional<T> free_code(const std::vector<T>& stored, const model::IntCoding<T>& coding,
                           const std::vector<int64_t>& flags) {
  constexpr bool is_unsigned = std::is_unsigned_v<T>;
  constexpr T preferred = is_unsigned ? std::numeric_limits<T>::max()
                                      : static_cast<T>(std::numeric_limits<T>::min() + 1);
  // Comparing as int64 means a flag that T cannot hold matches no candidate, where a narrowed copy
  // could block an unrelated code.
  std::vector<int64_t> reserved(flags.begin(), flags.end());
  if (coding.undetect) reserved.push_back(*coding.undetect);
  if (coding.range_folded) reserved.push_back(*coding.range_folded);
  auto is_reserved = [&](int64_t c) {
    return std::find(reserved.begin(), reserved.end(), c) != reserved.end();
  };
  if constexpr (sizeof(T) <= 2) {
    constexpr std::size_t N = std::size_t{1} << (8 * sizeof(T));
    // For 16-bit types the set has 65536 bits, 8 KiB, so it is kept off the stack.
    auto seen = std::make_unique<std::bitset<N>>();
    using U = std::make_unsigned_t<T>;
    // The unsigned cast turns negative codes into valid indices: -1 in 8 bits marks bit 255. The
    // lookup below casts the same way.
    for (T c : stored) seen->set(static_cast<U>(c));
    auto free = [&](int64_t c) { return !seen->test(static_cast<U>(static_cast<T>(c))) && !is_reserved(c); };
    // Candidates: the preferred code, then the rest of the type's range from its far end.
    if (free(preferred)) return preferred;
    if constexpr (is_unsigned) {
      // The counter is wider than T, so it can step past the end of the range and stop; a counter
      // of type T would wrap and run on.
      for (int64_t c = std::numeric_limits<T>::max(); c >= 0; --c) {
        if (free(c)) return static_cast<T>(c);
      }
    } else {
      for (int64_t c = std::numeric_limits<T>::min(); c <= std::numeric_limits<T>::max(); ++c) {
        if (free(c)) return static_cast<T>(c);
      }
    }
    return std::nullopt;
  } else {
    // 32-bit codes: the preferred code or the type's minimum below every stored code, else a
    // code just past the stored extremes, else the first gap between stored codes.
    T lo = std::numeric_limits<T>::max();
    // With nothing stored, lo and hi stay at the opposite extremes, which is why any guards their
    // use below.
    T hi = std::numeric_limits<T>::min();
    for (T c : stored) {
      lo = std::min(lo, c);
      hi = std::max(hi, c);
    }
    const bool any = !stored.empty();
    for (int64_t c : {int64_t{preferred}, int64_t{std::numeric_limits<T>::min()}}) {
      // Being below lo proves a code unused without a search. For a signed type whose lowest code
      // is 0, the preferred -2147483647 passes at once.
      if ((!any || c < lo) && !is_reserved(c)) return static_cast<T>(c);
    }
    // Reserved codes may sit right beside the extremes, so several steps are tried, above hi
    // before below lo. For unsigned codes {0, 3} with 4 reserved, step 1 fails on both sides and
    // step 2 returns 5.
    for (int64_t k = 1; any && k <= 64; ++k) {
      if (int64_t{hi} + k <= std::numeric_limits<T>::max() && !is_reserved(int64_t{hi} + k)) {
        return static_cast<T>(int64_t{hi} + k);
      }
      if (int64_t{lo} - k >= std::numeric_limits<T>::min() && !is_reserved(int64_t{lo} - k)) {
        return static_cast<T>(int64_t{lo} - k);
      }
    }
    // Sorting a copy leaves the stored values alone and costs time only when the cheaper tries
    // have failed.
    std::vector<T> sorted(stored);
    std::sort(sorted.begin(), sorted.end());
    int64_t next = lo;
    for (T c : sorted) {
      // Walks the gap before each stored code: for {0, 1, 4} next has reached 2 when c is 4, so 2
      // is returned unless it is reserved.
      for (int64_t g = next; g < c; ++g) {
        if (!is_reserved(g)) return static_cast<T>(g);
      }
      next = std::max(next, int64_t{c} + 1);
    }
    return std::nullopt;
  }
}

}  // namespace

// An empty result has three causes: float storage, a coding that already has a fill, or no free
// code found. Callers can't tell them apart from the result alone.
std::optional<model::ScalarValue> padding_fill(const model::Field& field) {
  return access::visit_storage(field.data, [&](const auto& storage) -> std::optional<model::ScalarValue> {
    using S = std::decay_t<decltype(storage)>;
    using T = typename access::StorageTraits<S>::Element;
    if constexpr (access::StorageTraits<S>::is_float) {
      return std::nullopt;
    } else {
      if (storage.coding.fill) return std::nullopt;
      if (auto code = free_code<T>(storage.values, storage.coding, field.attrs.flag_values)) {
        return access::scalar<T>(*code);
      }
      return std::nullopt;
    }
  });
}

namespace {

template <class T>
void decode_codes(const std::vector<T>& values, const model::IntCoding<T>& coding, std::size_t m,
                  float* out) {
  // Every status other than Value, such as fill or undetect, collapses to NaN.
  auto value_of = [&](T code) {
    const model::GateReading r = coding.resolve(code);
    return r.status == model::GateStatus::Value ? r.value : std::numeric_limits<float>::quiet_NaN();
  };
  using U = std::make_unsigned_t<T>;
  constexpr bool small = sizeof(T) == 1;
  constexpr bool medium = sizeof(T) == 2;
  if constexpr (small || medium) {
    // A table pays off only if it saves resolve calls. One-byte codes always use 256 entries;
    // two-byte codes need 65536, so the table is built from 131072 gates on, twice its size.
    // Smaller inputs and wider codes are resolved one by one.
    if (small || m > 131071) {
      constexpr std::size_t N = std::size_t{1} << (8 * sizeof(T));
      std::vector<float> table(N);
      for (std::size_t c = 0; c < N; ++c) table[c] = value_of(static_cast<T>(static_cast<U>(c)));
      // The index uses the same unsigned cast as the table fill, so signed code -1 finds entry 255
      // in 8 bits.
      for (std::size_t i = 0; i < m; ++i) out[i] = table[static_cast<U>(values[i])];
      return;
    }
  }
  for (std::size_t i = 0; i < m; ++i) out[i] = value_of(values[i]);
}

template <class T>
void decode_floats(const std::vector<T>& values, const model::FloatCoding<T>& coding,
                   std::size_t m, float* out) {
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  const bool has_fill = coding.fill.has_value();
  const bool has_undetect = coding.undetect.has_value();
  // Zero bits are also the pattern of +0.0, so has_fill and has_undetect must be tested with them,
  // or real zeros would count as fill.
  const Bits fill = has_fill ? std::bit_cast<Bits>(*coding.fill) : Bits{0};
  const Bits undetect = has_undetect ? std::bit_cast<Bits>(*coding.undetect) : Bits{0};
  for (std::size_t i = 0; i < m; ++i) {
    // Comparing bits lets a NaN fill match, which == never would; it also keeps -0.0 apart from
    // +0.0.
    const Bits b = std::bit_cast<Bits>(values[i]);
    const model::GateReading r = model::resolve_float(coding.transform, has_fill && fill == b,
                                                      has_undetect && undetect == b,
                                                      static_cast<double>(values[i]));
    out[i] = r.status == model::GateStatus::Value ? r.value : std::numeric_limits<float>::quiet_NaN();
  }
}

}  // namespace

model::ArrayBuf decoded_levels(const model::Field& field, const model::Sweep& sweep,
                               const RayOrder& order) {
  // One operand is widened before the multiplication, so the product is not formed in a narrower
  // type.
  const std::size_t n = static_cast<std::size_t>(field.rows) * field.gates;
  const std::size_t stored = field.data.len();
  // Storage shorter than rows times gates is allowed: the gates past m keep the NaN set below, and
  // any excess values are ignored.
  const std::size_t m = std::min(n, stored);
  std::vector<float> decoded(n, std::numeric_limits<float>::quiet_NaN());
  access::visit_storage(field.data, [&](const auto& storage) {
    using S = std::decay_t<decltype(storage)>;
    if constexpr (access::StorageTraits<S>::is_float) {
      decode_floats(storage.values, storage.coding, m, decoded.data());
    } else {
      decode_codes(storage.values, storage.coding, m, decoded.data());
    }
  });
  const std::size_t G = field.gates;
  // Runs after decoding, so whatever codes an absent row holds are replaced by NaN.
  for (uint32_t row : field.absent_rows) {
    const std::size_t begin = static_cast<std::size_t>(row) * G;
    // Rows beyond the array are skipped: with 2 rows of 3 gates, row 2 starts at 6 and would end
    // at 9, past the 6 values.
    if (begin + G > n) continue;
    std::fill_n(decoded.begin() + static_cast<std::ptrdiff_t>(begin), G,
                std::numeric_limits<float>::quiet_NaN());
  }
  // A null pointer with length 0 stands for the stored ray order.
  const uint32_t* ord = order ? order->data() : nullptr;
  const std::size_t ord_len = order ? order->size() : 0;
  // Mapping comes after decoding, so NaN can serve as the fill whatever the storage type. The
  // reference to decoded is valid only until this function returns, so the result must own its
  // values.
  return apply_mapping(ArrayRef(std::span<const float>(decoded)), sweep.azimuth.size(), G,
                       field.first_gate, field.gate_stride, sweep.range.gate_count(),
                       access::scalar(std::numeric_limits<float>::quiet_NaN()), ord, ord_len);
}

}  // namespace mirvok_radar_core::fm301
