// Reads an ODIM_H5 file and prints what the volume holds as one JSON document (field codes go
// to raw files in a directory), or writes a volume back as ODIM_H5; the Python tests compare
// both with h5py, h5dump and Py-ART.
//   odim_dump dump FILE [CODES_DIR]      JSON of the decoded volume
//   odim_dump write FILE OUT             ODIM_H5 file -> volume -> ODIM_H5 file
//   odim_dump level2 FILE OUT            Level II file -> volume -> ODIM_H5 file
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mirvok_radar_hdf5/file.h"
#include "mirvok_radar_io_nexrad/read.h"
#include "mirvok_radar_io_odim/odim.h"
#include "mirvok_radar_io_odim/write.h"

namespace m = mirvok_radar_core::model;

namespace {

std::string json_text(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned, a byte of 0x80 or more is not below 0x20, so UTF-8 sequences pass through;
  // as a negative signed char it would take the control branch.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// JSON has no NaN or infinity, so both become null. Finite values print as the shortest decimal
// that reads back to the same double.
std::string num(double x) { return std::isfinite(x) ? fmt::format("{}", x) : "null"; }

// Elements are converted to double and go through `num`, so a NaN becomes null but keeps its
// position, and an empty vector gives [].
template <class T>
std::string list(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + num(static_cast<double>(v[i]));
  return out + "]";
}

// Lists the names alone, in stored order; the attribute values are not printed.
std::string attr_names(const m::Attrs& attrs) {
  std::string out = "[";
  for (size_t i = 0; i < attrs.size(); ++i) out += (i ? "," : "") + json_text(attrs[i].first);
  return out + "]";
}

// An absent value and a present but non-finite one both print null, so the reader cannot tell them
// apart.
std::string opt(const std::optional<double>& x) { return x ? num(*x) : "null"; }
std::string opt_text(const std::optional<std::string>& x) { return x ? json_text(*x) : "null"; }

// A file that cannot be opened gives an empty vector rather than an error, so the caller sees no
// difference from an empty file.
std::vector<uint8_t> slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool spill(const std::string& path, const void* data, size_t bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, bytes, f) == bytes;
  // fclose comes first in the condition so the file is closed even after a short write; its result
  // counts because buffered bytes may fail only at that point.
  return std::fclose(f) == 0 && ok;
}

// Builds one field's JSON object and, when `codes_dir` is not empty, also writes its stored values
// to a file. The visitor runs once, for the element type the field holds.
std::string field_json(const m::Field& f, const std::string& codes_dir, size_t sweep) {
  std::string coding;
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        double gain = 1, offset = 0;
        std::optional<double> nodata, undetect;
        const m::LinearTransform* t = nullptr;
        // Floating-point storage may carry no transform, which leaves `t` null and prints gain 1
        // and offset 0; the other storage types hold one directly.
        if constexpr (std::is_floating_point_v<typename D::Element>) {
          if (d.coding.transform) t = &*d.coding.transform;
        } else {
          t = &d.coding.transform;
        }
        if (d.coding.fill) nodata = static_cast<double>(*d.coding.fill);
        if (d.coding.undetect) undetect = static_cast<double>(*d.coding.undetect);
        if (t)
          if (const auto* cf = std::get_if<m::CfScaleOffset>(&t->base())) {
            gain = cf->scale_factor;
            offset = cf->add_offset;
          }
        // This is a fragment without braces: the bare {} after "gates" in the final format splices
        // these four keys into the field's object.
        coding = fmt::format("\"gain\":{},\"offset\":{},\"nodata\":{},\"undetect\":{}", num(gain), num(offset),
                             opt(nodata), opt(undetect));
        // The file holds bare elements in host byte order with no header, so a reader needs
        // "storage", "rows" and "gates" from the JSON. Field DBZH of the first sweep goes to
        // s0_DBZH.bin.
        if (!codes_dir.empty())
          spill(fmt::format("{}/s{}_{}.bin", codes_dir, sweep, f.name.as_str()), d.values.data(),
                d.values.size() * sizeof(typename D::Element));
      },
      f.data.base());
  std::string meanings = "[";
  for (size_t i = 0; i < f.attrs.flag_meanings.size(); ++i) meanings += (i ? "," : "") + json_text(f.attrs.flag_meanings[i]);
  meanings += "]";
  std::string ancillary = "[";
  for (size_t i = 0; i < f.attrs.ancillary_variables.size(); ++i)
    ancillary += (i ? "," : "") + json_text(f.attrs.ancillary_variables[i].as_str());
  ancillary += "]";
  // Doubled braces print as single ones. Nested values arrive as finished JSON text and must not
  // be quoted again.
  return fmt::format(
      "{{\"name\":{},\"storage\":{},\"rows\":{},\"gates\":{},{},\"quality\":{},\"ancillary\":{},\"flag_values\":{},"
      "\"flag_meanings\":{},\"attrs\":{}}}",
      json_text(f.name.as_str()), json_text(f.data.storage_name()), f.rows, f.gates, coding,
      f.attrs.is_quality_field.value_or(false) ? "true" : "false", ancillary, list(f.attrs.flag_values), meanings,
      attr_names(f.attrs.extra));
}

std::string volume_json(const m::Volume& v, const std::string& codes_dir) {
  const double reference = static_cast<double>(v.time_reference.unix_seconds());
  std::string sweeps = "[";
  for (size_t i = 0; i < v.sweeps.size(); ++i) {
    const auto& s = v.sweeps[i];
    std::vector<double> times;
    // Ray times are stored relative to the volume's reference and printed as absolute Unix
    // seconds: reference 1700000000 with offset 2.5 gives 1700000002.5.
    for (double t : s.time) times.push_back(reference + t);
    // Null when the range has no uniform form; the first centre and spacing then print as null,
    // while the gate count is still given.
    const auto* u = s.range.uniform();
    std::string fields = "[";
    for (size_t k = 0; k < s.fields.size(); ++k) fields += (k ? "," : "") + field_json(s.fields[k], codes_dir, i);
    fields += "]";
    // The Nyquist velocity shown is that of the first ray, so a change within the sweep does not
    // appear. When the vector is present it must not be empty, since front() needs an element.
    sweeps += fmt::format(
        "{}{{\"fixed_angle\":{},\"rays\":{},\"gates\":{},\"first_center_m\":{},\"spacing_m\":{},\"azimuth\":{},"
        "\"elevation\":{},\"time\":{},\"nyquist\":{},\"scan_rate\":{},\"attrs\":{},\"fields\":{}}}",
        i ? "," : "", num(s.fixed_angle), s.ray_count(), s.range.gate_count(), u ? num(u->first_center_m) : "null",
        u ? num(u->spacing_m) : "null", list(s.azimuth), list(s.elevation), list(times),
        s.ray_variables.nyquist_velocity ? num(s.ray_variables.nyquist_velocity->front()) : "null",
        s.target_scan_rate ? num(*s.target_scan_rate) : "null", attr_names(s.attrs), fields);
  }
  sweeps += "]";
  // Arguments fill the placeholders by position, so a new key needs its argument at the same place
  // in the list.
  return fmt::format(
      "{{\"time_reference\":{},\"latitude\":{},\"longitude\":{},\"altitude\":{},\"instrument\":{},\"source\":{},"
      "\"site_name\":{},\"wmo_id\":{},\"version\":{},\"conventions\":{},\"frequency_hz\":{},\"beam_width_h\":{},"
      "\"beam_width_v\":{},\"calibrations\":{},\"skipped\":{},\"attrs\":{},\"sweeps\":{}}}",
      num(reference), opt(v.latitude), opt(v.longitude), opt(v.altitude), json_text(v.instrument_name()),
      opt_text(v.global_attrs.source), opt_text(v.global_attrs.site_name), opt_text(v.global_attrs.wmo.id),
      opt_text(v.provenance.source_version), opt_text(v.provenance.source_conventions), list(v.frequency_hz),
      v.beam_width_h_deg ? num(*v.beam_width_h_deg) : "null", v.beam_width_v_deg ? num(*v.beam_width_v_deg) : "null",
      v.calibrations.size(), v.provenance.skipped_message_count, attr_names(v.global_attrs.attrs), sweeps);
}

}  // namespace

// Exit status is 2 for a usage error, 1 when reading, decoding or writing fails, and 0 on success.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: odim_dump dump FILE [CODES_DIR] | write FILE OUT | level2 FILE OUT\n");
    return 2;
  }
  const std::string mode = argv[1];
  // Stays alive to the end of main, so the spans over it given to the readers below remain valid
  // while the volume is used.
  const auto bytes = slurp(argv[2]);
  m::Volume volume;
  if (mode == "level2") {
    auto v = mirvok_radar_io_nexrad::read_volume_from_bytes({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()});
    if (!v) {
      std::fprintf(stderr, "%s\n", v.error().message().c_str());
      return 1;
    }
    volume = std::move(*v);
  } else {
    auto f = mirvok_radar_hdf5::file::H5File::open_with({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()});
    if (!f) {
      std::fprintf(stderr, "%s\n", mirvok_radar_io_odim::h5::OdimError::from(f.error()).message().c_str());
      return 1;
    }
    auto v = mirvok_radar_io_odim::odim::decode(*f);
    if (!v) {
      std::fprintf(stderr, "%s\n", v.error().message().c_str());
      return 1;
    }
    volume = std::move(*v);
  }
  if (mode == "dump") {
    // Without a directory argument the empty string turns off the raw field files. puts adds the
    // final newline.
    std::puts(volume_json(volume, argc > 3 ? argv[3] : "").c_str());
    return 0;
  }
  // The modes that write need OUT as well; `dump` has already returned, as it can do without a
  // fourth argument.
  if (argc < 4) return 2;
  auto out = mirvok_radar_io_odim::write::write_odim_h5_volume(volume, {});
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().message().c_str());
    return 1;
  }
  return spill(argv[3], out->data(), out->size()) ? 0 : 1;
}
