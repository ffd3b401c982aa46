// Reads each file named on the command line in any supported format, writes it as a Level II
// file in each quantization mode, reads that back and compares every written gate with its
// source: the value must come back within the error the moment report states, and a gap must
// stay a gap. One JSON object per line per file and mode; the exit status is 1 when any written
// gate is off (a volume the writer refuses is reported with its message, not counted as off).
//   level2_rewrite FILE...
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_io/router.h"
#include "mirvok_radar_io_nexrad/read.h"
#include "mirvok_radar_io_nexrad/write/encode.h"

namespace {

namespace w = mirvok_radar_io_nexrad::write;
namespace model = mirvok_radar_core::model;

// The names the Level II reader gives the moments.
constexpr std::array<std::string_view, w::MOMENT_COUNT> READ_NAMES = {"DBZH", "VRADH", "WRADH", "ZDR",
                                                                      "PHIDP", "RHOHV", "CCORH"};

std::string json_text(std::string_view s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o.push_back('\\');
    o.push_back(c);
  }
  return o + "\"";
}

struct Check {
  uint64_t gates = 0;
  uint64_t off = 0;
  double worst = 0.0;  // largest |value − read back| over the gates compared
};

// Compares the written moments of one written volume with their source fields.
Check compare(const model::Volume& src, const model::Volume& back, const w::WriteSummary& summary) {
  Check c;
  for (size_t cut = 0; cut < summary.cut_sweeps.size() && cut < back.sweeps.size(); ++cut) {
    const size_t s = summary.cut_sweeps[cut];
    const model::Sweep& a = src.sweeps[s];
    const model::Sweep& b = back.sweeps[cut];
    std::vector<size_t> order;
    for (const auto& wr : summary.written_rays) {
      if (wr.sweep == s) order = wr.order;
    }
    if (order.empty()) {
      for (size_t r = 0; r < a.ray_count(); ++r) order.push_back(r);
    }
    for (const auto& m : summary.moments) {
      if (m.sweep != s) continue;
      const model::Field* fa = a.field(m.field);
      const model::Field* fb = b.field(READ_NAMES[static_cast<size_t>(m.moment)]);
      if (fa == nullptr || fb == nullptr) {
        ++c.off;
        continue;
      }
      for (size_t j = 0; j < order.size() && j < fb->rows; ++j) {
        if (fa->is_absent_row(static_cast<uint32_t>(order[j]))) continue;
        for (uint32_t g = 0; g < fb->gates; ++g) {
          const auto x = fa->gate(static_cast<uint32_t>(order[j]), g + static_cast<uint32_t>(m.dropped_gates));
          const auto y = fb->gate(static_cast<uint32_t>(j), g);
          if (!x) continue;
          ++c.gates;
          const bool xv = x->is_value() && std::isfinite(x->value);
          const bool yv = y && y->is_value();
          if (xv != yv) {
            ++c.off;
            continue;
          }
          if (!xv) continue;
          const double d = std::fabs(static_cast<double>(x->value) - static_cast<double>(y->value));
          c.worst = std::max(c.worst, d);
          if (d > static_cast<double>(m.max_error) * 1.0001 + 1e-6) ++c.off;
        }
      }
    }
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string file = argv[i];
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto routed = mirvok_radar_io::route({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}, false);
    const std::string name = std::filesystem::path(file).filename().string();
    if (!routed) {
      std::printf("{\"file\": %s, \"error\": %s}\n", json_text(name).c_str(), json_text(routed.error().message()).c_str());
      status = 1;
      continue;
    }
    const model::Volume& volume = routed->volume;
    for (const w::Quantization mode : {w::Quantization::Precise, w::Quantization::Compatible, w::Quantization::Standard}) {
      w::WriteOptions options;
      options.quantization = mode;
      options.drop_negative_range_gates = true;
      auto written = w::encode_to_bytes(volume, {}, options);
      if (!written) {
        std::printf("{\"file\": %s, \"mode\": \"%s\", \"refused\": %s}\n", json_text(name).c_str(),
                    std::string(w::quantization_word(mode)).c_str(), json_text(written.error().message()).c_str());
        continue;
      }
      auto back = mirvok_radar_io_nexrad::read_volume_from_bytes(
          {reinterpret_cast<const std::byte*>(written->first.data()), written->first.size()});
      if (!back) {
        std::printf("{\"file\": %s, \"mode\": \"%s\", \"error\": %s}\n", json_text(name).c_str(),
                    std::string(w::quantization_word(mode)).c_str(), json_text(back.error().message()).c_str());
        status = 1;
        continue;
      }
      const Check c = compare(volume, *back, written->second);
      double stated = 0.0;
      for (const auto& m : written->second.moments) stated = std::max(stated, static_cast<double>(m.max_error));
      std::printf(
          "{\"file\": %s, \"mode\": \"%s\", \"cuts\": %zu, \"moments\": %zu, \"gates\": %llu, \"off\": %llu, "
          "\"worst_error\": %.6g, \"largest_stated_error\": %.6g}\n",
          json_text(name).c_str(), std::string(w::quantization_word(mode)).c_str(), written->second.cut_count,
          written->second.moments.size(), static_cast<unsigned long long>(c.gates),
          static_cast<unsigned long long>(c.off), c.worst, stated);
      if (c.off > 0 || c.gates == 0) status = 1;
    }
  }
  return status;
}
