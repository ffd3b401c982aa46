// Test helper: reads the shared radar files, writes a volume's tilts and our outputs as raw
// arrays beside a manifest, and runs a NumPy or Py-ART reference script over them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mirvok_radar_base/command_test.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io/router.h"
#include "mirvok_radar_map/rhi/rhi.h"
#include "mirvok_radar_map/volumetric/column.h"

namespace mirvok_radar_map::testing {

using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::Quantity;
using mirvok_radar_core::model::Sweep;
using mirvok_radar_core::model::Volume;

inline std::filesystem::path shared_data(const std::string& relative) {
  return std::filesystem::path(MIRVOK_SHARED_DATA_DIR) / relative;
}

inline std::optional<Volume> read_shared(const std::string& relative) {
  const auto p = shared_data(relative);
  if (!std::filesystem::exists(p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  const std::vector<char> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto routed = mirvok_radar_io::route(
      mirvok_radar_base::Bytes(reinterpret_cast<const std::byte*>(d.data()), d.size()), false);
  if (!routed) return std::nullopt;
  return std::move(routed->volume);
}

// The interpreter of the peer readers: $MIRVOK_PEER_PYTHON, else the PyPI venv tools/setup.sh makes.
inline std::string oracle_python() {
  const char* env = std::getenv("MIRVOK_PEER_PYTHON");
  return env && *env ? std::string(env) : std::string(MIRVOK_SOURCE_DIR "/build/pypi-venv/bin/python");
}

inline bool venv_has(const std::string& module) {
  if (!std::filesystem::exists(oracle_python())) return false;
  return std::system((oracle_python() + " -c 'import " + module + "' 2>/dev/null").c_str()) == 0;
}

// One line "NAME cells N values N nan_mismatch N value_mismatch N max_diff X" of a reference
// script.
struct Comparison {
  std::string name;
  size_t cells = 0;
  size_t values = 0;
  size_t nan_mismatch = 1;
  size_t value_mismatch = 1;
};

inline std::vector<Comparison> comparisons(const std::string& out) {
  std::vector<Comparison> all;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    Comparison c;
    std::string k1, k2, k3, k4;
    if (l >> c.name >> k1 >> c.cells >> k2 >> c.values >> k3 >> c.nan_mismatch >> k4 >> c.value_mismatch &&
        k1 == "cells" && k3 == "nan_mismatch") {
      all.push_back(c);
    }
  }
  return all;
}

class OracleDir {
 public:
  OracleDir() {
    char t[] = "/tmp/mirvok_map_oracle_XXXXXX";
    if (mkdtemp(t) != nullptr) dir_ = t;
  }
  ~OracleDir() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  OracleDir(const OracleDir&) = delete;
  OracleDir& operator=(const OracleDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return dir_; }

  template <class T>
  void write(const std::string& name, const std::vector<T>& v) const {
    std::ofstream out(dir_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
  }
  void text(const std::string& name, const std::string& s) const { std::ofstream(dir_ / name) << s; }

  // Every gate of a field as a float, NaN where it is not a value.
  static std::vector<float> values_of(const Field& f) {
    std::vector<float> v(size_t{f.rows} * f.gates, std::numeric_limits<float>::quiet_NaN());
    for (uint32_t r = 0; r < f.rows; ++r) (void)f.read_row_values(r, std::span(v).subspan(size_t{r} * f.gates, f.gates));
    return v;
  }

  // The manifest "volume.txt" and one set of arrays per sweep: the sweep's field named `name`,
  // or its preferred reflectivity field when the name is empty.
  void dump_volume(const Volume& v, const std::string& name = "") const {
    std::ostringstream m;
    m.precision(17);
    m << "volume " << (v.source_format() == mirvok_radar_core::model::SourceFormat::NexradLevel2 ? 1 : 0) << " "
      << v.latitude.value_or(NAN) << " " << v.longitude.value_or(NAN) << " " << v.altitude.value_or(NAN) << "\n";
    for (size_t i = 0; i < v.sweeps.size(); ++i) {
      const Sweep& s = v.sweeps[i];
      const Field* f = name.empty() ? s.find(Quantity::Reflectivity) : s.field(std::string_view(name));
      if (f == nullptr) continue;
      const auto geo = f->native_geometry(s.range);
      if (!geo) continue;
      const std::string p = "s" + std::to_string(i);
      write(p + "_az.f32", s.azimuth);
      write(p + "_el.f32", s.elevation);
      write(p + "_v.f32", values_of(*f));
      std::vector<uint32_t> absent = f->absent_rows;
      write(p + "_absent.u32", absent);
      m << "sweep " << i << " " << s.fixed_angle << " " << (volumetric::is_column_tilt(s) ? 1 : 0) << " " << f->rows
        << " " << f->gates << " " << geo->first << " " << geo->second << " " << f->name.as_str() << "\n";
    }
    text("volume.txt", m.str());
  }

  // Runs the script with the folder and extra arguments; its standard output.
  [[nodiscard]] std::string run(const std::string& python, const std::string& script, const std::string& args = "") const {
    const auto path = std::filesystem::path(MIRVOK_SOURCE_DIR) / "testdata" / "map" / script;
    return mirvok_radar_base::testing::run_command(python + " '" + path.string() + "' '" + dir_.string() + "' " + args +
                                                   " 2>&1");
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace mirvok_radar_map::testing
