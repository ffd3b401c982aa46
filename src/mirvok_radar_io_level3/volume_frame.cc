// The volume of a Level III product: its frame (site, times, names, global attributes carrying
// everything the product holds beyond its data arrays) and the conversion of its data arrays.
#include <cmath>

#include <fmt/format.h>

#include "mirvok_radar_base/float_text.h"
#include "mirvok_radar_io_level3/params.h"
#include "mirvok_radar_io_level3/products.h"
#include "mirvok_radar_io_level3/records.h"
#include "mirvok_radar_io_level3/volume.h"

namespace mirvok_radar_io_level3::volume {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using model::ArrayBuf;
using model::AttrValue;
using model::ScalarValue;

namespace {

// Upper bound on the sweeps of one volume, tested in to_volume before anything is converted: 1024
// arrays pass, 1025 are refused.
constexpr size_t MAX_ARRAYS = 1024;
// 64 MiB, compared with the summed results of estimate. A total equal to the limit still passes.
constexpr uint64_t VOLUME_LIMIT = 67'108'864;

// Formats a UTC instant with the fixed offset "+00:00". The fraction is left out when the
// nanoseconds are zero; otherwise it has 3, 6 or 9 digits.
std::string rfc3339(const model::Instant& t) {
  const auto ymd = t.date();
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                              unsigned(ymd.day()), t.hour(), t.minute(), t.second());
  if (const uint32_t ns = t.subsec_nanos(); ns != 0) {
    // Starts from nine zero-padded digits and drops trailing groups of three zeros: 500000000 ns
    // becomes ".500", 1500000 ns becomes ".001500", and 1 ns keeps all nine digits.
    std::string frac = fmt::format("{:09}", ns);
    while (frac.size() > 3 && frac.compare(frac.size() - 3, 3, "000") == 0) frac.resize(frac.size() - 3);
    s += "." + frac;
  }
  return s + "+00:00";
}

// Clamps at UINT64_MAX instead of wrapping, so an enormous size can't come out as a small sum that
// passes the volume limit.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// The builtin returns true when the product doesn't fit in 64 bits, and the result is then clamped
// for the same reason as in sat_add.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Works out the memory one array may need from element counts alone, without allocating anything,
// so that to_volume can refuse a product before converting it. Each ray or row is charged 64 bytes
// on top of its cells.
uint64_t estimate(const Level3Product& p, const DataArray& a) {
  return std::visit(
      [&](const auto& v) -> uint64_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, DataArray::Radial>) {
          // 360 radials with 82800 levels count as 360 x 64 + 82800 = 105840 bytes.
          return sat_add(sat_mul(64, v.packet->radials.size()), v.packet->levels.size());
        } else if constexpr (std::is_same_v<V, DataArray::GenericRadial>) {
          // Generic radials may differ in length, so the field is charged as a full rectangle: the
          // number of rays times the longest ray, at 4 bytes a cell. The attribute text and the
          // values themselves are added on top.
          uint64_t gates = 0, bytes = 0;
          for (const auto& r : v.component->radials) {
            // A ray counts for the smaller of the values present and the bins declared. A negative
            // num_bins counts as 0, which keeps it from turning into a huge unsigned number.
            gates = std::max<uint64_t>(gates, std::min<uint64_t>(r.values.size(), r.num_bins > 0 ? r.num_bins : 0));
            bytes = sat_add(bytes, sat_add(r.attributes.size(), sat_mul(4, r.values.size())));
          }
          const uint64_t n = v.component->radials.size();
          return sat_add(sat_add(sat_mul(sat_mul(4, n), gates), bytes), sat_mul(64, n));
        } else if constexpr (std::is_same_v<V, DataArray::Raster>) {
          const auto& g = v.packet->grid;
          const uint64_t cells = g.levels.size();
          // 17 bytes a cell are one level byte plus the two doubles, latitude and longitude, that
          // place_on_national_grid stores for it.
          if (v.packet->code == 18) return sat_add(sat_mul(17, cells), sat_mul(64, g.rows));
          // Product 53 is redrawn in a window that shifts each row by one column against the next,
          // so the output is wider than the raster. The rows x rows term pays for that widening.
          if (p.description.product_code == 53) return sat_add(sat_add(cells, sat_mul(g.rows, g.rows)), sat_mul(64, g.rows));
          // Most rasters give one ray per row, but the quasi-vertical profiles give one per
          // column, so the larger of the two covers both.
          return sat_add(cells, sat_mul(64, std::max(g.rows, g.columns)));
        } else {
          // A digital precipitation grid also gets a latitude and a longitude for each cell, hence
          // 17 bytes here too.
          const auto& g = v.packet->grid;
          return sat_add(sat_mul(17, g.levels.size()), sat_mul(64, g.rows));
        }
      },
      a.value);
}

// Appends without looking for an existing name, so attributes come out in the order of the calls
// and callers must keep the names distinct.
void push(model::Attrs& attrs, std::string name, AttrValue value) { attrs.emplace_back(std::move(name), std::move(value)); }

// Integers and doubles stay numeric, an instant becomes RFC 3339 text, and the remaining
// alternative must have a text member. A new alternative without one fails to compile here.
AttrValue parameter_value(const params::ParameterValue& v) {
  return std::visit(
      [](const auto& x) -> AttrValue {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, int64_t>) {
          return AttrValue(ScalarValue(x));
        } else if constexpr (std::is_same_v<X, double>) {
          return AttrValue(ScalarValue(x));
        } else if constexpr (std::is_same_v<X, model::Instant>) {
          return AttrValue(rfc3339(x));
        } else {
          return AttrValue(std::string(x.text));
        }
      },
      v);
}

// Searches the layers in order and the packets within each. The result points into the product, so
// it is valid only while p lives. Later generic packets add nothing to the global attributes,
// though data_arrays still picks up their radial components.
const packets::GenericPacket* first_generic(const Level3Product& p) {
  if (!p.blocks.symbology) return nullptr;
  for (const auto& layer : p.blocks.symbology->layers)
    for (const auto& pk : layer)
      if (const auto* g = std::get_if<packets::GenericPacket>(&pk.value)) return g;
  return nullptr;
}

}  // namespace

// Lists the convertible arrays in layer and packet order, which to_volume turns into the sweep
// numbers. The entries hold pointers into p, so p must outlive the result. Without a symbology
// block the list is empty.
std::vector<DataArray> data_arrays(const Level3Product& p) {
  std::vector<DataArray> out;
  if (!p.blocks.symbology) return out;
  const auto& layers = p.blocks.symbology->layers;
  for (size_t l = 0; l < layers.size(); ++l) {
    for (const auto& pk : layers[l]) {
      if (const auto* r = std::get_if<packets::RadialPacket>(&pk.value)) {
        out.push_back({DataArray::Radial{r}, l});
      } else if (const auto* g = std::get_if<packets::GenericPacket>(&pk.value)) {
        // One generic packet can give several arrays. k is the index among all components, not
        // just the radial ones: for text, radial, radial the two entries get 1 and 2.
        for (size_t k = 0; k < g->components.size(); ++k)
          if (const auto* rc = std::get_if<packets::generic::GenericRadialComponent>(&g->components[k].value))
            out.push_back({DataArray::GenericRadial{g, rc, k}, l});
      } else if (const auto* ra = std::get_if<packets::RasterPacket>(&pk.value)) {
        out.push_back({DataArray::Raster{ra}, l});
      } else if (const auto* dp = std::get_if<packets::DigitalPrecipPacket>(&pk.value)) {
        out.push_back({DataArray::DigitalPrecip{dp}, l});
      }
    }
  }
  return out;
}

// Builds the volume without sweeps and without sealing it. to_volume and
// radar_coded_message_volume both start from this frame, add their sweeps and then call seal.
Result<model::Volume, Level3Error> volume_frame(const Level3Product& p) {
  const auto& d = p.description;
  const auto& mh = p.message_header;
  const auto* info = products::product_info(d.product_code);
  model::Volume v;
  v.latitude = d.latitude_deg;
  v.longitude = d.longitude_deg;
  // The test is written as a negated "in range" so that a NaN coordinate, for which each
  // comparison is false, also gets the warning. The location is kept as it stands.
  if (!(std::fabs(d.latitude_deg) <= 90.0 && std::fabs(d.longitude_deg) <= 180.0)) {
    v.provenance.warn(fmt::format("the site location {} N {} E of the Product Description Block is not on Earth",
                                  mirvok_radar_base::shortest_float_text(d.latitude_deg),
                                  mirvok_radar_base::shortest_float_text(d.longitude_deg)));
  }
  // Feet to metres: 1000 ft gives 304.8 m.
  v.altitude = d.height_ft * 0.3048;
  v.scan_strategy.scan_id = d.vcp;
  v.scan_strategy.scan_name = fmt::format("VCP-{}", d.vcp);
  v.scan_strategy.vcp = d.vcp;
  v.volume_number = d.volume_scan_number;
  const auto* generic = first_generic(p);
  std::string instrument;
  // The radar name of the first generic packet takes precedence. The AWIPS identifier is consulted
  // only if that name is absent or blank.
  if (generic != nullptr) instrument = std::string(model::detail::trim_space(generic->product.radar_name));
  // The last three characters of a six-byte identifier name the site, as TLX in N0QTLX. The mask
  // test rejects a UTF-8 continuation byte (10xxxxxx) at index 3, where substr would cut a
  // character in half.
  if (instrument.empty() && p.text_header && p.text_header->awips_id && p.text_header->awips_id->size() == 6 &&
      (static_cast<unsigned char>((*p.text_header->awips_id)[3]) & 0xC0) != 0x80)
    instrument = p.text_header->awips_id->substr(3);
  v.global_attrs.instrument_name = instrument;
  // info is null for a product code the table doesn't have; title and mnemonic are then left out
  // and the conversion goes on.
  if (info != nullptr) v.global_attrs.title = std::string(info->name);
  v.global_attrs.source = d.product_code >= 180 && d.product_code <= 187 ? "TDWR Level III" : "NEXRAD Level III";
  // The reference time is cut to whole seconds.
  v.time_reference = model::floor_to_second(d.volume_scan_time);

  model::Attrs& a = v.global_attrs.attrs;
  push(a, "product_code", AttrValue(ScalarValue(d.product_code)));
  if (info != nullptr && !info->mnemonic.empty()) push(a, "product_mnemonic", AttrValue(info->mnemonic));
  if (const auto& th = p.text_header) {
    if (th->awips_id) push(a, "awips_id", AttrValue(*th->awips_id));
    push(a, "wmo_heading", AttrValue(th->wmo_heading));
    push(a, "wmo_data_designator", AttrValue(th->data_designator));
    push(a, "wmo_originator", AttrValue(th->originator));
    push(a, "wmo_day_time", AttrValue(th->day_time));
    if (th->indicator) push(a, "wmo_indicator", AttrValue(*th->indicator));
    if (th->noaaport_sequence) push(a, "noaaport_sequence", AttrValue(*th->noaaport_sequence));
    if (th->zlib_frames != 0) push(a, "zlib_frames", AttrValue(ScalarValue(th->zlib_frames)));
    if (th->communications_control_block)
      push(a, "noaaport_communications_control_block", AttrValue(ArrayBuf(*th->communications_control_block)));
    if (th->zlib_wmo_heading) push(a, "zlib_wmo_heading", AttrValue(*th->zlib_wmo_heading));
    if (th->zlib_awips_id) push(a, "zlib_awips_id", AttrValue(*th->zlib_awips_id));
  }
  push(a, "source_id", AttrValue(ScalarValue(mh.source_id)));
  push(a, "destination_id", AttrValue(ScalarValue(mh.destination_id)));
  push(a, "message_length", AttrValue(ScalarValue(mh.length)));
  push(a, "number_of_blocks", AttrValue(ScalarValue(mh.num_blocks)));
  push(a, "sequence_number", AttrValue(ScalarValue(d.sequence_number)));
  constexpr std::string_view MODES[] = {"maintenance", "clear_air", "precipitation"};
  // A mode of 3 or more reads as "unknown" instead of indexing past the end of MODES.
  push(a, "operational_mode", AttrValue(d.operational_mode < 3 ? MODES[d.operational_mode] : std::string_view("unknown")));
  push(a, "product_version", AttrValue(ScalarValue(d.version)));
  push(a, "spot_blank", AttrValue(ScalarValue(d.spot_blank)));
  push(a, "symbology_offset", AttrValue(ScalarValue(d.symbology_offset)));
  push(a, "graphic_offset", AttrValue(ScalarValue(d.graphic_offset)));
  push(a, "tabular_offset", AttrValue(ScalarValue(d.tabular_offset)));
  push(a, "generation_time", AttrValue(rfc3339(d.generation_time)));
  // A date of 0 means there is no message time, and the attribute is left out.
  if (mh.date != 0) {
    // Day 1 is 1970-01-01, so one day is taken off: date 19724 with time 0 gives
    // 2024-01-01T00:00:00. The 64-bit product matters because from day 24856 on the seconds no
    // longer fit a signed 32-bit integer. A time that Instant rejects is skipped silently.
    if (auto t = model::Instant::from_unix_seconds(int64_t{mh.date} * 86400 + mh.time - 86400))
      push(a, "message_time", AttrValue(rfc3339(*t)));
  }
  // The raw halfwords are kept next to the decoded parameters, so a reader can go back to a value
  // that the decoding below doesn't name.
  push(a, "level3_halfwords", AttrValue(ArrayBuf(std::vector<uint16_t>(d.halfwords.begin(), d.halfwords.end()))));
  for (const auto& prm : d.parameters()) push(a, fmt::format("level3_{}", prm.name), parameter_value(prm.value));
  if (generic != nullptr) {
    const auto& g = generic->product;
    push(a, "level3_generic_name", AttrValue(g.name));
    push(a, "level3_generic_description", AttrValue(g.description));
    push(a, "level3_generic_product_code", AttrValue(ScalarValue(g.product_code)));
    push(a, "level3_generic_product_type", AttrValue(ScalarValue(g.product_type)));
    push(a, "level3_generic_generation_time", AttrValue(ScalarValue(g.generation_time)));
    push(a, "level3_generic_radar_name", AttrValue(g.radar_name));
    push(a, "level3_generic_radar_latitude", AttrValue(ScalarValue(g.radar_latitude)));
    push(a, "level3_generic_radar_longitude", AttrValue(ScalarValue(g.radar_longitude)));
    push(a, "level3_generic_radar_height", AttrValue(ScalarValue(g.radar_height)));
    push(a, "level3_generic_volume_time", AttrValue(ScalarValue(g.volume_time)));
    push(a, "level3_generic_elevation_time", AttrValue(ScalarValue(g.elevation_time)));
    push(a, "level3_generic_elevation_angle", AttrValue(ScalarValue(g.elevation_angle)));
    push(a, "level3_generic_volume_number", AttrValue(ScalarValue(g.volume_number)));
    push(a, "level3_generic_operational_mode", AttrValue(ScalarValue(g.operational_mode)));
    push(a, "level3_generic_vcp", AttrValue(ScalarValue(g.vcp)));
    push(a, "level3_generic_elevation_number", AttrValue(ScalarValue(g.elevation_number)));
    push(a, "level3_generic_compression", AttrValue(ScalarValue(g.compression)));
    push(a, "level3_generic_uncompressed_size", AttrValue(ScalarValue(g.uncompressed_size)));
    push_parameters(a, "level3_generic_parameters", g.parameters);
    if (g.external_spares)
      push(a, "level3_generic_external_spares",
           AttrValue(ArrayBuf(std::vector<int32_t>(g.external_spares->begin(), g.external_spares->end()))));
    // Collects text only from the same first generic packet as the attributes above, and adds no
    // attribute when there is none.
    std::vector<std::string> texts;
    for (const auto& c : generic->components)
      if (const auto* t = std::get_if<packets::generic::GenericTextComponent>(&c.value)) texts.push_back(t->text);
    if (!texts.empty()) push(a, "level3_generic_text_components", AttrValue(ArrayBuf(std::move(texts))));
  }
  // collect_text appends to both lists across all layers. The codes are written even when empty,
  // the text only when there is some.
  std::vector<uint16_t> codes;
  std::vector<std::string> lines;
  if (p.blocks.symbology) {
    for (const auto& layer : p.blocks.symbology->layers) {
      for (const auto& pk : layer) {
        if (const auto* irm = std::get_if<packets::IrmPacket>(&pk.value)) {
          if (const auto* sc = std::get_if<packets::irm::StormCount>(irm)) {
            push(a, "level3_irm_storm_count", AttrValue(ScalarValue(sc->count)));
          } else {
            // Whatever isn't a StormCount is taken to be Parameters. std::get throws for another
            // alternative, so a new kind of IRM packet needs its own branch here.
            const auto& vals = std::get<packets::irm::Parameters>(*irm).values;
            push(a, "level3_irm_parameters", AttrValue(ArrayBuf(std::vector<float>(vals.begin(), vals.end()))));
          }
        }
      }
    }
    for (const auto& layer : p.blocks.symbology->layers)
      for (const auto& pk : layer) collect_text(pk, codes, lines);
  }
  push(a, "level3_packet_codes", AttrValue(ArrayBuf(std::move(codes))));
  if (!lines.empty()) push(a, "level3_symbology_text", AttrValue(ArrayBuf(std::move(lines))));
  if (p.blocks.graphic) {
    // Each page gives one string, empty if it holds no text, so that positions in the array match
    // the pages. The packet codes gathered in c are dropped.
    std::vector<std::string> pages;
    for (const auto& page : p.blocks.graphic->pages) {
      std::vector<uint16_t> c;
      std::vector<std::string> t;
      for (const auto& pk : page.packets) collect_text(pk, c, t);
      std::string joined;
      // The newline goes before each line but the first, so a page has no trailing newline.
      for (size_t k = 0; k < t.size(); ++k) joined += (k ? "\n" : "") + t[k];
      pages.push_back(std::move(joined));
    }
    push(a, "level3_graphic_pages", AttrValue(ArrayBuf(std::move(pages))));
  }
  if (const auto& tab = p.blocks.tabular) {
    std::vector<std::string> pages;
    for (const auto& page : tab->pages) {
      std::string joined;
      for (size_t k = 0; k < page.lines.size(); ++k) joined += (k ? "\n" : "") + page.lines[k];
      pages.push_back(std::move(joined));
    }
    // Both layouts store their pages in the same form; only the attribute name tells them apart.
    push(a, tab->layout == blocks::TabularLayout::RadarCodedMessage ? "level3_radar_coded_message" : "level3_tabular_pages",
         AttrValue(ArrayBuf(std::move(pages))));
    if (const auto& h = tab->message_header)
      push(a, "level3_tabular_message_header",
           AttrValue(ArrayBuf(std::vector<int64_t>{h->code, h->date, h->time, h->length, h->source_id, h->destination_id,
                                                   h->num_blocks})));
    if (const auto& td = tab->description)
      push(a, "level3_tabular_halfwords", AttrValue(ArrayBuf(std::vector<uint16_t>(td->halfwords.begin(), td->halfwords.end()))));
  }
  records::Records rec;
  rec.product_code = static_cast<uint16_t>(d.product_code);
  if (p.blocks.symbology) {
    const auto& layers = p.blocks.symbology->layers;
    // The key is layer and packet index, so the third packet of the first layer is "s0:2". An
    // error from a record ends the whole frame.
    for (size_t l = 0; l < layers.size(); ++l)
      for (size_t k = 0; k < layers[l].size(); ++k) MIRVOK_TRY(rec.packet(fmt::format("s{}:{}", l, k), layers[l][k], false));
  }
  if (p.blocks.graphic) {
    for (const auto& page : p.blocks.graphic->pages)
      for (size_t k = 0; k < page.packets.size(); ++k)
        MIRVOK_TRY(rec.packet(fmt::format("g{}:{}", page.number, k), page.packets[k], true));
  }
  if (!rec.lines.empty()) push(a, "level3_display_packets", AttrValue(ArrayBuf(std::move(rec.lines))));
  const bool zlib = p.text_header && p.text_header->zlib_frames != 0;
  // The two compressions are independent: zlib frames are recorded by the text header, bzip2 by
  // the product description. A product with both reads "zlib+bzip2".
  v.provenance.compression = zlib ? (d.compressed ? "zlib+bzip2" : "zlib") : (d.compressed ? "bzip2" : "uncompressed");
  v.provenance.message_count = 1;
  v.provenance.source_format = model::SourceFormat::NexradLevel3;
  return v;
}

// Both limits are checked on the array list alone, before the frame or a sweep is built. An error
// in one sweep fails the whole volume.
Result<model::Volume, Level3Error> to_volume(const Level3Product& p) {
  const int16_t code = p.description.product_code;
  const auto arrays = data_arrays(p);
  // A product without data arrays may still carry an intensity grid in its tabular text, so it is
  // handed to the Radar Coded Message path, which reports NoDataArray if that fails too.
  if (arrays.empty()) return radar_coded_message_volume(p);
  if (arrays.size() > MAX_ARRAYS)
    return fail(Level3Error::message_error(
        code, fmt::format("{} declares {} sweeps (limit {})", "Level III data arrays", arrays.size(), MAX_ARRAYS)));
  uint64_t total = 0;
  for (const auto& a : arrays) total = sat_add(total, estimate(p, a));
  if (total > VOLUME_LIMIT)
    return fail(Level3Error::message_error(
        code, fmt::format("{} data arrays need up to {} bytes as a volume, more than the {}-byte limit", arrays.size(), total,
                          VOLUME_LIMIT)));
  MIRVOK_TRY_ASSIGN(model::Volume v, volume_frame(p));
  for (size_t i = 0; i < arrays.size(); ++i) {
    MIRVOK_TRY_ASSIGN(model::Sweep s, array_sweep(p, arrays[i]));
    // The sweep number is the position among all arrays, so it runs on across layers; the layer
    // itself is kept as an attribute.
    s.sweep_number = static_cast<uint32_t>(i);
    s.attrs.emplace_back("level3_layer", AttrValue(ScalarValue(static_cast<uint32_t>(std::min<size_t>(arrays[i].layer, UINT32_MAX)))));
    v.provenance.decoded_ray_count += s.ray_count();
    v.sweeps.push_back(std::move(s));
  }
  // Sealing comes after the last sweep is in place, and the time extent is read from the sealed
  // volume.
  if (auto sealed = v.seal(); !sealed)
    return fail(Level3Error::message_error(code, fmt::format("data array: {}", sealed.error().message())));
  v.time_coverage = v.ray_time_extent();
  return v;
}

}  // namespace mirvok_radar_io_level3::volume

namespace mirvok_radar_io_level3 {

// Adds to the plain conversion what is known about the input's completeness. A missing trailer or
// a cut message leaves a converted volume usable but marks it with a warning.
mirvok_radar_base::Result<mirvok_radar_core::model::Volume, Level3Error> Level3Product::to_volume() const {
  auto v = volume::to_volume(*this);
  // Applies only if the declared bytes are all there; a cut message gets the stronger warning
  // below instead.
  if (v && unterminated && !cut_short()) {
    v->provenance.warn("the input ends without the 0D 0D 0A 03 trailer of its NOAAPort frame; the message holds "
                       "all the bytes its header declares");
  }
  if (!cut_short()) return v;
  // What a cut product still gives is never passed off as the whole product.
  if (!v) {
    // In a cut message the missing array may lie in the lost part, so NoDataArray is replaced by a
    // truncation error. Other errors describe bytes that were read, and pass through unchanged.
    if (v.error().kind != Level3Error::Kind::NoDataArray) return v;
    return mirvok_radar_base::fail(Level3Error::truncated("product message", 0, message_header.length, message_bytes));
  }
  v->provenance.warn(fmt::format("the message is cut short: its header declares {} bytes, {} are there",
                                 message_header.length, message_bytes));
  return v;
}

}  // namespace mirvok_radar_io_level3
