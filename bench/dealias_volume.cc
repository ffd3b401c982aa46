// Times the volume dealiaser on whole Level II volumes at 1, 2 and 8 threads beside Py-ART's
// region-based dealiaser on the same folded volume, and counts gates in the wrong Nyquist
// interval. One JSON object per line per (file, Nyquist, profile).
//   dealias_volume [-n RUNS] [--python PY] [--fold FILE]... [--real FILE]...
//   dealias_volume --loop RUNS [--threads T] [--fold-at N] FILE...
// --fold: the velocity of every tilt is the truth, folded at 8, 10 and 12 m/s; each is run
//         without a profile, with a profile fitted to the truth (mean wind per height band) and
//         with the unfolded volume, 300 s earlier, as the previous volume.
// --real: the volume as it is, with its own Nyquist velocities, beside Py-ART on the same file;
//         "sweep_jumps" lists per velocity sweep [sweep, raw, volume, region, pyart-style, Py-ART]
//         jump counts (gates more than Nyquist from the median of their 3 × 3 neighbours); a
//         file without radial velocity gives one line {"file": ..., "skipped": "no radial velocity"}.
// --loop: only the volume dealiaser on each file as it is, RUNS times at T threads (default all),
//         for profilers; prints the median and the digest of the result, runs no peer. With
//         --fold-at the velocity is first folded at N m/s as --fold does.
// PY runs Py-ART (default $MIRVOK_PEER_PYTHON, else the build's pypi-venv); the program fails
// when the peer cannot be run.
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "mirvok_radar_correct/dealias.h"
#include "mirvok_radar_correct/dealias_pyart.h"
#include "mirvok_radar_correct/dealias_v4/dealias_volume.h"
#include "mirvok_radar_correct/dealias_v4/repair.h"
#include "mirvok_radar_correct/dealias_v4/second_opinion.h"
#include "mirvok_radar_correct/dealias_v4/test_volume.h"
#include "mirvok_radar_correct/velocity.h"
#include "mirvok_radar_io_nexrad/read.h"

#include "fold_areas.h"
#include "peer.h"
#include "timing.h"

#ifndef MIRVOK_BENCH_PYART_SCRIPT
#define MIRVOK_BENCH_PYART_SCRIPT "bench/dealias_volume_pyart.py"
#endif

namespace {

using namespace mirvok_radar_core::model;
using namespace mirvok_radar_correct::dealias_v4;
namespace fs = std::filesystem;
using mirvok_bench::time_ms;
using mirvok_radar_correct::dealias_v4::testing::WindVolume;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

std::string json_text(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double since(std::chrono::steady_clock::time_point& t) {
  const auto now = std::chrono::steady_clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - t).count();
  t = now;
  return ms;
}

// Sees every tilt's gate folds before and after the repair.
using RepairView = std::function<void(const std::vector<TiltField>&, const std::vector<GateFolds>& before,
                                      const std::vector<GateFolds>& after)>;

// The driver's stages one after another, timed.
std::map<std::string, double> stage_ms(const Volume& v, const Volume* previous, const env_profile::EnvProfile* profile,
                                       const RepairView& view) {
  std::map<std::string, double> ms;
  auto t = std::chrono::steady_clock::now();
  if (profile && !env_profile::accept_profile(*profile, env_profile::volume_time(v))) profile = nullptr;
  const auto inputs = velocity_tilts(v);
  std::vector<TiltField> tilts;
  std::vector<std::optional<graph::MappedPrior>> priors;
  if (previous != nullptr && previous_usable(v, *previous)) {
    // As the driver does: the previous volume first, its prior then goes into each tilt's merge.
    const V4VolumeSolution before = dealias_volume(*previous, nullptr, profile);
    ms["previous"] = since(t);
    tilts = build_tilt_fields_after(v, inputs, before, priors);
  } else {
    tilts = build_tilt_fields(v, inputs);
    priors.resize(tilts.size());
  }
  ms["tilt_fields"] = since(t);
  const size_t nodes = number_graph_nodes(tilts);
  const auto tables = graph::build_evidence(tilts, nodes, profile, priors);
  ms["evidence"] = since(t);
  const auto solved = solve::solve_node_folds(tables, nodes);
  ms["solve"] = since(t);
  std::vector<GateFolds> folds;
  for (const auto& tf : tilts) folds.push_back(assemble_gate_folds(tf, solved, tables));
  std::vector<std::optional<std::vector<float>>> refs(tilts.size());
  tbb::parallel_for(size_t{0}, tilts.size(), [&](size_t i) { refs[i] = repair_reference(i, tilts, folds, priors, profile); });
  // As the driver does: the previous volume's part of the reference moves regions whole folds
  // before the repair, and is what the repair's patch stage proposes from.
  std::vector<std::optional<std::vector<float>>> previous_only(tilts.size());
  tbb::parallel_for(size_t{0}, tilts.size(), [&](size_t i) { previous_only[i] = follow_previous_volume(i, tilts, folds, priors); });
  ms["unfold_and_references"] = since(t);
  std::vector<GateFolds> before_repair;
  {
    // The repair's whole work on this thread, as thread CPU time (steady under a loaded machine).
    std::vector<GateFolds> copies = folds;
    before_repair = folds;
    const double cpu = thread_cpu_ms();
    for (size_t i = 0; i < tilts.size(); ++i) {
      (void)repair::run_gauntlet(tilts[i], copies[i].folds, copies[i].confidence, refs[i], &previous_only[i]);
    }
    ms["repair_cpu_1"] = thread_cpu_ms() - cpu;
    t = std::chrono::steady_clock::now();
  }
  tbb::parallel_for(size_t{0}, tilts.size(), [&](size_t i) {
    (void)repair::run_gauntlet(tilts[i], folds[i].folds, folds[i].confidence, refs[i], &previous_only[i]);
  });
  ms["repair"] = since(t);
  std::vector<uint8_t> reverted(tilts.size(), 0);
  tbb::parallel_for(size_t{0}, tilts.size(), [&](size_t i) { reverted[i] = guard_tilt(tilts[i], folds[i]).reverted; });
  ms["guard"] = since(t);
  if (view) view(tilts, before_repair, folds);
  t = std::chrono::steady_clock::now();
  // As the driver does on each tilt the guard did not put back: the plain-fold pass, then the
  // second opinion for what the graph left undecided.
  tbb::parallel_for(size_t{0}, tilts.size(), [&](size_t i) {
    if (reverted[i] == 0) (void)unfold_plain_tilt_folds(tilts[i], folds[i]);
  });
  ms["plain_folds"] = since(t);
  tbb::parallel_for(size_t{0}, tilts.size(), [&](size_t i) {
    if (reverted[i] == 0) (void)follow_single_sweep_opinion(tilts[i], folds[i].folds, folds[i].confidence);
  });
  ms["second_opinion"] = since(t);
  for (size_t i = 0; i < tilts.size(); ++i) {
    (void)mirvok_radar_correct::encode_dealiased(tilts[i].velocity, folds[i].folds, tilts[i].nyquist, tilts[i].rows,
                                                 tilts[i].gates);
  }
  ms["output"] = since(t);
  return ms;
}


// Gates with |out − truth| > N as they are, and after each area's most common whole-fold
// offset is removed; a gate without an output counts as wrong.
std::pair<size_t, size_t> wrong(const std::vector<float>& out, const std::vector<float>& truth,
                                const std::vector<int>& area, float n) {
  std::map<int, std::map<long, size_t>> counts;
  for (size_t i = 0; i < out.size(); ++i) {
    if (area[i] >= 0 && !std::isnan(out[i])) ++counts[area[i]][std::lround((out[i] - truth[i]) / (2.0f * n))];
  }
  std::map<int, long> mode;
  for (const auto& [a, c] : counts) {
    size_t best = 0;
    for (const auto& [k, m] : c) {
      if (m > best) {
        best = m;
        mode[a] = k;
      }
    }
  }
  size_t as_is = 0, after = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (area[i] < 0) continue;
    if (std::isnan(out[i])) {
      ++as_is;
      ++after;
      continue;
    }
    if (std::fabs(out[i] - truth[i]) > n) ++as_is;
    if (std::fabs(out[i] - truth[i] - static_cast<float>(mode[area[i]]) * 2.0f * n) > n) ++after;
  }
  return {as_is, after};
}

std::vector<float> values_of(const Field& f) {
  std::vector<float> v(static_cast<size_t>(f.rows) * f.gates, NaN);
  for (uint32_t r = 0; r < f.rows; ++r) (void)f.read_row_values(r, std::span(v).subspan(size_t{r} * f.gates, f.gates));
  return v;
}

struct PeerResult {
  bool ran = false;
  double ms = -1.0;
  std::map<size_t, std::vector<float>> sweeps;  // sweep index → rows × gates
};

// Py-ART on the (folded) velocity of every tilt, the whole volume in one call.
PeerResult pyart(const std::string& python, const std::string& file, const WindVolume& w, float n, int runs) {
  PeerResult out;
  const fs::path dir = fs::temp_directory_path() / fmt::format("mirvok_dealias_volume_{}", getpid());
  fs::create_directories(dir);
  std::string manifest = fmt::format("{{\"file\": {}, \"nyquist\": {}, \"runs\": {}, \"sweeps\": [",
                                     json_text(fs::absolute(file).string()),
                                     n > 0.0f ? fmt::format("{}", n) : std::string("null"), runs);
  bool first = true;
  for (size_t s = 0; s < w.volume.sweeps.size(); ++s) {
    const Field* f = w.volume.sweeps[s].find(Quantity::RadialVelocity);
    if (!f || w.truth[s].empty()) continue;
    const auto v = values_of(*f);
    std::ofstream o(dir / fmt::format("sweep{}.in.f32", s), std::ios::binary);
    o.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    manifest += fmt::format("{}{{\"sweep\": {}, \"rows\": {}, \"gates\": {}, \"fixed_angle\": {}}}", first ? "" : ", ", s,
                            f->rows, f->gates, w.volume.sweeps[s].fixed_angle);
    first = false;
  }
  std::ofstream(dir / "job.json") << manifest << "]}\n";
  out.ran = mirvok_bench::run_peer(python, MIRVOK_BENCH_PYART_SCRIPT, {(dir / "job.json").string(), dir.string()});
  if (out.ran) {
    std::ifstream t(dir / "ms");
    if (t >> out.ms) {
      for (size_t s = 0; s < w.volume.sweeps.size(); ++s) {
        const Field* f = w.volume.sweeps[s].find(Quantity::RadialVelocity);
        if (!f || w.truth[s].empty()) continue;
        std::vector<float> v(static_cast<size_t>(f->rows) * f->gates, NaN);
        std::ifstream in(dir / fmt::format("sweep{}.out.f32", s), std::ios::binary);
        in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
        if (in) out.sweeps[s] = std::move(v);
      }
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return out;
}

// FNV-1a over every tilt's codes and confidence bytes: equal digests, equal results.
uint64_t solution_digest(const V4VolumeSolution& sol) {
  uint64_t digest = 1469598103934665603ULL;
  auto mix = [&](const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) digest = (digest ^ static_cast<const uint8_t*>(p)[i]) * 1099511628211ULL;
  };
  for (const auto& t : sol.tilts) {
    if (!t) continue;
    const auto& codes = std::get<IntData<uint16_t>>(t->field.data).values;
    mix(codes.data(), codes.size() * sizeof(uint16_t));
    mix(t->confidence.data(), t->confidence.size());
  }
  return digest;
}

void run_case(const std::string& file, const WindVolume& w, float n, bool real, bool with_profile,
              const Volume* previous, const PeerResult& peer, int runs) {
  std::optional<env_profile::EnvProfile> profile;
  if (with_profile) profile = mirvok_radar_correct::dealias_v4::testing::fitted_profile(w);
  const env_profile::EnvProfile* p = profile ? &*profile : nullptr;
  std::map<int, double> ms;
  std::optional<V4VolumeSolution> sol;
  for (const int threads : {1, 2, 8}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads));
    ms[threads] = time_ms(runs, [&] { sol.emplace(dealias_volume(w.volume, previous, p)); });
  }
  // Per tilt (sweep index): gates in the wrong interval before and after the repair.
  std::vector<std::array<size_t, 3>> tilt_wrong;
  const RepairView view = [&](const std::vector<TiltField>& tilts, const std::vector<GateFolds>& before,
                              const std::vector<GateFolds>& after) {
    for (size_t i = 0; i < tilts.size(); ++i) {
      const TiltField& t = tilts[i];
      if (w.truth[t.sweep_index].empty()) continue;
      const Field* f = w.volume.sweeps[t.sweep_index].find(Quantity::RadialVelocity);
      auto values = [&](const GateFolds& g) {
        return mirvok_radar_correct::testing::decoded(mirvok_radar_correct::dealiased_velocity_field(
            *f, mirvok_radar_correct::encode_dealiased(t.velocity, g.folds, t.nyquist, t.rows, t.gates)));
      };
      const auto area = mirvok_bench::areas(w.truth[t.sweep_index], t.rows, t.gates, true);
      tilt_wrong.push_back({t.sweep_index, wrong(values(before[i]), w.truth[t.sweep_index], area, n).first,
                            wrong(values(after[i]), w.truth[t.sweep_index], area, n).first});
    }
  };
  std::map<std::string, double> stages;
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 8);
    stages = stage_ms(w.volume, previous, p, real ? RepairView{} : view);
  }
  size_t gates = 0, ours = 0, ours_mod = 0, theirs = 0, theirs_mod = 0, folded = 0;
  for (size_t s = 0; !real && s < sol->tilts.size(); ++s) {
    if (!sol->tilts[s] || w.truth[s].empty()) continue;
    const auto& t = *sol->tilts[s];
    const auto area = mirvok_bench::areas(w.truth[s], t.rows, t.gates, true);
    for (const int a : area) gates += a >= 0;
    const auto [a, b] = wrong(mirvok_radar_correct::testing::decoded(t.field), w.truth[s], area, n);
    ours += a;
    ours_mod += b;
    folded += wrong(values_of(*w.volume.sweeps[s].find(Quantity::RadialVelocity)), w.truth[s], area, n).first;
    const auto it = peer.sweeps.find(s);
    const auto [c, d] = wrong(it != peer.sweeps.end() ? it->second : std::vector<float>(w.truth[s].size(), NaN),
                              w.truth[s], area, n);
    theirs += c;
    theirs_mod += d;
  }
  const uint64_t digest = solution_digest(*sol);
  std::string line = fmt::format(
      "{{\"file\": {}, \"nyquist\": {}, \"profile\": {}, \"previous\": {}, \"prior_used\": {}, \"tilts\": {}, \"nodes\": {}, \"graph_edges\": {}, "
      "\"ms_1\": {:.1f}, \"ms_2\": {:.1f}, \"ms_8\": {:.1f}, \"pyart_ms\": {:.1f}, \"speedup_8\": {:.1f}, "
      "\"peak_rss_mb\": {:.1f}",
      json_text(fs::path(file).filename().string()), real ? "\"own\"" : fmt::format("{}", n),
      with_profile ? "true" : "false", previous ? "true" : "false", sol->temporal_prior_used ? "true" : "false",
      sol->velocity_tilts, sol->nodes, sol->graph_edges, ms[1], ms[2], ms[8],
      peer.ms, peer.ms > 0 ? peer.ms / ms[8] : 0.0, peak_rss_mb());
  for (const auto& [k, v] : stages) line += fmt::format(", \"stage_{}_ms\": {:.1f}", k, v);
  line += fmt::format(
      ", \"couplet_masked\": {}, \"speck_snapped\": {}, \"patch_changed\": {}, \"ring_closed\": {}, "
      "\"patch_reverted\": {}, \"box_moved\": {}, \"plane_moved\": {}, \"repair_aborts\": {}",
      sol->couplet_masked, sol->speck_snapped, sol->patch_changed, sol->ring_closed, sol->patch_reverted,
      sol->box_moved, sol->plane_moved, sol->repair_aborts);
  line += fmt::format(", \"digest\": \"{:016x}\"", digest);
  if (real) {
    std::string per_sweep;
    for (size_t s = 0; s < sol->tilts.size(); ++s) {
      if (!sol->tilts[s]) continue;
      const Sweep& sweep = w.volume.sweeps[s];
      const Field& f = *sweep.find(Quantity::RadialVelocity);
      const auto nyq = mirvok_radar_correct::ray_nyquist_mps(sweep, f, mirvok_radar_correct::median_nyquist_mps(sweep, f));
      const bool closed = mirvok_radar_correct::closed_sweep(mirvok_radar_correct::normalized_azimuths(sweep, f));
      auto jumps = [&](const std::vector<float>& v) {
        return v.size() == static_cast<size_t>(f.rows) * f.gates
                   ? mirvok_radar_correct::jump_count(v, nyq, f.rows, f.gates, closed)
                   : size_t{0};
      };
      const auto it = peer.sweeps.find(s);
      per_sweep += fmt::format(
          "{}[{}, {}, {}, {}, {}, {}]", per_sweep.empty() ? "" : ", ", s, jumps(values_of(f)),
          jumps(values_of(sol->tilts[s]->field)), jumps(values_of(mirvok_radar_correct::dealias_velocity(sweep, f))),
          jumps(values_of(mirvok_radar_correct::dealias_pyart::dealias_velocity_pyart_region(sweep, f))),
          it != peer.sweeps.end() ? fmt::format("{}", jumps(it->second)) : std::string("null"));
    }
    line += fmt::format(", \"sweep_jumps\": [{}]", per_sweep);
  }
  if (!real) {
    size_t before = 0;
    std::string per_tilt;
    for (const auto& [sweep, b, a] : tilt_wrong) {
      before += b;
      per_tilt += fmt::format("{}[{}, {}, {}]", per_tilt.empty() ? "" : ", ", sweep, b, a);
    }
    line += fmt::format(", \"wrong_before_repair\": {}, \"tilt_wrong_before_after\": [{}]", before, per_tilt);
    line += fmt::format(
        ", \"gates\": {}, \"folded_wrong\": {}, \"wrong\": {}, \"wrong_mod_fold\": {}, \"pyart_wrong\": {}, "
        "\"pyart_wrong_mod_fold\": {}",
        gates, folded, ours, ours_mod, theirs, theirs_mod);
  }
  std::printf("%s}\n", line.c_str());
  std::fflush(stdout);
}

std::optional<Volume> read(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto vol = mirvok_radar_io_nexrad::read_volume_from_bytes(
      mirvok_radar_base::Bytes(reinterpret_cast<const std::byte*>(d.data()), d.size()));
  if (!vol) {
    std::printf("{\"file\": %s, \"error\": %s}\n", json_text(file).c_str(), json_text(vol.error().message()).c_str());
    return std::nullopt;
  }
  return std::move(*vol);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  int loop = 0;
  int loop_threads = 0;
  float loop_fold = 0.0f;
  std::string python;
  std::vector<std::pair<std::string, bool>> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf(
          "usage: dealias_volume [-n RUNS] [--python PY] [--fold FILE]... [--real FILE]...\n"
          "       dealias_volume --loop RUNS [--threads T] [--fold-at N] FILE...\n");
      return 0;
    }
    if (a == "--loop" && i + 1 < argc) {
      loop = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--fold-at" && i + 1 < argc) {
      loop_fold = static_cast<float>(std::atof(argv[++i]));
    } else if (a == "--threads" && i + 1 < argc) {
      loop_threads = std::max(1, std::atoi(argv[++i]));
    } else if (loop > 0 && a[0] != '-') {
      files.emplace_back(a, true);
    } else if (a == "-n" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--python" && i + 1 < argc) {
      python = argv[++i];
    } else if ((a == "--fold" || a == "--real") && i + 1 < argc) {
      files.emplace_back(argv[++i], a == "--real");
    }
  }
  if (loop > 0) {
    std::optional<tbb::global_control> limit;
    if (loop_threads > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(loop_threads));
    for (const auto& [file, real] : files) {
      auto vol = read(file);
      if (!vol) return 1;
      if (loop_fold > 0.0f) vol = mirvok_radar_correct::dealias_v4::testing::fold_volume(*vol, loop_fold).volume.clone();
      std::optional<V4VolumeSolution> sol;
      const double ms = time_ms(loop, [&] { sol.emplace(dealias_volume(*vol, nullptr, nullptr)); });
      std::printf("{\"file\": %s, \"runs\": %d, \"threads\": %d, \"ms\": %.1f, \"digest\": \"%016llx\"}\n",
                  json_text(fs::path(file).filename().string()).c_str(), loop, loop_threads > 0 ? loop_threads : 0, ms,
                  static_cast<unsigned long long>(solution_digest(*sol)));
    }
    return 0;
  }
  python = mirvok_bench::peer_python(python);
  auto peer_failed = [&] {
    std::fprintf(stderr, "dealias_volume: the Py-ART peer could not be run with %s\n", python.c_str());
    return 1;
  };
  for (const auto& [file, real] : files) {
    auto vol = read(file);
    if (!vol) continue;
    if (real) {
      WindVolume w;
      w.volume = vol->clone();
      // The raw velocity stands in for the truth so that every velocity sweep goes to the peer.
      w.truth.assign(w.volume.sweeps.size(), {});
      for (size_t s = 0; s < w.volume.sweeps.size(); ++s) {
        if (const Field* f = w.volume.sweeps[s].find(Quantity::RadialVelocity)) w.truth[s] = values_of(*f);
      }
      if (std::all_of(w.truth.begin(), w.truth.end(), [](const auto& t) { return t.empty(); })) {
        // Nothing to dealias: said, not sent to the peer (Py-ART has no velocity field to read).
        std::printf("{\"file\": %s, \"skipped\": \"no radial velocity\"}\n",
                    json_text(fs::path(file).filename().string()).c_str());
        continue;
      }
      const PeerResult peer = pyart(python, file, w, 0.0f, 1);
      if (!peer.ran) return peer_failed();
      run_case(file, w, 0.0f, true, false, nullptr, peer, runs);
      continue;
    }
    for (const float n : {8.0f, 10.0f, 12.0f}) {
      const WindVolume w = mirvok_radar_correct::dealias_v4::testing::fold_volume(*vol, n);
      const PeerResult peer = pyart(python, file, w, n, 1);
      if (!peer.ran) return peer_failed();
      for (const bool with_profile : {false, true}) run_case(file, w, n, false, with_profile, nullptr, peer, runs);
      // The unfolded volume, 300 s earlier, as the previous volume.
      Volume previous = vol->clone();
      previous.time_coverage.reset();
      previous.time_reference = *env_profile::volume_time(w.volume).plus_nanos(-300'000'000'000);
      run_case(file, w, n, false, false, &previous, peer, runs);
    }
  }
  return 0;
}
