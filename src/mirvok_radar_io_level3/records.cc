/*
 * Renders decoded packets and generic components into one-line text records, collected in `lines`.
 * `packet` picks a format by packet type and hands symbols to `symbol` and generic parts to
 * `component`; all of them finish through `push`, which enforces the total size. A parent's line
 * is pushed before those of its children, whose labels extend the parent's label. Packets and
 * components draw sweep numbers from one shared counter, so the order of calls decides the
 * numbering. Errors from `push` pass straight up and end the rendering.
 */
#include "mirvok_radar_io_level3/records.h"

#include <fmt/format.h>

#include "mirvok_radar_base/float_text.h"
#include "mirvok_radar_io_level3/debug.h"

namespace mirvok_radar_io_level3::records {

using mirvok_radar_base::fail;
using mirvok_radar_base::shortest_float_text;
using mirvok_radar_base::Status;

namespace {

// Floating-point values take their shortest text, so 1.0 becomes "1" and 0.25 stays "0.25"; other
// types use plain formatting.
template <class T>
std::string num(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return shortest_float_text(v);
  } else {
    return fmt::format("{}", v);
  }
}

// Two lower-case digits per byte, leading zeros kept and no separators: bytes 0x00, 0x1B, 0x0A
// give "001b0a".
std::string hex_bytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

// Linked points are written as pairs and unlinked segments as four numbers, begin then end. Each
// item brings its own leading space, so an empty list adds nothing to the record.
void append_vectors(std::string& r, const packets::vectors::Vectors& v) {
  if (const auto* l = std::get_if<packets::vectors::Linked>(&v)) {
    for (const auto& p : l->points) fmt::format_to(std::back_inserter(r), " {},{}", p.i, p.j);
  } else {
    for (const auto& s : std::get<packets::vectors::Unlinked>(v).segments)
      fmt::format_to(std::back_inserter(r), " {},{},{},{}", s.begin.i, s.begin.j, s.end.i, s.end.j);
  }
}

// Storm cell packets get their code from the alternative they hold and symbols from their kind;
// the remaining types carry it as a field.
template <class T>
uint16_t pk_code(const T& pk) {
  using namespace packets;
  if constexpr (std::is_same_v<T, IrmPacket>) {
    return std::holds_alternative<irm::StormCount>(pk) ? 31 : 30;
  } else if constexpr (std::is_same_v<T, SymbolPacket>) {
    return symbols::symbol_code(pk.kind);
  } else {
    return pk.code;
  }
}

}  // namespace

// `quoted_units` decides what must be escaped, and the switch only picks the spelling. Unescaped
// units are copied byte for byte, which keeps two-byte sequences whole.
std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  quoted_units(text, [&](uint32_t cp, std::string_view bytes, bool escaped) {
    if (!escaped) {
      out.append(bytes);
      return;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
    }
  });
  out.push_back('"');
  return out;
}

std::string code_text(uint16_t code) { return code <= 255 ? fmt::format("{}", code) : fmt::format("0x{:04X}", code); }

// Id and attributes are quoted separately, so an equals sign inside the attributes cannot be
// confused with the separator: id x with attributes u=1 gives ["x"="u=1"]. An empty list gives [].
std::string parameters(const std::vector<packets::generic::GenericParameter>& list) {
  std::string out = "[";
  for (size_t k = 0; k < list.size(); ++k) {
    if (k > 0) out.push_back(',');
    out += quote(list[k].id) + "=" + quote(list[k].attributes);
  }
  return out + "]";
}

// Quoting each entry keeps a comma inside a text distinct from the commas between entries.
std::string quoted(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t k = 0; k < list.size(); ++k) {
    if (k > 0) out.push_back(',');
    out += quote(list[k]);
  }
  return out + "]";
}

template <class T>
std::string join(const std::vector<T>& values) {
  std::string out;
  for (size_t k = 0; k < values.size(); ++k) {
    if (k > 0) out.push_back(',');
    out += num(values[k]);
  }
  return out;
}
// The template body is visible in this source file alone, so other sources can link `join` just
// for the element types instantiated here. A new element type used elsewhere needs its own line.
template std::string join(const std::vector<int32_t>&);
template std::string join(const std::vector<int16_t>&);
template std::string join(const std::vector<float>&);
template std::string join(const std::vector<double>&);

std::string volume_list(const packets::symbols::VolumeList& list) {
  return fmt::format("{}:{}", list.latest, join(list.values));
}

// Each record counts its length plus one. The count is raised before the test, so a refused record
// stays counted and later pushes fail too. Reaching the limit exactly is allowed: with 3 bytes
// left "ab" is stored, and then even an empty record is refused.
Status<Level3Error> Records::push(std::string record) {
  rendered_bytes += record.size() + 1;
  if (rendered_bytes > RENDER_LIMIT)
    return fail(Level3Error::message_error(static_cast<int16_t>(product_code),
                                           fmt::format("display packets render to more than {} bytes", RENDER_LIMIT)));
  lines.push_back(std::move(record));
  return {};
}

// `unconverted` tells whether gridded data has no sweep of its own. If false, the record merely
// points to a sweep number; if true, the contents are written out in full, since the record would
// otherwise lose them.
Status<Level3Error> Records::packet(std::string_view label, const packets::Packet& packet, bool unconverted) {
  using namespace packets;
  return std::visit(
      [&](const auto& pk) -> Status<Level3Error> {
        using T = std::decay_t<decltype(pk)>;
        // Generic packets return from this branch themselves, because they produce one line for
        // the product and then further lines for each component.
        if constexpr (std::is_same_v<T, GenericPacket>) {
          const auto& g = pk.product;
          std::string r = fmt::format(
              "{} {} name={} description={} product_code={} product_type={} generation_time={} radar_name={} "
              "latitude={} longitude={} height={} volume_time={} elevation_time={} elevation_angle={} "
              "volume_number={} operational_mode={} vcp={} elevation_number={} compression={} uncompressed_size={} "
              "parameters=",
              label, code_text(pk.code), quote(g.name), quote(g.description), g.product_code, g.product_type,
              g.generation_time, quote(g.radar_name), num(g.radar_latitude), num(g.radar_longitude),
              num(g.radar_height), g.volume_time, g.elevation_time, num(g.elevation_angle), g.volume_number,
              g.operational_mode, g.vcp, g.elevation_number, g.compression, g.uncompressed_size);
          r += parameters(g.parameters);
          fmt::format_to(std::back_inserter(r), " components={}", pk.components.size());
          // Written just when present, so the number of fields in this record can differ between
          // products.
          if (g.external_spares)
            r += " external_spares=" + join(std::vector<int32_t>(g.external_spares->begin(), g.external_spares->end()));
          // The header line goes in before the components, and `r` is moved from here, so nothing
          // may be appended to it afterwards. The components inherit `unconverted` and are
          // labelled .c0, .c1 and so on.
          MIRVOK_TRY(push(std::move(r)));
          const std::string code = code_text(pk.code);
          for (size_t k = 0; k < pk.components.size(); ++k)
            MIRVOK_TRY(component(fmt::format("{}.c{}", label, k), code, pk.components[k], unconverted));
          return {};
        } else {
          std::string r = fmt::format("{} {}", label, code_text(pk_code(pk)));
          if constexpr (std::is_same_v<T, RadialPacket> || std::is_same_v<T, RasterPacket> ||
                        std::is_same_v<T, DigitalPrecipPacket>) {
            // The counter advances only on this path. Raising it for unconverted data would shift
            // the number of every later sweep.
            if (!unconverted) {
              fmt::format_to(std::back_inserter(r), " sweep {}", next_sweep++);
            } else {
              r += " unconverted " + debug::debug_string(packet);
            }
          } else if constexpr (std::is_same_v<T, TextPacket>) {
            // The colour level is optional and has no marker, so a text record has either three or
            // four fields after the code.
            if (pk.color_level) fmt::format_to(std::back_inserter(r), " {}", *pk.color_level);
            fmt::format_to(std::back_inserter(r), " {} {} {}", pk.i, pk.j, quote(pk.text));
          } else if constexpr (std::is_same_v<T, VectorPacket>) {
            if (pk.color_level) fmt::format_to(std::back_inserter(r), " {}", *pk.color_level);
            append_vectors(r, pk.vectors);
          } else if constexpr (std::is_same_v<T, ContourPacket>) {
            if (const auto* c = std::get_if<contour::ColorLevel>(&pk.contour)) {
              fmt::format_to(std::back_inserter(r), " {}", c->level);
            } else {
              append_vectors(r, std::get<vectors::Vectors>(pk.contour));
            }
          } else if constexpr (std::is_same_v<T, IrmPacket>) {
            if (const auto* c = std::get_if<irm::StormCount>(&pk)) {
              fmt::format_to(std::back_inserter(r), " {}", c->count);
            } else {
              for (float v : std::get<irm::Parameters>(pk).values) r += " " + num(v);
            }
          } else if constexpr (std::is_same_v<T, UnknownPacket>) {
            // The bytes include the packet's own code: code 27 followed by 0x0A is shown as
            // 001b0a.
            r += " unknown " + hex_bytes(pk.bytes);
          } else if constexpr (std::is_same_v<T, SymbolPacket>) {
            // Symbols leave here because they may have nested packets to write after their own
            // line; falling through would push the record a second time.
            return symbol(label, std::move(r), pk);
          }
          return push(std::move(r));
        }
      },
      packet.value);
}

// `r` arrives holding the label and code, and the fields are appended according to the element
// type of the data.
Status<Level3Error> Records::symbol(std::string_view label, std::string r, const packets::symbols::SymbolPacket& pk) {
  using namespace packets::symbols;
  // The inserter appends to `r` by reference and keeps no position, so it can be mixed freely with
  // `r +=`. It must not be used once `r` has been moved into `push`.
  auto out = std::back_inserter(r);
  std::visit(
      [&](const auto& data) {
        using D = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<D, std::vector<Circle>>) {
          for (const auto& c : data) fmt::format_to(out, " {},{},{}", c.i, c.j, c.radius);
        } else if constexpr (std::is_same_v<D, std::vector<Position>>) {
          for (const auto& c : data) fmt::format_to(out, " {},{}", c.i, c.j);
        } else if constexpr (std::is_same_v<D, std::vector<WindBarb>>) {
          for (const auto& c : data) fmt::format_to(out, " {},{},{},{},{}", c.color_level, c.x, c.y, c.direction_deg, c.speed_kt);
        } else if constexpr (std::is_same_v<D, std::vector<VectorArrow>>) {
          for (const auto& c : data) fmt::format_to(out, " {},{},{},{},{}", c.i, c.j, c.direction_deg, c.arrow_length, c.head_length);
        } else if constexpr (std::is_same_v<D, std::vector<HdaHail>>) {
          for (const auto& c : data)
            fmt::format_to(out, " {},{},{},{},{}", c.i, c.j, c.probability_of_hail, c.probability_of_severe_hail, c.max_hail_size_in);
        } else if constexpr (std::is_same_v<D, std::vector<PointFeature>>) {
          for (const auto& c : data) fmt::format_to(out, " {},{},{},{}", c.i, c.j, c.feature_type, c.attribute);
        } else if constexpr (std::is_same_v<D, std::vector<StormId>>) {
          for (const auto& c : data) fmt::format_to(out, " {},{},{}", c.i, c.j, quote(c.id));
        } else if constexpr (std::is_same_v<D, CellTrend>) {
          fmt::format_to(out, " {} {} {}", quote(data.id), data.i, data.j);
          for (const auto& t : data.trends) fmt::format_to(out, " {}:{}", t.code, volume_list(t.volumes));
        } else if constexpr (std::is_same_v<D, VolumeList>) {
          r += " " + volume_list(data);
        } else {
          // The remaining alternative is a list of nested packets; just their count belongs on
          // this line.
          fmt::format_to(out, " nested={}", data.size());
        }
      },
      pk.data);
  MIRVOK_TRY(push(std::move(r)));
  // Nested packets follow their parent as label.0, label.1 and so on. They are passed as
  // unconverted whatever the parent was, so a nested radial is printed in full and takes no sweep
  // number.
  if (const auto* nested = std::get_if<std::vector<packets::Packet>>(&pk.data)) {
    for (size_t k = 0; k < nested->size(); ++k) MIRVOK_TRY(packet(fmt::format("{}.{}", label, k), (*nested)[k], true));
  }
  return {};
}

// Writes one component and, for an event, its inner components by recursion. `code` is the text of
// the enclosing packet's code, repeated on each of these lines.
Status<Level3Error> Records::component(std::string_view label, std::string_view code, const packets::generic::GenericComponent& c,
                                       bool unconverted) {
  using namespace packets::generic;
  std::string r = fmt::format("{} {}", label, code);
  auto out = std::back_inserter(r);
  // Remembered during the visit so that the children are rendered after the event's own line is
  // pushed. It points into `c`, which outlives the call.
  const GenericEventComponent* event = nullptr;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, GenericRadialComponent>) {
          if (!unconverted) {
            fmt::format_to(out, " radial sweep {}", next_sweep++);
            // This leaves the lambda only; the short record is still pushed below.
            return;
          }
          fmt::format_to(out, " radial description={} bin_size={} range_to_first_bin={} parameters=", quote(v.description),
                         num(v.bin_size), num(v.range_to_first_bin));
          r += parameters(v.parameters);
          fmt::format_to(out, " radials={}", v.radials.size());
          // Each radial is a group of azimuth, elevation, width, bin count and quoted attributes,
          // with its values after the colon.
          for (const auto& rad : v.radials)
            fmt::format_to(out, " {},{},{},{},{}:{}", num(rad.azimuth), num(rad.elevation), num(rad.width), rad.num_bins,
                           quote(rad.attributes), join(rad.values));
        } else if constexpr (std::is_same_v<V, GenericTextComponent>) {
          r += " text parameters=" + parameters(v.parameters) + " " + quote(v.text);
        } else if constexpr (std::is_same_v<V, GenericGridComponent>) {
          fmt::format_to(out, " grid type={} dimensions={} parameters=", v.grid_type, join(v.dimensions));
          r += parameters(v.parameters);
          r += " attributes=" + quote(v.data.attributes) + " values=";
          // The grid values are themselves a variant of vectors, so a second visit selects the
          // `join` for their element type.
          std::visit([&](const auto& vals) { r += join(vals); }, v.data.values.values);
        } else if constexpr (std::is_same_v<V, GenericAreaComponent>) {
          fmt::format_to(out, " area type={} parameters=", v.area_type);
          r += parameters(v.parameters) + " points=";
          // A space separates points and a comma the two coordinates, so (1, 2) and (3, 4) give
          // "1,2 3,4".
          for (size_t k = 0; k < v.points.size(); ++k)
            r += (k > 0 ? " " : "") + num(v.points[k].first) + "," + num(v.points[k].second);
        } else if constexpr (std::is_same_v<V, GenericTableComponent>) {
          fmt::format_to(out, " table {} columns={} rows={} parameters=", quote(v.title), v.columns, v.rows);
          r += parameters(v.parameters);
          r += " column_labels=" + quoted(v.column_labels) + " row_labels=" + quoted(v.row_labels) + " entries=" + quoted(v.entries);
        } else if constexpr (std::is_same_v<V, GenericEventComponent>) {
          r += " event parameters=" + parameters(v.parameters);
          fmt::format_to(out, " components={}", v.components.size());
          event = &v;
        } else {
          // A component of an undecoded kind keeps its kind and raw bytes, so its content still
          // reaches the output.
          fmt::format_to(out, " undecoded kind={} ", v.kind);
          r += hex_bytes(v.bytes);
        }
      },
      c.value);
  MIRVOK_TRY(push(std::move(r)));
  if (event != nullptr) {
    // Components inside an event are always written as unconverted, so inner radials list their
    // data and leave the sweep counter alone.
    for (size_t k = 0; k < event->components.size(); ++k)
      MIRVOK_TRY(component(fmt::format("{}.c{}", label, k), code, event->components[k], true));
  }
  return {};
}

}  // namespace mirvok_radar_io_level3::records
