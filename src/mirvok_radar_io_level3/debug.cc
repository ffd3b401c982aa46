// The field lists of every record and the one walk over them, with two writers: the debug text
// and its JSON form, written straight into a ValueSink.
#include "mirvok_radar_io_level3/debug.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"
#include "mirvok_radar_io_level3/level3.h"
#include "mirvok_radar_io_level3/records.h"

namespace mirvok_radar_io_level3::debug {

namespace {

// One entry of a field list: the printed name and a pointer to member. The pointer belongs to the
// type, not to an instance, so the lists can be compile-time constants and `v.*member` reads the
// value from whichever record is being walked.
template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
};

// Fields<T>: `name` and `list()` (the fields in declaration order), `newtype` for one-value
// records printed as Name(value), or `render` for records with a form of their own (written
// with the writer's `atom` and `named`).
template <class T>
struct Fields {};
// VariantNames<V>: the name of each alternative; an empty name prints the alternative alone
// (a record that carries its variant's name itself).
template <class V>
struct VariantNames;

// These traits are false by default and true for the one template they name. `walk` deduces T
// without const or reference, so an exact match on the container type is enough.
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};

// Hands `v` to the writer by its kind: scalars, lists, optionals, pairs, variants, records.
template <class W, class T>
void walk(W& w, const T& v) {
  // bool has to be tested before the integral branch, because std::is_integral_v<bool> is true and
  // a flag would otherwise print as a number.
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.integer(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.floating(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    w.list(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) w.some(*v);
    else w.none();
  } else if constexpr (IsPair<T>::value) {
    w.pair(v.first, v.second);
  } else if constexpr (IsVariant<T>::value) {
    std::visit(
        [&](const auto& alt) {
          // The name is chosen by the alternative's index, not by its type, so two alternatives of
          // the same type can carry different names. The table has to follow the order of the
          // variant.
          const std::string_view name = VariantNames<T>::names[v.index()];
          if (name.empty()) walk(w, alt);
          else w.named(name, alt);
        },
        v);
  } else if constexpr (requires { Fields<T>::render(w, v); }) {
    // The `requires` tests only ask whether the member exists in Fields<T>, so a type picks its
    // form by what its specialization declares. A `render` wins over `newtype`, and a type with
    // neither is taken for a plain record.
    Fields<T>::render(w, v);
  } else if constexpr (requires { Fields<T>::newtype; }) {
    // Only the first entry of the list is read, so a newtype has exactly one field to show. The
    // name of that field appears in neither output.
    w.named(Fields<T>::name, v.*(std::get<0>(Fields<T>::list()).member));
  } else {
    w.record(v);
  }
}

// The debug text.
struct TextWriter {
  // Grows by appending alone. Nested values write into the same string through `walk(*this, ..)`,
  // so each method must leave it complete up to its own closing bracket.
  std::string out;

  void boolean(bool v) { out += v ? "true" : "false"; }
  template <class I>
  void integer(I v) {
    // fmt writes uint8_t as a number, so byte lists come out as [65, 66] and not as letters.
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
  template <class F>
  void floating(F v) {
    out += debug_float(v);
  }
  void string(const std::string& v) { out += records::quote(v); }
  void atom(std::string_view text) { out += text; }
  template <class L>
  void list(const L& v) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      walk(*this, e);
    }
    out.push_back(']');
  }
  void none() { out += "None"; }
  template <class T>
  void some(const T& v) {
    // Some(x) has the same shape as a named value, so an optional 5 becomes Some(5).
    named("Some", v);
  }
  template <class A, class B>
  void pair(const A& a, const B& b) {
    out.push_back('(');
    walk(*this, a);
    out += ", ";
    walk(*this, b);
    out.push_back(')');
  }
  template <class T>
  void named(std::string_view name, const T& v) {
    out += name;
    out.push_back('(');
    walk(*this, v);
    out.push_back(')');
  }
  template <class T>
  void record(const T& v) {
    out += Fields<T>::name;
    constexpr auto list = Fields<T>::list();
    // A record without fields prints its bare name, with no braces after it.
    if constexpr (std::tuple_size_v<decltype(list)> != 0) {
      out += " { ";
      // The fold below runs left to right, so fields come out in list order. `first` is cleared
      // inside it, after the separator has been chosen: a Point with i 1 and j 2 gives "Point { i:
      // 1, j: 2 }", with no comma before i.
      bool first = true;
      std::apply(
          [&](const auto&... f) {
            ((out += first ? "" : ", ", first = false, out += f.name, out += ": ", walk(*this, v.*(f.member))), ...);
          },
          list);
      out += " }";
    }
  }
};

// The positions of a record's fields with their names in ascending byte order.
template <class T>
constexpr auto sorted_fields() {
  // Works on positions because the tuple's elements differ in type and can't be swapped by a sort.
  // MessageHeader lists code, date, time, length, source_id, destination_id, num_blocks, which
  // gives the order 0, 1, 5, 3, 6, 4, 2.
  constexpr auto list = Fields<T>::list();
  constexpr size_t n = std::tuple_size_v<decltype(list)>;
  std::array<std::string_view, n> names{};
  std::apply([&](const auto&... f) {
    size_t k = 0;
    ((names[k++] = f.name), ...);
  }, list);
  std::array<size_t, n> order{};
  for (size_t k = 0; k < n; ++k) order[k] = k;
  // Field names within one record are distinct members, so the comparison meets no ties and the
  // order is fully determined.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  return order;
}

// What the debug text of a string reads back as: the quoted form escapes some characters as
// \u{..}, and a lead byte of a two-byte sequence takes the next byte with it whatever it is, so
// a few invalid sequences read back as other characters.
std::string read_back(std::string_view text) {
  // Bytes below 0x7F read back as themselves even where the quoted form escapes them, so such
  // text, the empty string included, is copied without being split into units. 0x7F itself and
  // everything above take the slow path.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x7F; })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  // The same splitter that defines the quoted form decides here what was escaped. An escaped unit
  // returns as the UTF-8 form of its code point, and an unescaped one keeps its original bytes.
  records::quoted_units(text, [&](uint32_t cp, std::string_view bytes, bool escaped) {
    if (escaped) mirvok_radar_base::append_utf8(out, cp);
    else out.append(bytes);
  });
  return out;
}

// The number the debug text of a float reads back as.
double read_back(float v) {
  // Printing the float's shortest digits and parsing them as a double gives 0.1 for 0.1f, where a
  // plain widening would give 0.10000000149011612. The caller has already sorted out NaN and
  // infinities.
  char buf[64];
  const float mag = std::fabs(v);
  // This choice has to match the one in `float_form`, since the two formats can read back
  // differently: 1e15f is 999999986991104 in fixed form but 1e+15 in scientific form.
  const auto format = mag == 0 || (mag >= 1e-4f && mag < 1e16f) ? std::chars_format::fixed : std::chars_format::scientific;
  const auto r = std::to_chars(buf, buf + sizeof buf, v, format);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}
// A double's debug text holds its shortest round-trip digits: it reads back as itself.
double read_back(double v) { return v; }

// Whether the JSON form of `v` is a number.
template <class T>
bool is_number(const T& v) {
  // Must agree with what JsonWriter writes for each kind, because `list` relies on it to decide
  // whether an array holds nothing but numbers. As in `walk`, bool comes before the integral
  // types.
  if constexpr (std::is_same_v<T, bool>) {
    return false;
  } else if constexpr (std::is_integral_v<T>) {
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    // NaN and infinities are written as null, so a single one keeps its whole list from being
    // elided.
    return std::isfinite(v);
  } else if constexpr (IsOptional<T>::value) {
    // An empty optional becomes null and so doesn't count, while a filled one is written as its
    // bare value and is judged by that.
    return v && is_number(*v);
  } else if constexpr (IsVariant<T>::value) {
    // A named alternative becomes an object such as {"Int": ..}, so only an unnamed one can still
    // be a number.
    return std::visit([&](const auto& alt) { return VariantNames<T>::names[v.index()].empty() && is_number(alt); }, v);
  } else {
    return false;
  }
}

// Folds over the candidates with ||, so it is true as soon as T matches one of them exactly. No
// conversions count: a typedef of a listed type matches, a merely similar width doesn't.
template <class T, class... I>
constexpr bool is_one_of = (std::is_same_v<T, I> || ...);

// The JSON form of the debug text, as mirvok_radar_io::to_json reads it: a record is an object
// with its name under "@type" and its fields, keys in byte order; Name(x) is {"Name": x}; Some(x)
// is x; None, NaN and infinities are null; a bare name is a string; pairs are arrays.
struct JsonWriter {
  // A reference, so the sink must outlive the writer. Output goes straight into it, and each
  // begin_object or begin_array needs its matching end before the method returns.
  ValueSink& out;
  // Applies at every depth of the walk, since nested values are written by this same object.
  bool elide;

  void boolean(bool v) { out.boolean(v); }
  template <class I>
  void integer(I v) {
    if constexpr (std::is_signed_v<I>) {
      // Only negative values take the signed call. A non-negative int16_t 5 reaches the sink
      // exactly as a uint32_t 5 does, so the declared signedness of a field doesn't show in the
      // output.
      if (v < 0) {
        out.integer(v);
        return;
      }
    }
    out.unsigned_integer(static_cast<uint64_t>(v));
  }
  template <class F>
  void floating(F v) {
    if (std::isfinite(v)) out.real(read_back(v));
    else out.null();
  }
  void string(const std::string& v) { out.text(read_back(std::string_view(v))); }
  void atom(std::string_view text) { out.text(text); }
  template <class L>
  void list(const L& v) {
    using E = std::decay_t<decltype(*std::begin(v))>;
    const size_t n = std::size(v);
    // The length test comes first and spares short lists the scan. 64 numbers are still written in
    // full, while 65 become {"elided_values": 65}. Lists of records or strings are never elided,
    // whatever their length.
    if (elide && n > 64 && std::all_of(std::begin(v), std::end(v), [](const E& e) { return is_number(e); })) {
      out.begin_object();
      out.key("elided_values");
      out.unsigned_integer(n);
      out.end_object();
    } else if constexpr (is_one_of<E, uint8_t, int16_t, uint16_t, int32_t, uint32_t>) {
      // These element types go to the sink as one span over the list's own storage, which spares a
      // call per value. Vectors and arrays are contiguous, as this needs.
      out.integers(std::span<const E>(std::data(v), n));
    } else {
      // Everything else is walked one by one, including floats, which need `read_back` and the
      // null for non-finite values.
      out.begin_array();
      for (const auto& e : v) walk(*this, e);
      out.end_array();
    }
  }
  void none() { out.null(); }
  template <class T>
  void some(const T& v) {
    // The wrapper is dropped, so a filled optional can't be told from a plain value of the same
    // content.
    walk(*this, v);
  }
  template <class A, class B>
  void pair(const A& a, const B& b) {
    out.begin_array();
    walk(*this, a);
    walk(*this, b);
    out.end_array();
  }
  template <class T>
  void named(std::string_view name, const T& v) {
    // The object has this one key and no "@type": OperationalMode 7 becomes {"Other": 7}.
    out.begin_object();
    out.key(name);
    walk(*this, v);
    out.end_object();
  }
  template <class T>
  void record(const T& v) {
    // Static, so that `std::get<order[K]>(list)` below can use it as a constant inside the lambda.
    static constexpr auto list = Fields<T>::list();
    if constexpr (std::tuple_size_v<decltype(list)> == 0) {
      out.text(Fields<T>::name);
    } else {
      out.begin_object();
      // '@' is 0x40 and sorts before the lower-case letters that the field names begin with, so
      // writing this key first keeps the object's keys in byte order.
      out.key("@type");
      out.text(Fields<T>::name);
      // Computed once per record type at compile time. The index sequence then expands to one key
      // and one value per field in sorted order, with no lookup while writing.
      static constexpr auto order = sorted_fields<T>();
      [&]<size_t... K>(std::index_sequence<K...>) {
        ((out.key(std::get<order[K]>(list).name), walk(*this, v.*(std::get<order[K]>(list).member))), ...);
      }(std::make_index_sequence<order.size()>());
      out.end_object();
    }
  }
};

// The member's C++ name is also its printed name and JSON key, so renaming a member changes both
// outputs. `S` comes from the macro around it, which is why this works only inside a field list.
#define L3_F(m) Field<S, decltype(S::m)>{#m, &S::m}
// NAME is given apart from T, so a type can be renamed or nested in another namespace without
// changing what is printed.
#define L3_RECORD(T, NAME, ...)                                                 \
  template <>                                                                   \
  struct Fields<T> {                                                            \
    using S = T;                                                                \
    static constexpr std::string_view name = NAME;                              \
    static constexpr auto list() { return std::make_tuple(__VA_ARGS__); }       \
  };
// The empty tuple sends both writers down their branch for records without fields: a bare name in
// the text and a string in JSON.
#define L3_EMPTY(T, NAME)                                                        \
  template <>                                                                   \
  struct Fields<T> {                                                            \
    static constexpr std::string_view name = NAME;                              \
    static constexpr auto list() { return std::tuple<>(); }                     \
  };
// The list still holds the one member, because `walk` fetches the value through it. `newtype`
// serves only as a marker and its value isn't read.
#define L3_NEWTYPE(T, NAME, m)                                                  \
  template <>                                                                   \
  struct Fields<T> {                                                            \
    using S = T;                                                                \
    static constexpr bool newtype = true;                                       \
    static constexpr std::string_view name = NAME;                              \
    static constexpr auto list() { return std::make_tuple(L3_F(m)); }           \
  };
// Hands the walk on to the member, so the wrapper leaves no trace in either output: a Packet
// prints just as the variant inside it does.
#define L3_TRANSPARENT(T, m)                                                    \
  template <>                                                                   \
  struct Fields<T> {                                                            \
    template <class W>                                                          \
    static void render(W& w, const T& v) { walk(w, v.m); }                      \
  };
// Takes one name for each alternative, in the variant's order. The index is used without a bounds
// check, so adding an alternative means adding its name at the same position.
#define L3_VARIANT(V, ...)                                                      \
  template <>                                                                   \
  struct VariantNames<V> {                                                      \
    static constexpr std::string_view names[] = {__VA_ARGS__};                  \
  };

namespace h = header;
namespace m = messages;
namespace b = blocks;
namespace p = packets;
namespace g = packets::generic;
namespace sy = packets::symbols;
namespace ve = packets::vectors;

// The specializations stand above the `debug_string` and `write_json` functions because each must
// be declared before the first use that instantiates it. A type that has none falls back to the
// empty Fields<T> and stops the build in `record`, where its name is looked up.
template <>
struct Fields<mirvok_radar_core::model::Instant> {
  template <class W>
  static void render(W& w, const mirvok_radar_core::model::Instant& t) {
    const auto ymd = t.date();
    // The date parts are turned into plain integers so that the zero-padding formats apply, as in
    // 2024-03-07T05:09:00Z.
    w.atom(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                       t.hour(), t.minute(), t.second()));
  }
};
template <>
struct Fields<h::OperationalMode> {
  template <class W>
  static void render(W& w, const h::OperationalMode& v) {
    // Numbers without a name of their own keep their value, so nothing is lost: 7 prints as
    // Other(7).
    switch (v.value) {
      case 0: w.atom("Maintenance"); break;
      case 1: w.atom("ClearAir"); break;
      case 2: w.atom("Precipitation"); break;
      default: w.named("Other", v.value);
    }
  }
};
template <>
struct Fields<b::GraphicLayout> {
  template <class W>
  static void render(W& w, b::GraphicLayout v) {
    // Every value but Pages prints as CellTrend, so a further layout would need its own branch
    // here.
    w.atom(v == b::GraphicLayout::Pages ? "Pages" : "CellTrend");
  }
};
template <>
struct Fields<b::TabularLayout> {
  template <class W>
  static void render(W& w, b::TabularLayout v) {
    // RadarCodedMessage is the fallback for whatever is neither of the first two.
    w.atom(v == b::TabularLayout::Block ? "Block" : v == b::TabularLayout::StandAlone ? "StandAlone" : "RadarCodedMessage");
  }
};

// The order of the entries is the order of the debug text, while JSON sorts its keys itself. A
// member left out of its list appears in neither form, so a new member has to be added here too.
L3_RECORD(h::TextHeader, "TextHeader", L3_F(noaaport_sequence), L3_F(wmo_heading), L3_F(data_designator),
          L3_F(originator), L3_F(day_time), L3_F(indicator), L3_F(awips_id), L3_F(zlib_frames),
          L3_F(communications_control_block), L3_F(zlib_wmo_heading), L3_F(zlib_awips_id))
L3_RECORD(h::MessageHeader, "MessageHeader", L3_F(code), L3_F(date), L3_F(time), L3_F(length), L3_F(source_id),
          L3_F(destination_id), L3_F(num_blocks))
L3_RECORD(h::ProductDescription, "ProductDescription", L3_F(latitude_deg), L3_F(longitude_deg), L3_F(height_ft),
          L3_F(product_code), L3_F(operational_mode), L3_F(vcp), L3_F(sequence_number), L3_F(volume_scan_number),
          L3_F(volume_scan_time), L3_F(generation_time), L3_F(elevation_number), L3_F(halfwords), L3_F(version),
          L3_F(spot_blank), L3_F(symbology_offset), L3_F(graphic_offset), L3_F(tabular_offset), L3_F(compressed))

L3_RECORD(m::TextMessage, "TextMessage", L3_F(text_header), L3_F(text))
L3_NEWTYPE(m::RdaOperability, "RdaOperability", value)
L3_NEWTYPE(m::RdaStatus, "RdaStatus", value)
L3_NEWTYPE(m::RdaAlarms, "RdaAlarms", value)
L3_NEWTYPE(m::DataTransmission, "DataTransmission", value)
L3_NEWTYPE(m::RpgOperability, "RpgOperability", value)
L3_NEWTYPE(m::RpgAlarms, "RpgAlarms", value)
L3_NEWTYPE(m::RpgStatus, "RpgStatus", value)
L3_NEWTYPE(m::RpgNarrowband, "RpgNarrowband", value)
L3_NEWTYPE(m::ProductAvailability, "ProductAvailability", value)
L3_NEWTYPE(m::ClutterMitigation, "ClutterMitigation", value)
L3_NEWTYPE(m::VcpSupplemental, "VcpSupplemental", value)
L3_RECORD(m::SupplementalCuts, "SupplementalCuts", L3_F(halfwords))
L3_RECORD(m::GeneralStatusMessage, "GeneralStatusMessage", L3_F(text_header), L3_F(message_header), L3_F(block_length),
          L3_F(mode), L3_F(rda_operability), L3_F(vcp), L3_F(elevation_cuts), L3_F(elevations_deg), L3_F(rda_status),
          L3_F(rda_alarms), L3_F(data_transmission), L3_F(rpg_operability), L3_F(rpg_alarms), L3_F(rpg_status),
          L3_F(rpg_narrowband), L3_F(horizontal_calibration_db), L3_F(product_availability),
          L3_F(super_resolution_cuts), L3_F(clutter_mitigation), L3_F(vertical_calibration_db), L3_F(rda_build),
          L3_F(rda_channel), L3_F(reserved), L3_F(rpg_build), L3_F(vcp_supplemental), L3_F(supplemental_cuts),
          L3_F(halfwords))

L3_RECORD(p::radial::Radial, "Radial", L3_F(start_angle), L3_F(delta_angle))
L3_RECORD(p::RadialPacket, "RadialPacket", L3_F(code), L3_F(first_bin), L3_F(num_bins), L3_F(i_center), L3_F(j_center),
          L3_F(scale_factor), L3_F(radials), L3_F(levels))
L3_RECORD(p::raster::RasterGrid, "RasterGrid", L3_F(rows), L3_F(columns), L3_F(levels))
L3_RECORD(p::raster::RasterData, "RasterData", L3_F(op_flags), L3_F(i_start), L3_F(j_start), L3_F(x_scale),
          L3_F(x_scale_fraction), L3_F(y_scale), L3_F(y_scale_fraction), L3_F(packing))
L3_RECORD(p::raster::PrecipitationRate, "PrecipitationRate", L3_F(spares))
L3_EMPTY(p::raster::IntensityGrid, "IntensityGrid")
L3_RECORD(p::raster::DigitalRaster, "DigitalRaster", L3_F(i_start), L3_F(j_start), L3_F(i_scale), L3_F(j_scale))
L3_VARIANT(p::raster::RasterHeader, "", "", "", "")
L3_RECORD(p::RasterPacket, "RasterPacket", L3_F(code), L3_F(header), L3_F(grid))
L3_RECORD(p::DigitalPrecipPacket, "DigitalPrecipPacket", L3_F(code), L3_F(spares), L3_F(grid))

L3_RECORD(p::TextPacket, "TextPacket", L3_F(code), L3_F(color_level), L3_F(i), L3_F(j), L3_F(text))
L3_RECORD(ve::Point, "Point", L3_F(i), L3_F(j))
L3_RECORD(ve::Segment, "Segment", L3_F(begin), L3_F(end))
L3_NEWTYPE(ve::Linked, "Linked", points)
L3_NEWTYPE(ve::Unlinked, "Unlinked", segments)
L3_VARIANT(ve::Vectors, "", "")
L3_RECORD(p::VectorPacket, "VectorPacket", L3_F(code), L3_F(color_level), L3_F(vectors))
L3_NEWTYPE(p::contour::ColorLevel, "ColorLevel", level)
L3_VARIANT(p::contour::Contour, "", "Vectors")
L3_RECORD(p::ContourPacket, "ContourPacket", L3_F(code), L3_F(contour))
L3_RECORD(p::irm::Parameters, "Parameters", L3_F(values))
L3_RECORD(p::irm::StormCount, "StormCount", L3_F(count))
L3_VARIANT(p::IrmPacket, "", "")

L3_RECORD(sy::Circle, "Circle", L3_F(i), L3_F(j), L3_F(radius))
L3_RECORD(sy::Position, "Position", L3_F(i), L3_F(j))
L3_RECORD(sy::WindBarb, "WindBarb", L3_F(color_level), L3_F(x), L3_F(y), L3_F(direction_deg), L3_F(speed_kt))
L3_RECORD(sy::VectorArrow, "VectorArrow", L3_F(i), L3_F(j), L3_F(direction_deg), L3_F(arrow_length), L3_F(head_length))
L3_RECORD(sy::HdaHail, "HdaHail", L3_F(i), L3_F(j), L3_F(probability_of_hail), L3_F(probability_of_severe_hail),
          L3_F(max_hail_size_in))
L3_RECORD(sy::PointFeature, "PointFeature", L3_F(i), L3_F(j), L3_F(feature_type), L3_F(attribute))
L3_RECORD(sy::StormId, "StormId", L3_F(i), L3_F(j), L3_F(id))
L3_RECORD(sy::VolumeList, "VolumeList", L3_F(latest), L3_F(values))
L3_RECORD(sy::Trend, "Trend", L3_F(code), L3_F(volumes))
L3_RECORD(sy::CellTrend, "CellTrend", L3_F(id), L3_F(i), L3_F(j), L3_F(trends))

constexpr std::string_view SYMBOL_NAMES[] = {
    "Mesocyclone", "WindBarbs",  "VectorArrows", "CorrelatedShear", "Tvs",      "HailPositive", "HailProbable", "StormIds",
    "HdaHail",     "PointFeatures", "CellTrend", "CellTrendTimes",  "ScitPast", "ScitForecast", "StiCircles",   "Etvs",
};
template <>
struct Fields<sy::SymbolPacket> {
  template <class W>
  static void render(W& w, const sy::SymbolPacket& v) {
    // The name comes from `kind` and not from the alternative held, so kinds that store the same
    // type of data stay distinct. `kind` indexes SYMBOL_NAMES directly, which ties that table to
    // the enumerators' order: value 1 is WindBarbs.
    std::visit([&](const auto& data) { w.named(SYMBOL_NAMES[static_cast<size_t>(v.kind)], data); }, v.data);
  }
};

// Some records here print under a shorter name than their type's, such as GenericTextComponent as
// "Text" and UndecodedComponent as "Undecoded". Where a variant gives an empty name, that record
// name is the only label in the output.
L3_RECORD(g::GenericParameter, "GenericParameter", L3_F(id), L3_F(attributes))
L3_RECORD(g::GenericProduct, "GenericProduct", L3_F(name), L3_F(description), L3_F(product_code), L3_F(product_type),
          L3_F(generation_time), L3_F(radar_name), L3_F(radar_latitude), L3_F(radar_longitude), L3_F(radar_height),
          L3_F(volume_time), L3_F(elevation_time), L3_F(elevation_angle), L3_F(volume_number), L3_F(operational_mode),
          L3_F(vcp), L3_F(elevation_number), L3_F(compression), L3_F(uncompressed_size), L3_F(parameters),
          L3_F(external_spares))
L3_RECORD(g::GenericRadial, "GenericRadial", L3_F(azimuth), L3_F(elevation), L3_F(width), L3_F(num_bins),
          L3_F(attributes), L3_F(values))
L3_RECORD(g::GenericRadialComponent, "GenericRadialComponent", L3_F(description), L3_F(bin_size),
          L3_F(range_to_first_bin), L3_F(parameters), L3_F(radials))
L3_VARIANT(decltype(g::GenericValues::values), "Int", "Float", "Double")
L3_TRANSPARENT(g::GenericValues, values)
L3_RECORD(g::GenericData, "GenericData", L3_F(attributes), L3_F(values))
L3_RECORD(g::GenericTextComponent, "Text", L3_F(parameters), L3_F(text))
L3_RECORD(g::GenericGridComponent, "GenericGridComponent", L3_F(dimensions), L3_F(grid_type), L3_F(parameters), L3_F(data))
L3_RECORD(g::GenericAreaComponent, "GenericAreaComponent", L3_F(parameters), L3_F(area_type), L3_F(points))
L3_RECORD(g::GenericTableComponent, "GenericTableComponent", L3_F(parameters), L3_F(title), L3_F(columns), L3_F(rows),
          L3_F(column_labels), L3_F(row_labels), L3_F(entries))
L3_RECORD(g::GenericEventComponent, "GenericEventComponent", L3_F(parameters), L3_F(components))
L3_RECORD(g::UndecodedComponent, "Undecoded", L3_F(kind), L3_F(bytes))
L3_VARIANT(decltype(g::GenericComponent::value), "Radial", "", "Grid", "Area", "Table", "Event", "")
L3_TRANSPARENT(g::GenericComponent, value)
L3_RECORD(g::GenericPacket, "GenericPacket", L3_F(code), L3_F(product), L3_F(components))

L3_RECORD(p::UnknownPacket, "Unknown", L3_F(code), L3_F(bytes))
L3_VARIANT(decltype(p::Packet::value), "Radial", "Raster", "DigitalPrecip", "Generic", "Text", "Symbol", "Vectors",
           "Contour", "Irm", "")
L3_TRANSPARENT(p::Packet, value)

L3_RECORD(b::Symbology, "Symbology", L3_F(layers))
L3_RECORD(b::GraphicPage, "GraphicPage", L3_F(number), L3_F(packets))
L3_RECORD(b::GraphicAlphanumeric, "GraphicAlphanumeric", L3_F(pages), L3_F(layout))
L3_RECORD(b::TextPage, "TextPage", L3_F(lines))
L3_RECORD(b::TabularAlphanumeric, "TabularAlphanumeric", L3_F(message_header), L3_F(description), L3_F(pages),
          L3_F(layout), L3_F(bytes))
L3_RECORD(b::Blocks, "Blocks", L3_F(symbology), L3_F(graphic), L3_F(tabular))
L3_RECORD(Level3Product, "Level3Product", L3_F(text_header), L3_F(message_header), L3_F(description), L3_F(blocks))
L3_VARIANT(decltype(Level3Message::value), "Product", "GeneralStatus", "Text")
L3_TRANSPARENT(Level3Message, value)

template <class T>
std::string render(const T& v) {
  TextWriter w;
  walk(w, v);
  // `w.out` is a member and not a local variable of its own, so returning it without std::move
  // would copy the whole text.
  return std::move(w.out);
}

template <class T>
void json_form(const T& v, ValueSink& out, bool elide) {
  // The writer lives for this one call and keeps nothing between calls. The value goes to the sink
  // at whatever position the caller has opened.
  JsonWriter w{out, elide};
  walk(w, v);
}

template <class F>
std::string float_form(F v) {
  // These have to leave first: to_chars spells them without an exponent, and the splitting at 'e'
  // further down counts on finding one. The sign of a NaN is dropped.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Large enough for both formats: the fixed form is used only from 1e-4 up to 1e16, so it never
  // runs to hundreds of digits.
  char buf[64];
  const F mag = std::fabs(v);
  // Zero is named separately because it lies below 1e-4. Negative zero takes this branch as well
  // and keeps its sign as "-0.0".
  if (mag == 0 || (mag >= F(1e-4) && mag < F(1e16))) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    // to_chars writes a whole number without a point, so 1 becomes "1.0" and still reads as a
    // floating-point value.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // to_chars writes the exponent with a sign and at least two digits. The steps below drop the
  // plus and the leading zeros: "1e+16" becomes "1e16" and "1.5e-05" becomes "1.5e-5".
  const size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  const bool negative = exp[0] == '-';
  exp.erase(0, 1);
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mantissa + "e" + (negative ? "-" : "") + exp;
}

}  // namespace

// The overloads stay separate so that a float is printed with its own shortest digits and isn't
// widened to double first.
std::string debug_float(double v) { return float_form(v); }
std::string debug_float(float v) { return float_form(v); }

// The walk and its writers are private to this file, so these overloads are the only way in. A
// record type that callers should print directly needs its own overload here and in the header.
std::string debug_string(const Level3Message& v) { return render(v); }
std::string debug_string(const Level3Product& v) { return render(v); }
std::string debug_string(const header::TextHeader& v) { return render(v); }
std::string debug_string(const header::MessageHeader& v) { return render(v); }
std::string debug_string(const header::ProductDescription& v) { return render(v); }
std::string debug_string(const messages::GeneralStatusMessage& v) { return render(v); }
std::string debug_string(const messages::TextMessage& v) { return render(v); }
std::string debug_string(const packets::Packet& v) { return render(v); }
std::string debug_string(const packets::generic::GenericComponent& v) { return render(v); }

// The forms without an `elide` parameter always write their arrays in full, even beyond 64
// numbers.
void write_json(const header::TextHeader& v, ValueSink& out) { json_form(v, out, false); }
void write_json(const header::MessageHeader& v, ValueSink& out) { json_form(v, out, false); }
void write_json(const header::ProductDescription& v, ValueSink& out) { json_form(v, out, false); }
void write_json(const messages::GeneralStatusMessage& v, ValueSink& out) { json_form(v, out, false); }
void write_json(const packets::Packet& v, ValueSink& out, bool elide) { json_form(v, out, elide); }
void write_record_json(const packets::Packet& v, ValueSink& out, bool elide) {
  // Visiting the variant here skips the names that `walk` would add, so a radial packet starts at
  // its own object with "@type" and not at {"Radial": ..}. A symbol packet still gets the key for
  // its kind, which its own `render` writes.
  std::visit([&](const auto& record) { json_form(record, out, elide); }, v.value);
}

}  // namespace mirvok_radar_io_level3::debug
