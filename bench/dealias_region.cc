// Times both single-sweep dealiasers beside Py-ART's region-based dealiaser on the same folded
// sweeps, at one thread ("ms_1"), two ("ms_2") and all threads ("ms"), and counts gates in the wrong Nyquist
// interval. One JSON object per line per (file, sweep, Nyquist, method).
//   dealias_region [-n RUNS] [--rounds K] [--python PY] [--keep DIR] [--fold FILE]... [--real FILE]...
// Each time is the median of RUNS calls; with --rounds every sweep is timed K times over, a round
// through all sweeps after another, and "ms_*" is the median of the rounds' times, "best_ms_*" the
// least (a shared machine's slow spells pass by the time the next round comes). Py-ART runs each
// sweep right before our methods do (its script stays up between sweeps), so both are timed in
// the same spells: its time is the median of the rounds' medians of its calls ("pyart_ms") and
// the least of its calls ("pyart_best_ms");
// "best_ratio_*" divides the one least time by the other.
// --fold: velocity sweeps of at least 700 rays are the truth, folded at 8, 10 and 12 m/s;
//         "reachable_wrong" is what a choice from the true values of each gate's neighbours
//         would leave wrong (the noise of the truth itself).
// --real: velocity sweeps as they are (any format the reader opens), with their own Nyquist
//         velocity; one more line per sweep
//         ("method": "all") gives the jump count (gates more than Nyquist from the median of
//         their 3 × 3 neighbours) of the raw sweep, of each of our methods (the volume method
//         run on the whole file) and of Py-ART.
// --keep: the sweeps and every output stay in DIR as raw f32 files (jobK.in, .truth, .out for
//         Py-ART, .region, .pyart), listed in DIR/jobs.jsonl, for looking at the gates.
// PY runs Py-ART (default $MIRVOK_PEER_PYTHON, else the build's pypi-venv); the program fails
// when the peer cannot be run.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tbb/global_control.h>

#include "mirvok_radar_correct/dealias.h"
#include "mirvok_radar_correct/dealias_pyart.h"
#include "mirvok_radar_correct/dealias_v4/dealias_volume.h"
#include "mirvok_radar_io/router.h"

#include "fold_areas.h"
#include "peer.h"
#include "timing.h"

#ifndef MIRVOK_BENCH_PYART_SCRIPT
#define MIRVOK_BENCH_PYART_SCRIPT "bench/dealias_region_pyart.py"
#endif

namespace {

using namespace mirvok_radar_core::model;
namespace fs = std::filesystem;
using mirvok_bench::time_ms;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

struct Job {
  std::string file;
  size_t sweep = 0;
  float nyquist = 0.0f;
  bool real = false;
  Sweep input;             // the sweep with only the (folded) velocity field
  std::vector<float> truth;  // rows × gates, empty for real aliasing
  std::vector<float> folded;
  size_t rows = 0, gates = 0;
  float fixed_angle = 0.0f;
  std::vector<float> volume_out;  // real sweeps: the volume method's values
};

std::vector<float> values_of(const Field& f) {
  std::vector<float> v(static_cast<size_t>(f.rows) * f.gates, NaN);
  for (uint32_t r = 0; r < f.rows; ++r) (void)f.read_row_values(r, std::span(v).subspan(size_t{r} * f.gates, f.gates));
  return v;
}

std::string json_text(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}


struct Wrong {
  size_t as_is = 0;
  size_t after_offsets = 0;
};

// Gates with |out − truth| > N, as they are and after each area's most common whole-fold
// offset is removed. A gate without an output counts as wrong.
Wrong wrong_gates(const std::vector<float>& out, const std::vector<float>& truth, const std::vector<int>& area,
                  float n) {
  Wrong w;
  std::map<int, std::map<long, size_t>> counts;
  std::vector<long> k(out.size(), 0);
  for (size_t i = 0; i < out.size(); ++i) {
    if (area[i] < 0 || std::isnan(out[i])) continue;
    k[i] = std::lround((out[i] - truth[i]) / (2.0f * n));
    ++counts[area[i]][k[i]];
  }
  std::map<int, long> mode;
  for (const auto& [a, c] : counts) {
    size_t best = 0;
    for (const auto& [kk, cc] : c) {
      if (cc > best) {
        best = cc;
        mode[a] = kk;
      }
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (area[i] < 0) continue;
    if (std::isnan(out[i])) {
      ++w.as_is;
      ++w.after_offsets;
      continue;
    }
    if (std::fabs(out[i] - truth[i]) > n) ++w.as_is;
    if (std::fabs(out[i] - truth[i] - static_cast<float>(mode[area[i]]) * 2.0f * n) > n) ++w.after_offsets;
  }
  return w;
}

// The wrong-interval count a dealiaser would leave if it knew the true velocity of every
// neighbour: each gate takes the interval closest to the median of the true values of its
// eight neighbours (rays wrap on a closed sweep; the mean of the middle two for an even count),
// and keeps its folded value without a neighbour. Gates whose true value stands apart from
// all of its neighbours (noise) stay wrong here, which bounds what any method can reach.
size_t reachable_wrong(const std::vector<float>& folded, const std::vector<float>& truth, size_t rows, size_t gates,
                       bool closed, float n) {
  size_t wrong = 0;
  std::vector<float> near;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t g = 0; g < gates; ++g) {
      const size_t i = r * gates + g;
      if (std::isnan(truth[i])) continue;
      near.clear();
      for (int dr = -1; dr <= 1; ++dr) {
        long rr = static_cast<long>(r) + dr;
        if (rr < 0 || rr >= static_cast<long>(rows)) {
          if (!closed) continue;
          rr = (rr + static_cast<long>(rows)) % static_cast<long>(rows);
        }
        for (int dg = -1; dg <= 1; ++dg) {
          const long gg = static_cast<long>(g) + dg;
          if ((dr == 0 && dg == 0) || gg < 0 || gg >= static_cast<long>(gates)) continue;
          const float x = truth[static_cast<size_t>(rr) * gates + static_cast<size_t>(gg)];
          if (!std::isnan(x)) near.push_back(x);
        }
      }
      float out = folded[i];
      if (!near.empty()) {
        std::sort(near.begin(), near.end());
        const size_t c = near.size();
        const float m = c % 2 ? near[c / 2] : 0.5f * (near[c / 2 - 1] + near[c / 2]);
        out += 2.0f * n * std::round((m - out) / (2.0f * n));
      }
      if (!(std::fabs(out - truth[i]) <= n)) ++wrong;
    }
  }
  return wrong;
}

double same_share(const std::vector<float>& a, const std::vector<float>& b) {
  size_t both = 0, same = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (std::isnan(a[i]) || std::isnan(b[i])) continue;
    ++both;
    if (std::fabs(a[i] - b[i]) <= 0.051f) ++same;
  }
  return both == 0 ? 0.0 : static_cast<double>(same) / static_cast<double>(both);
}

std::vector<char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_f32(const fs::path& p, const std::vector<float>& v) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

std::vector<float> read_f32(const fs::path& p, size_t n) {
  std::vector<float> v(n, NaN);
  std::ifstream in(p, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(float)));
  if (!in) std::fill(v.begin(), v.end(), NaN);
  return v;
}

Sweep sweep_with(const Sweep& s, Field field, std::vector<float> nyquist) {
  Sweep out;
  out.azimuth = s.azimuth;
  out.elevation = s.elevation;
  out.fixed_angle = s.fixed_angle;
  out.ray_variables.nyquist_velocity = std::move(nyquist);
  out.fields.push_back(std::move(field));
  return out;
}

void add_jobs(const std::string& file, bool real, std::vector<Job>& jobs) {
  const auto data = read_file(file);
  const mirvok_radar_base::Bytes bytes(reinterpret_cast<const std::byte*>(data.data()), data.size());
  auto routed = mirvok_radar_io::route(bytes, false);
  if (!routed) {
    std::printf("{\"file\": %s, \"error\": %s}\n", json_text(file).c_str(), json_text(routed.error().message()).c_str());
    return;
  }
  std::optional<Volume> vol(std::move(routed->volume));
  std::optional<mirvok_radar_correct::dealias_v4::V4VolumeSolution> whole;
  if (real) whole.emplace(mirvok_radar_correct::dealias_v4::dealias_volume(*vol, nullptr, nullptr));
  for (size_t si = 0; si < vol->sweeps.size(); ++si) {
    const Sweep& s = vol->sweeps[si];
    const Field* vel = s.find(Quantity::RadialVelocity);
    if (!vel || vel->rows == 0 || vel->gates == 0) continue;
    const auto values = values_of(*vel);
    if (std::none_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) continue;
    const size_t rows = vel->rows, gates = vel->gates;
    if (real) {
      const auto median = mirvok_radar_correct::median_nyquist_mps(s, *vel);
      if (!median) continue;
      Job j{file, si, *median, true, sweep_with(s, vel->clone(), *s.ray_variables.nyquist_velocity), {}, values,
            rows, gates, s.fixed_angle, {}};
      if (si < whole->tilts.size() && whole->tilts[si]) j.volume_out = values_of(whole->tilts[si]->field);
      jobs.push_back(std::move(j));
      continue;
    }
    if (rows < 700) continue;  // super-resolution sweeps only
    for (const float n : {8.0f, 10.0f, 12.0f}) {
      std::vector<float> folded(values.size());
      for (size_t i = 0; i < values.size(); ++i) {
        const float t = values[i];
        folded[i] = t - (n + n) * std::round(t / (n + n));
      }
      FloatData<float> fd;
      fd.values = folded;
      Field f = Field::make(vel->name, vel->first_gate, vel->gate_stride, vel->gates, FieldData(std::move(fd)));
      f.rows = vel->rows;
      f.absent_rows = vel->absent_rows;
      Job j{file, si, n, false, sweep_with(s, std::move(f), std::vector<float>(rows, n)), values, folded, rows, gates,
            s.fixed_angle, {}};
      jobs.push_back(std::move(j));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int rounds = 1;
  std::string python;
  std::string keep;
  std::vector<Job> jobs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf(
          "usage: dealias_region [-n RUNS] [--rounds K] [--python PY] [--keep DIR] [--fold FILE]... [--real FILE]...\n");
      return 0;
    }
    if (a == "-n" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--python" && i + 1 < argc) {
      python = argv[++i];
    } else if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if ((a == "--fold" || a == "--real") && i + 1 < argc) {
      add_jobs(argv[++i], a == "--real", jobs);
    }
  }
  if (jobs.empty()) return 0;
  python = mirvok_bench::peer_python(python);

  // The folded sweeps go to the peer once; it answers with its outputs and times.
  const fs::path dir =
      keep.empty() ? fs::temp_directory_path() / fmt::format("mirvok_dealias_bench_{}", getpid()) : fs::path(keep);
  fs::create_directories(dir);
  {
    std::ofstream manifest(dir / "jobs.jsonl");
    for (size_t k = 0; k < jobs.size(); ++k) {
      const Job& j = jobs[k];
      write_f32(dir / fmt::format("job{}.in.f32", k), j.folded);
      if (!keep.empty() && !j.truth.empty()) write_f32(dir / fmt::format("job{}.truth.f32", k), j.truth);
      std::string az;
      for (size_t r = 0; r < j.rows; ++r) {
        az += (r ? "," : "") + fmt::format("{}", r < j.input.azimuth.size() ? j.input.azimuth[r] : 0.0f);
      }
      const bool closed = mirvok_radar_correct::closed_sweep(
          mirvok_radar_correct::normalized_azimuths(j.input, j.input.fields.front()));
      manifest << fmt::format(
          "{{\"job\": {}, \"file\": {}, \"sweep\": {}, \"fixed_angle\": {}, \"rows\": {}, \"gates\": {}, "
          "\"nyquist\": {}, \"runs\": {}, \"closed\": {}, \"azimuths\": [{}]}}\n",
          k, json_text(fs::absolute(j.file).string()), j.sweep, j.fixed_angle, j.rows, j.gates, j.nyquist,
          std::max(1, runs / 2), closed, az);
    }
  }
  // Each (sweep, method)'s times at one thread, two and all, one per round; and Py-ART's median
  // and least time per sweep, one per round. The peer stays up and runs each sweep right before
  // our methods run it, so that both sides of a ratio are timed within a second or two of each
  // other, in the same spell of the machine's load.
  std::vector<std::array<std::vector<double>, 3>> round_ms(jobs.size() * 2);
  std::vector<std::vector<double>> pyart_round_ms(jobs.size()), pyart_round_best(jobs.size());
  mirvok_bench::PeerSession peer(python, MIRVOK_BENCH_PYART_SCRIPT, {(dir / "jobs.jsonl").string(), dir.string()});
  auto peer_failed = [&] {
    std::fprintf(stderr, "dealias_region: the Py-ART peer could not be run with %s\n", python.c_str());
    std::error_code ec;
    if (keep.empty()) fs::remove_all(dir, ec);
    return 1;
  };
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < jobs.size(); ++k) {
      const std::optional<std::string> answer = peer.ask(fmt::format("{}", k));
      if (!answer) return peer_failed();
      // A sweep the peer skips (no Py-ART sweep matches it) has no time of its own.
      double ms = -1.0, best = -1.0;
      if (*answer == fmt::format("done {}", k) && (std::ifstream(dir / fmt::format("job{}.ms", k)) >> ms)) {
        if (!(std::ifstream(dir / fmt::format("job{}.best", k)) >> best)) best = ms;
        pyart_round_ms[k].push_back(ms);
        pyart_round_best[k].push_back(best);
      }
      const Job& j = jobs[k];
      const Field& vel = j.input.fields.front();
      for (int m = 0; m < 2; ++m) {
        auto run = [&] {
          (void)(m == 0 ? mirvok_radar_correct::dealias_velocity(j.input, vel)
                        : mirvok_radar_correct::dealias_pyart::dealias_velocity_pyart_region(j.input, vel));
        };
        auto& times = round_ms[2 * k + static_cast<size_t>(m)];
        {
          tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
          times[0].push_back(time_ms(runs, run));
        }
        {
          tbb::global_control two(tbb::global_control::max_allowed_parallelism, 2);
          times[1].push_back(time_ms(runs, run));
        }
        times[2].push_back(time_ms(runs, run));
      }
    }
  }
  if (!peer.finish()) return peer_failed();
  for (size_t k = 0; k < jobs.size(); ++k) {
    const Job& j = jobs[k];
    const Field& vel = j.input.fields.front();
    const bool closed = mirvok_radar_correct::closed_sweep(mirvok_radar_correct::normalized_azimuths(j.input, vel));
    double pyart_ms = -1.0;
    double pyart_best_ms = -1.0;
    std::vector<float> theirs(j.rows * j.gates, NaN);
    if (!pyart_round_ms[k].empty()) {
      pyart_ms = mirvok_bench::median(pyart_round_ms[k]);
      pyart_best_ms = *std::min_element(pyart_round_best[k].begin(), pyart_round_best[k].end());
      theirs = read_f32(dir / fmt::format("job{}.out.f32", k), j.rows * j.gates);
    }
    const std::vector<float>& nyq = *j.input.ray_variables.nyquist_velocity;
    auto jumps = [&](const std::vector<float>& v) {
      return v.size() == j.rows * j.gates ? mirvok_radar_correct::jump_count(v, nyq, j.rows, j.gates, closed) : 0;
    };
    std::map<std::string, size_t> method_jumps;
    const std::vector<int> area = j.real ? std::vector<int>{} : mirvok_bench::areas(j.truth, j.rows, j.gates, closed);
    const size_t reachable = j.real ? 0 : reachable_wrong(j.folded, j.truth, j.rows, j.gates, closed, j.nyquist);
    for (const char* method : {"region", "pyart"}) {
      const bool region = std::strcmp(method, "region") == 0;
      std::optional<Field> out;
      out.emplace(region ? mirvok_radar_correct::dealias_velocity(j.input, vel)
                         : mirvok_radar_correct::dealias_pyart::dealias_velocity_pyart_region(j.input, vel));
      const auto& t = round_ms[2 * k + (region ? 0 : 1)];
      const double ms_1 = mirvok_bench::median(t[0]), ms_2 = mirvok_bench::median(t[1]), ms = mirvok_bench::median(t[2]);
      auto least = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
      auto ratio = [](double theirs_ms, double ours_ms) { return ours_ms > 0 && theirs_ms > 0 ? theirs_ms / ours_ms : 0.0; };
      const auto ours = values_of(*out);
      if (!keep.empty()) write_f32(dir / fmt::format("job{}.{}.f32", k, method), ours);
      method_jumps[method] = jumps(ours);
      std::string line = fmt::format(
          "{{\"file\": {}, \"sweep\": {}, \"fixed_angle\": {:.2f}, \"rays\": {}, \"gates\": {}, \"nyquist\": {}, "
          "\"method\": \"{}\", \"ms_1\": {:.2f}, \"ms_2\": {:.2f}, \"ms\": {:.2f}, \"pyart_ms\": {:.2f}, "
          "\"ratio_1\": {:.1f}, \"ratio_2\": {:.1f}, \"ratio\": {:.1f}, \"rounds\": {}, \"best_ms_1\": {:.2f}, "
          "\"best_ms_2\": {:.2f}, \"best_ms\": {:.2f}, \"pyart_best_ms\": {:.2f}, \"best_ratio_1\": {:.1f}, "
          "\"best_ratio_2\": {:.1f}, \"best_ratio\": {:.1f}",
          json_text(fs::path(j.file).filename().string()), j.sweep, j.fixed_angle, j.rows, j.gates, j.nyquist,
          method, ms_1, ms_2, ms, pyart_ms, ratio(pyart_ms, ms_1), ratio(pyart_ms, ms_2), ratio(pyart_ms, ms), rounds,
          least(t[0]), least(t[1]), least(t[2]), pyart_best_ms, ratio(pyart_best_ms, least(t[0])),
          ratio(pyart_best_ms, least(t[1])), ratio(pyart_best_ms, least(t[2])));
      if (!j.real) {
        const Wrong w = wrong_gates(ours, j.truth, area, j.nyquist);
        const Wrong p = wrong_gates(theirs, j.truth, area, j.nyquist);
        size_t folded_wrong = wrong_gates(j.folded, j.truth, area, j.nyquist).as_is;
        line += fmt::format(
            ", \"gates_with_values\": {}, \"folded_wrong\": {}, \"wrong\": {}, \"wrong_after_offsets\": {}, "
            "\"pyart_wrong\": {}, \"pyart_wrong_after_offsets\": {}, \"reachable_wrong\": {}",
            std::count_if(area.begin(), area.end(), [](int a) { return a >= 0; }), folded_wrong, w.as_is,
            w.after_offsets, p.as_is, p.after_offsets, reachable);
      } else {
        line += fmt::format(", \"raw_jumps\": {}, \"jumps\": {}, \"pyart_jumps\": {}, \"same_as_pyart\": {:.4f}",
                            jumps(j.folded), method_jumps[method], jumps(theirs), same_share(ours, theirs));
      }
      std::printf("%s}\n", line.c_str());
      std::fflush(stdout);
    }
    if (j.real) {
      std::printf("{\"file\": %s, \"sweep\": %zu, \"fixed_angle\": %.2f, \"nyquist\": %g, \"method\": \"all\", "
                  "\"raw_jumps\": %zu, \"region_jumps\": %zu, \"pyart_style_jumps\": %zu, \"volume_jumps\": %zu, "
                  "\"pyart_jumps\": %zu}\n",
                  json_text(fs::path(j.file).filename().string()).c_str(), j.sweep, static_cast<double>(j.fixed_angle),
                  static_cast<double>(j.nyquist), jumps(j.folded), method_jumps["region"], method_jumps["pyart"], jumps(j.volume_out), jumps(theirs));
      std::fflush(stdout);
    }
  }
  // The first sweep again with extreme gates (1e9 and ±3e38 m/s) and a subnormal Nyquist ray:
  // the time should stay that of the plain sweep.
  {
    const Job& j = jobs.front();
    const Field& vel = j.input.fields.front();
    std::vector<float> hostile = values_of(vel);
    for (size_t i = 0; i < hostile.size(); i += hostile.size() / 7 + 1) hostile[i] = 1e9f;
    hostile[hostile.size() / 2] = 3e38f;
    hostile[hostile.size() / 3] = -3e38f;
    FloatData<float> fd;
    fd.values = hostile;
    Field f = Field::make(vel.name, vel.first_gate, vel.gate_stride, vel.gates, FieldData(std::move(fd)));
    f.rows = vel.rows;
    std::vector<float> nyq = j.input.ray_variables.nyquist_velocity.value_or(std::vector<float>(j.rows, j.nyquist));
    if (!nyq.empty()) nyq[0] = 1e-45f;
    const Sweep hs = sweep_with(j.input, std::move(f), nyq);
    const Field& hv = hs.fields.front();
    for (const char* method : {"region", "pyart"}) {
      const bool region = std::strcmp(method, "region") == 0;
      auto run = [&](const Sweep& sw, const Field& fl) {
        return time_ms(runs, [&] {
          (void)(region ? mirvok_radar_correct::dealias_velocity(sw, fl)
                        : mirvok_radar_correct::dealias_pyart::dealias_velocity_pyart_region(sw, fl));
        });
      };
      std::printf("{\"file\": %s, \"sweep\": %zu, \"method\": \"%s\", \"hostile\": true, \"ms\": %.2f, "
                  "\"plain_ms\": %.2f}\n",
                  json_text(fs::path(j.file).filename().string()).c_str(), j.sweep, method, run(hs, hv),
                  run(j.input, vel));
    }
  }
  std::error_code ec;
  if (keep.empty()) fs::remove_all(dir, ec);
  return 0;
}
