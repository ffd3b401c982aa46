// Times writing each file named on the command line (any supported format) as CfRadial 1 and as
// FM301 (deflate level 4, passthrough "all"), beside netCDF4-python writing the same arrays
// (bench/cfradial_write_netcdf4.py), and reads both outputs back through the router, comparing
// every gate with the source. One JSON line per file: "file", "cf1_ms", "fm301_ms",
// "netcdf4_ms" (the FM301 arrays as netCDF-4 with the same chunks and filters),
// "netcdf4_cf1_ms" (the CfRadial 1 arrays as a 64-bit-offset file), and per output the gates
// compared and those off. The exit status is 1 when a write fails or a gate is off.
// With --out DIR the outputs stay there as NAME.cf1.nc and NAME.fm301.nc, with NAME.fm301.json
// (the view's groups, dimensions, variables and attribute names, as the writer keeps them); with
// --expect also the expected gate values of every field variable the Python oracle tests
// compare, NAME.cf1.expect/VAR and NAME.fm301.expect/GROUP.VAR (f32 values, NaN where no value,
// then one status byte per value).
//   cfradial_write [-n N] [--out DIR [--expect]] [--no-netcdf4] FILE...
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_core/fm301/view.h"
#include "mirvok_radar_io/router.h"
#include "mirvok_radar_io_cfradial/write/cfradial1.h"
#include "mirvok_radar_io_cfradial/write/cfradial2.h"
#include "mirvok_radar_io_cfradial/write/netcdf3.h"

#include "timing.h"

#ifndef MIRVOK_BENCH_NETCDF4_SCRIPT
#define MIRVOK_BENCH_NETCDF4_SCRIPT "bench/cfradial_write_netcdf4.py"
#endif
#ifndef MIRVOK_BENCH_PYTHON
#define MIRVOK_BENCH_PYTHON "python3"
#endif

namespace {

namespace model = mirvok_radar_core::model;
namespace fm = mirvok_radar_core::fm301;
namespace cw = mirvok_radar_io_cfradial::write;

std::string json_text(std::string_view s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o.push_back('\\');
      o.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      o += fmt::format("\\u{:04x}", c);
    } else {
      o.push_back(static_cast<char>(c));
    }
  }
  return o + "\"";
}

std::string json_list(const std::vector<std::string>& v) {
  std::string o = "[";
  for (size_t i = 0; i < v.size(); ++i) o += (i ? ", " : "") + json_text(v[i]);
  return o + "]";
}

std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void save(const std::filesystem::path& p, const void* data, size_t n) {
  std::ofstream o(p, std::ios::binary);
  o.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

// Expected values of one variable: the gate value (NaN unless a value) and its status.
struct Expect {
  std::vector<float> values;
  std::vector<uint8_t> status;
  void push(std::optional<model::GateReading> g, size_t n = 1) {
    const bool value = g && g->status == model::GateStatus::Value && std::isfinite(g->value);
    values.insert(values.end(), n, value ? g->value : std::nanf(""));
    status.insert(status.end(), n, g ? static_cast<uint8_t>(g->status) : uint8_t{1});
  }
  void save_to(const std::filesystem::path& p) const {
    std::ofstream o(p, std::ios::binary);
    o.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
    o.write(reinterpret_cast<const char*>(status.data()), static_cast<std::streamsize>(status.size()));
  }
};

// The field variables of the CfRadial 1 file as the writer lays them out: sweeps and rays in time
// order, every gate spread over the cells of the sweep's place on the range dimension.
std::vector<std::pair<std::string, Expect>> cf1_expect(const model::Volume& volume) {
  std::vector<std::pair<std::string, Expect>> out;
  const auto order = cw::time_order(volume);
  std::optional<model::Volume> copy;
  if (!order.identity()) copy.emplace(*cw::reorder(volume, order));
  const model::Volume& v = copy ? *copy : volume;
  auto grid = cw::Grid::make(v.sweeps);
  if (!grid) return out;
  std::vector<std::string> names;
  for (const auto& s : v.sweeps) {
    for (const auto& f : s.fields) {
      if (std::find(names.begin(), names.end(), f.name.as_str()) == names.end()) names.emplace_back(f.name.as_str());
    }
  }
  for (const auto& name : names) {
    Expect e;
    for (size_t i = 0; i < v.sweeps.size(); ++i) {
      const auto& s = v.sweeps[i];
      const auto& g = grid->sweeps[i];
      const uint64_t len = grid->ragged ? g.cells : grid->n_range;
      const model::Field* f = s.field(model::FieldName::parse(name));
      for (uint32_t r = 0; r < s.ray_count(); ++r) {
        const size_t base = e.values.size();
        e.push(std::nullopt, len);
        if (f == nullptr) continue;
        const uint64_t start = g.start + g.step * f->first_gate;
        const uint64_t width = g.step * std::max<uint32_t>(1, f->gate_stride);
        for (uint32_t k = 0; k < f->gates; ++k) {
          const uint64_t c = start + k * width;
          if (c >= len) break;
          const auto reading = f->gate(r, k);
          for (uint64_t x = c; x < std::min(c + width, len); ++x) {
            const bool value = reading && reading->status == model::GateStatus::Value && std::isfinite(reading->value);
            e.values[base + x] = value ? reading->value : std::nanf("");
            e.status[base + x] = reading ? static_cast<uint8_t>(reading->status) : 1;
          }
        }
      }
    }
    out.emplace_back(cw::sanitize_name(name), std::move(e));
  }
  return out;
}

// The field variables of the FM301 file: rows in the view's ray order, stored gates placed from
// their first gate and repeated over their stride.
std::vector<std::pair<std::string, Expect>> fm301_expect(const fm::VolumeView& view) {
  std::vector<std::pair<std::string, Expect>> out;
  const auto orders = cw::view_ray_orders(view);
  const auto& v = view.volume();
  for (const auto& g : view.root().groups) {
    for (const auto& var : g.variables) {
      if (!var.source) continue;
      const auto& s = v.sweeps[var.source->sweep];
      const auto& f = s.fields[var.source->field];
      const uint64_t gates = s.range.gate_count();
      const uint64_t stride = std::max<uint32_t>(1, f.gate_stride);
      Expect e;
      for (uint32_t r : orders[var.source->sweep]) {
        for (uint64_t c = 0; c < gates; ++c) {
          if (c < f.first_gate || (c - f.first_gate) / stride >= f.gates) {
            e.push(std::nullopt);
          } else {
            e.push(f.gate(r, static_cast<uint32_t>((c - f.first_gate) / stride)));
          }
        }
      }
      out.emplace_back(cw::sanitize_name(g.name.view()) + "." + cw::sanitize_name(var.name.view()), std::move(e));
    }
  }
  return out;
}

// The netCDF attribute names the writer keeps of an FM301 attribute list.
std::vector<std::string> kept_attr_names(const fm::AttrList& attrs) {
  static constexpr std::string_view reserved[] = {"NAME", "CLASS", "_nc3_strict", "_Netcdf4Dimid", "_NCProperties",
                                                  "REFERENCE_LIST", "DIMENSION_LIST", "_Netcdf4Coordinates"};
  std::vector<std::string> out;
  for (const auto& a : attrs) {
    const std::string n = cw::sanitize_name(a.name.view());
    if (std::find(std::begin(reserved), std::end(reserved), n) != std::end(reserved)) continue;
    if (std::find(out.begin(), out.end(), n) != out.end() || !cw::attr(a.value)) continue;
    out.push_back(n);
  }
  return out;
}

void group_json(const fm::Group& g, const std::string& path, std::string& out) {
  std::vector<std::string> dims;
  for (const auto& d : g.dims) dims.push_back(fmt::format("{}: {}", json_text(cw::sanitize_name(d.name.view())), d.size));
  std::string vars;
  for (const auto& v : g.variables) {
    std::vector<std::string> vd;
    for (const auto& d : v.dims) vd.push_back(cw::sanitize_name(d.view()));
    vars += fmt::format("{}{}: {{\"dims\": {}, \"attrs\": {}, \"field\": {}}}", vars.empty() ? "" : ", ",
                        json_text(cw::sanitize_name(v.name.view())), json_list(vd), json_list(kept_attr_names(v.attrs)),
                        v.source ? "true" : "false");
  }
  std::string d;
  for (size_t i = 0; i < dims.size(); ++i) d += (i ? ", " : "") + dims[i];
  out += fmt::format("{}{}: {{\"dims\": {{{}}}, \"attrs\": {}, \"variables\": {{{}}}}}", out.empty() ? "" : ", ",
                     json_text(path), d, json_list(kept_attr_names(g.attrs)), vars);
  for (const auto& c : g.groups) {
    const std::string name = cw::sanitize_name(c.name.view());
    group_json(c, path == "/" ? "/" + name : path + "/" + name, out);
  }
}

struct Check {
  uint64_t gates = 0;
  uint64_t off = 0;
  std::string error;
};

// Compares the source's sweeps (in `sweeps` order, rays in `rays` order) with a volume read back;
// each source gate is matched with the first cell read back inside it.
Check compare(const model::Volume& src, const model::Volume& back, const std::vector<size_t>& sweeps,
              const std::vector<std::vector<uint32_t>>& rays) {
  Check c;
  if (back.sweeps.size() != sweeps.size()) {
    c.error = fmt::format("{} sweeps read back for {}", back.sweeps.size(), sweeps.size());
    return c;
  }
  for (size_t i = 0; i < sweeps.size(); ++i) {
    const auto& a = src.sweeps[sweeps[i]];
    const auto& b = back.sweeps[i];
    if (b.ray_count() != a.ray_count()) {
      c.error = fmt::format("sweep {}: {} rays read back for {}", i, b.ray_count(), a.ray_count());
      return c;
    }
    const auto ca = a.range.centers_f32();
    const auto cb = b.range.centers_f32();
    for (const auto& f : a.fields) {
      const model::Field* g = b.field(f.name);
      if (g == nullptr) {
        c.error = fmt::format("sweep {}: field {} not read back", i, f.name.as_str());
        return c;
      }
      const uint64_t sa = std::max<uint32_t>(1, f.gate_stride), sb = std::max<uint32_t>(1, g->gate_stride);
      std::vector<int64_t> at(f.gates, -1);
      for (uint32_t k = 0; k < f.gates; ++k) {
        const uint64_t cell = f.first_gate + k * sa;
        if (cell >= ca.size()) break;
        // The first cell read back inside the source gate (cells cell .. cell + stride - 1; a
        // finer common grid splits a gate).
        const float step = ca.size() > 1 ? ca[1] - ca[0] : 0.0f;
        const float lo = ca[cell] - 0.5f * step - 0.05f;
        const float hi = ca[cell] + (static_cast<float>(sa) - 0.5f) * step + 0.05f;
        auto it = std::lower_bound(cb.begin(), cb.end(), lo);
        if (it == cb.end() || *it > hi) continue;
        const uint64_t cell_b = static_cast<uint64_t>(it - cb.begin());
        if (cell_b < g->first_gate) continue;
        at[k] = static_cast<int64_t>((cell_b - g->first_gate) / sb);
      }
      for (uint32_t j = 0; j < rays[i].size(); ++j) {
        const uint32_t r = rays[i][j];
        for (uint32_t k = 0; k < f.gates; ++k) {
          const auto x = f.gate(r, k);
          if (!x) continue;
          const bool xv = x->status == model::GateStatus::Value && std::isfinite(x->value);
          const auto y = at[k] < 0 ? std::nullopt : g->gate(j, static_cast<uint32_t>(at[k]));
          ++c.gates;
          const bool yv = y && y->status == model::GateStatus::Value && std::isfinite(y->value);
          if (xv != yv || (!xv && y && x->status != y->status && x->status != model::GateStatus::NoData)) {
            ++c.off;
          } else if (xv && std::fabs(x->value - y->value) > 1e-5f * std::max(1.0f, std::fabs(x->value))) {
            ++c.off;
          }
        }
      }
    }
  }
  return c;
}

std::optional<model::Volume> read_back(const std::vector<uint8_t>& bytes, std::string& error) {
  auto r = mirvok_radar_io::route({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}, false);
  if (!r) {
    error = r.error().message();
    return std::nullopt;
  }
  return std::move(r->volume);
}

std::string check_json(const char* key, const Check& c) {
  if (!c.error.empty()) return fmt::format(", \"{}_error\": {}", key, json_text(c.error));
  return fmt::format(", \"{}_gates\": {}, \"{}_off\": {}", key, c.gates, key, c.off);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool netcdf4 = true;
  bool expect = false;
  std::filesystem::path out_dir;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-n" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--out" && i + 1 < argc) out_dir = argv[++i];
    else if (a == "--no-netcdf4") netcdf4 = false;
    else if (a == "--expect") expect = true;
    else files.push_back(a);
  }
  const bool keep = !out_dir.empty();
  if (!keep) out_dir = std::filesystem::temp_directory_path() / fmt::format("mirvok_cfradial_write_{}", ::getpid());
  std::filesystem::create_directories(out_dir);
  int status = 0;
  const cw::Fm301WriteOptions fm301_options{1, 4, true};
  for (const auto& file : files) {
    const std::string name = std::filesystem::path(file).filename().string();
    const auto bytes = slurp(file);
    auto routed = mirvok_radar_io::route({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}, false);
    if (!routed) {
      std::printf("{\"file\": %s, \"error\": %s}\n", json_text(name).c_str(), json_text(routed.error().message()).c_str());
      status = 1;
      continue;
    }
    const model::Volume& volume = routed->volume;
    auto cf1 = cw::write_cfradial1(volume);
    auto fm301 = cw::write_cfradial2(volume, fm301_options);
    if (!cf1 || !fm301) {
      std::printf("{\"file\": %s, \"cf1_error\": %s, \"fm301_error\": %s}\n", json_text(name).c_str(),
                  json_text(cf1 ? "" : cf1.error().message()).c_str(), json_text(fm301 ? "" : fm301.error().message()).c_str());
      status = 1;
      continue;
    }
    const double cf1_ms = mirvok_bench::time_ms(runs, [&] { (void)cw::write_cfradial1(volume); });
    const double fm301_ms = mirvok_bench::time_ms(runs, [&] { (void)cw::write_cfradial2(volume, fm301_options); });
    const auto cf1_path = out_dir / (name + ".cf1.nc");
    const auto fm301_path = out_dir / (name + ".fm301.nc");
    save(cf1_path, cf1->data(), cf1->size());
    save(fm301_path, fm301->data(), fm301->size());

    // Read both back: CfRadial 1 in time order, FM301 in the view's ray order.
    Check c1, c2;
    const auto order = cw::time_order(volume);
    std::vector<std::vector<uint32_t>> rays1;
    for (const auto& r : order.rays) rays1.emplace_back(r.begin(), r.end());
    if (auto back = read_back(*cf1, c1.error)) c1 = compare(volume, *back, order.sweeps, rays1);
    auto view = fm::VolumeView::build(volume, fm::ViewOptions{true, false, true}, nullptr);
    std::vector<size_t> identity(volume.sweeps.size());
    for (size_t s = 0; s < identity.size(); ++s) identity[s] = s;
    if (auto back = read_back(*fm301, c2.error); back && view) c2 = compare(volume, *back, identity, cw::view_ray_orders(*view));
    if (!c1.error.empty() || !c2.error.empty() || c1.off || c2.off || !c1.gates || !c2.gates) status = 1;

    if (keep && view) {
      std::string groups;
      group_json(view->root(), "/", groups);
      const std::string json = "{" + groups + "}\n";
      save(out_dir / (name + ".fm301.json"), json.data(), json.size());
    }
    if (keep && view && expect) {
      const auto d1 = out_dir / (name + ".cf1.expect");
      const auto d2 = out_dir / (name + ".fm301.expect");
      std::filesystem::create_directories(d1);
      std::filesystem::create_directories(d2);
      for (const auto& [var, e] : cf1_expect(volume)) e.save_to(d1 / var);
      for (const auto& [var, e] : fm301_expect(*view)) e.save_to(d2 / var);
    }

    std::string yard;
    if (netcdf4) {
      const std::string cmd = fmt::format("{} {} --rounds {} '{}' '{}'", MIRVOK_BENCH_PYTHON, MIRVOK_BENCH_NETCDF4_SCRIPT, runs,
                                          fm301_path.string(), cf1_path.string());
      if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::fgets(buf, sizeof buf, p)) yard += buf;
        pclose(p);
      }
      while (!yard.empty() && (yard.back() == '\n' || yard.back() == '}')) yard.pop_back();
      if (const auto brace = yard.find('{'); brace != std::string::npos) yard = ", " + yard.substr(brace + 1);
      else yard.clear();
    }
    std::printf("{\"file\": %s, \"cf1_ms\": %.2f, \"fm301_ms\": %.2f, \"cf1_bytes\": %zu, \"fm301_bytes\": %zu%s%s%s}\n",
                json_text(name).c_str(), cf1_ms, fm301_ms, cf1->size(), fm301->size(), check_json("cf1", c1).c_str(),
                check_json("fm301", c2).c_str(), yard.c_str());
    std::fflush(stdout);
    if (!keep) {
      std::filesystem::remove(cf1_path);
      std::filesystem::remove(fm301_path);
    }
  }
  if (!keep) std::filesystem::remove_all(out_dir);
  return status;
}
