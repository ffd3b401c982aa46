/*
 * Builds the JSON record of an opened input from its decoded contents. file_info sets the
 * input-wide keys, adds the Level III block or the record summary when there is one, and calls
 * volume_info per volume, which calls sweep_info per sweep. The functions only read the model and
 * share no state. Values that are always expected appear as null when unknown, while optional
 * extras leave their key out, so a reader of the record must allow for both. The JSON object sorts
 * its keys, so the order of assignment here does not affect the output.
 */
#include "mirvok_radar_cli/info/info.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "mirvok_radar_cli/records.h"
#include "mirvok_radar_cli/summary/metadata.h"
#include "mirvok_radar_cli/summary/values.h"
#include "mirvok_radar_io_level3/products.h"
#include "mirvok_radar_io_nexrad/passthrough/nexrad_metadata.h"

namespace mirvok_radar_cli::info {

namespace m = mirvok_radar_core::model;
namespace l3 = mirvok_radar_io_level3;
using nlohmann::json;
using summary::number;

namespace {

// Product codes whose halfword 30 is the elevation angle in tenths of a degree.
constexpr std::array<std::pair<int16_t, int16_t>, 22> ELEVATION_CODES = {{
    {16, 30}, {43, 46}, {49, 49}, {55, 56}, {87, 88}, {93, 94}, {99, 99}, {113, 113}, {132, 133},
    {153, 165}, {167, 168}, {180, 187}, {193, 193}, {195, 195},
}};

// Describes one sweep. The index is its position in the volume and is kept apart from
// sweep_number, which comes from the data and need not match it.
json sweep_info(const m::Sweep& s, size_t index) {
  json o = json::object();
  o["complete"] = s.complete;
  json fields = json::array();
  for (const m::Field& f : s.fields) fields.push_back(f.name.as_str());
  o["fields"] = std::move(fields);
  o["fixed_angle_deg"] = number(s.fixed_angle);
  o["gates"] = s.range.gate_count();
  o["index"] = index;
  o["mode"] = s.sweep_mode.as_str();
  o["rays"] = s.ray_count();
  o["sweep_number"] = s.sweep_number;
  const auto km = summary::max_range_km(s.range);
  o["max_range_km"] = km ? number(*km) : json(nullptr);
  if (const auto* u = s.range.uniform()) {
    // With no gates there is no first gate, although the stored centre still holds a number; the
    // spacing is reported all the same.
    o["first_gate_m"] = u->gates == 0 ? json(nullptr) : number(u->first_center_m);
    o["gate_spacing_m"] = number(u->spacing_m);
  } else {
    // Relies on a range that is not uniform having explicit centres: the pointer is used without a
    // check. Such a range has no single spacing, so that key is null.
    const auto& c = s.range.explicit_centers()->centers_m;
    o["first_gate_m"] = c.empty() ? json(nullptr) : number(c.front());
    o["gate_spacing_m"] = nullptr;
  }
  json nyquist = nullptr;
  if (s.ray_variables.nyquist_velocity) {
    // Takes the first finite value as the sweep's figure, so leading NaN entries are passed over.
    // If the array is absent or holds no finite value, the key stays null.
    for (float v : *s.ray_variables.nyquist_velocity) {
      if (std::isfinite(v)) {
        nyquist = number(v);
        break;
      }
    }
  }
  o["nyquist_mps"] = std::move(nyquist);
  return o;
}

// Summarises the metadata that came with a Level II volume. The message numbers are strings,
// listed in ascending order for those that were decoded; the list is present even when empty,
// whereas the error, build and header time keys appear only with a value.
json nexrad_block(const mirvok_radar_io_nexrad::passthrough::NexradMetadata& md) {
  json o = json::object();
  if (!md.errors.empty()) o["metadata_errors"] = md.errors;
  json messages = json::array();
  if (md.rda_status) messages.push_back("2");
  if (md.performance) messages.push_back("3");
  if (md.vcp) messages.push_back("5");
  if (md.bypass_map) messages.push_back("13");
  if (md.clutter_filter_map) messages.push_back("15");
  if (md.adaptation) messages.push_back("18");
  if (md.prf) messages.push_back("32");
  o["metadata_messages"] = std::move(messages);
  if (md.build) o["rda_build"] = rda_build_text(md.build->value);
  if (md.volume_header_time) o["volume_header_time"] = m::time_text(*md.volume_header_time);
  return o;
}

// Adds nothing when the product has no text header, so the caller need not check.
void text_header(json& o, const std::optional<l3::header::TextHeader>& h) {
  if (!h) return;
  o["wmo_heading"] = h->wmo_heading;
  if (h->awips_id) o["awips_id"] = *h->awips_id;
}

// Describes whichever of the three message kinds the input holds. The last branch uses std::get,
// which throws on a mismatch, so a new kind of message needs its own branch before it.
json level3_block(const open::Level3Input& in) {
  json o = json::object();
  if (const auto* p = std::get_if<l3::Level3Product>(&in.message.value)) {
    const auto& d = p->description;
    o["message"] = "product";
    text_header(o, p->text_header);
    o["compressed"] = d.compressed;
    // Halfwords are numbered from 1 in the products and from 0 in the array, so index 29 is
    // halfword 30.
    if (const auto e = level3_elevation_deg(d.product_code, d.halfwords[29])) o["elevation_deg"] = number(*e);
    o["elevation_number"] = d.elevation_number;
    o["generation_time"] = m::time_text(d.generation_time);
    o["height_ft"] = d.height_ft;
    o["latitude_deg"] = number(d.latitude_deg);
    o["longitude_deg"] = number(d.longitude_deg);
    o["product_code"] = d.product_code;
    // A code that is not in the product table leaves out the mnemonic, name and kind but keeps the
    // number.
    if (const auto* info = l3::products::product_info(d.product_code)) {
      o["mnemonic"] = info->mnemonic;
      o["product_name"] = info->name;
      o["kind"] = l3::products::display_name(info->kind);
    }
    // Counts packets over all layers: layers of 0 and 3 packets give 3. Without a symbology block
    // the count is 0, not a missing key.
    size_t packets = 0;
    if (p->blocks.symbology) {
      for (const auto& layer : p->blocks.symbology->layers) packets += layer.size();
    }
    o["symbology_packets"] = packets;
    if (p->blocks.graphic) o["graphic_pages"] = p->blocks.graphic->pages.size();
    if (p->blocks.tabular) o["tabular_pages"] = p->blocks.tabular->pages.size();
    o["vcp"] = d.vcp;
    o["volume_scan_time"] = m::time_text(d.volume_scan_time);
  } else if (const auto* t = std::get_if<l3::messages::TextMessage>(&in.message.value)) {
    o["message"] = "text";
    text_header(o, t->text_header);
    o["text_bytes"] = t->text.size();
  } else {
    const auto& g = std::get<l3::messages::GeneralStatusMessage>(in.message.value);
    o["message"] = "general-status";
    if (g.text_header) o["wmo_heading"] = g.text_header->wmo_heading;
  }
  // Applies to all three kinds: the reason is present when no data array could be made from the
  // message.
  if (const std::string* reason = in.reason()) o["no_data_array"] = *reason;
  return o;
}

}  // namespace

// The code is checked against inclusive ranges first, since halfword 30 is an angle only for those
// products.
std::optional<float> level3_elevation_deg(int16_t product_code, uint16_t halfword30) {
  const bool listed = std::any_of(ELEVATION_CODES.begin(), ELEVATION_CODES.end(),
                                  [&](const auto& r) { return product_code >= r.first && product_code <= r.second; });
  if (!listed) return std::nullopt;
  // The halfword is reinterpreted as signed before scaling, so 0xFFFB is -5 and gives -0.5 instead
  // of 6553.1.
  return static_cast<float>(static_cast<int16_t>(halfword30)) * 0.1f;
}

// Values up to 200 count tenths and are scaled to hundredths first: 190 becomes 1900, so major 19
// and minor 0 give "19.0". Larger values are hundredths already: 1810 gives "18.1", 1805 keeps
// both digits as "18.05", and 201 gives "2.01".
std::string rda_build_text(uint16_t build) {
  const unsigned b = build <= 200 ? unsigned{build} * 10 : build;
  const unsigned major = b / 100;
  const unsigned minor = b % 100;
  if (minor % 10 == 0) return fmt::format("{}.{}", major, minor / 10);
  return fmt::format("{}.{:02}", major, minor);
}

// The order matters: Level III and records are named before the volumes are looked at, and the
// empty check must come before front().
std::string format_name(const open::Contents& contents) {
  if (contents.level3) return "NEXRAD Level III";
  if (contents.is_records()) return "NEXRAD Level II records";
  if (contents.volumes.empty()) return "unknown";
  return std::string(m::display_name(contents.volumes.front().volume.source_format()));
}

// Writes one volume's record. The label is passed as an optional so that an input without one
// leaves the key out.
json volume_info(const std::optional<std::string>& label, const m::Volume& v,
                 const open::FormatMetadata& format_metadata) {
  json o = json::object();
  o["altitude_m"] = summary::optional_value(v.altitude);
  if (v.provenance.compression) o["compression"] = *v.provenance.compression;
  if (v.provenance.source_conventions) o["conventions"] = *v.provenance.source_conventions;
  if (label) o["label"] = *label;
  o["latitude_deg"] = summary::optional_value(v.latitude);
  o["longitude_deg"] = summary::optional_value(v.longitude);
  if (v.global_attrs.platform_is_mobile) o["mobile"] = true;
  if (const auto* md = format_metadata.nexrad()) o["nexrad"] = nexrad_block(*md);
  o["platform_type"] = m::fm301_text(v.platform_type);
  size_t rays = 0;
  json sweeps = json::array();
  json incomplete = json::array();
  for (size_t i = 0; i < v.sweeps.size(); ++i) {
    rays += v.sweeps[i].ray_count();
    sweeps.push_back(sweep_info(v.sweeps[i], i));
    // Stores the position in v.sweeps, the same number that sweep_info writes as "index".
    if (!v.sweeps[i].complete) incomplete.push_back(i);
  }
  // A partial volume (a truncated file, a chunk series missing its end) names its cut sweeps.
  if (!incomplete.empty()) o["incomplete_sweeps"] = std::move(incomplete);
  // A volume that stops between sweeps says why.
  if (v.provenance.incomplete) o["incomplete"] = *v.provenance.incomplete;
  o["ray_count"] = rays;
  // The extent is absent for a volume without ray times, and the key is then left out.
  if (const auto extent = v.ray_time_extent()) {
    o["ray_times"] = {{"start", m::time_text(extent->first)}, {"end", m::time_text(extent->second)}};
  }
  if (v.scan_strategy.scan_name) o["scan_name"] = *v.scan_strategy.scan_name;
  o["site"] = v.instrument_name();
  if (v.global_attrs.site_name) o["site_name"] = *v.global_attrs.site_name;
  o["source_format"] = m::display_name(v.source_format());
  if (v.provenance.source_version) o["source_version"] = *v.provenance.source_version;
  o["sweep_count"] = v.sweeps.size();
  o["sweeps"] = std::move(sweeps);
  o["time_reference"] = m::time_text(v.time_reference);
  if (v.scan_strategy.vcp) o["vcp"] = *v.scan_strategy.vcp;
  // What the reader noticed that the values do not show (a sweep cut short, a renamed field).
  if (!v.provenance.warnings.empty()) o["warnings"] = v.provenance.warnings;
  return o;
}

json file_info(const open::Input& input) {
  json o = json::object();
  o["format"] = format_name(input.contents);
  if (input.contents.level3) o["level3"] = level3_block(*input.contents.level3);
  o["path"] = open::path_text(input.path);
  if (input.contents.records) o["records"] = records::json(*input.contents.records);
  o["size_bytes"] = input.size;
  json volumes = json::array();
  // Default metadata holds no NEXRAD part, so volume_info adds no "nexrad" key for a Level III
  // volume.
  const open::FormatMetadata none;
  for (const auto& ref : input.volumes()) {
    // A Level III volume carries no label and no format metadata.
    if (input.contents.level3) volumes.push_back(volume_info(std::nullopt, *ref.volume, none));
    else volumes.push_back(volume_info(*ref.label, *ref.volume, *ref.format_metadata));
  }
  o["volumes"] = std::move(volumes);
  return o;
}

}  // namespace mirvok_radar_cli::info
