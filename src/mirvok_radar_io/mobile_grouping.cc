// Grouping the members of a mobile-radar archive into volumes: DORADE sweeps by instrument, time
// and rising fixed angle through the DORADE volume builder, Level II members one volume each,
// both decoded in parallel under one decoded-bytes counter per archive.
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "mirvok_radar_io/mobile_archive.h"
#include "mirvok_radar_io/sniff.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io_dorade/builder.h"
#include "mirvok_radar_io_dorade/parse.h"

namespace mirvok_radar_io::mobile {

using mirvok_radar_base::Bytes;
using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_base::Status;
namespace model = mirvok_radar_core::model;

namespace {

constexpr int64_t RUN_GAP_S = 960;  // a sweep starting this much later opens a new volume
constexpr float ANGLE_STEP_DEG = 0.05f;

Bytes view(const std::vector<uint8_t>& b) { return std::as_bytes(std::span(b)); }

DoradeError about_member(std::string_view name, const std::string& inner) {
  return DoradeError::invalid(0, fmt::format("archive member {}: {}", name, inner));
}

// Runs `task(i)` for every item on the pool; the first failure to reach the slot wins, and no
// item starts once one has failed. Results keep the items' order.
template <class T, class Task>
Result<std::vector<T>, DoradeError> parallel_items(size_t n, const Task& task) {
  std::vector<std::optional<T>> results(n);
  std::mutex slot_lock;
  std::optional<DoradeError> first_failure;
  std::atomic<bool> failed{false};
  tbb::parallel_for(size_t{0}, n, [&](size_t i) {
    if (failed.load(std::memory_order_relaxed)) return;
    auto r = task(i);
    if (r) {
      results[i] = std::move(*r);
      return;
    }
    failed.store(true, std::memory_order_relaxed);
    std::unique_lock lock(slot_lock, std::try_to_lock);
    if (lock.owns_lock() && !first_failure) first_failure = std::move(r).error();
  });
  if (first_failure) return fail(std::move(*first_failure));
  std::vector<T> out;
  out.reserve(n);
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

Result<MobileVolume, DoradeError> build_run(std::vector<GroupableSweep>& run, std::string_view source_text,
                                            std::atomic<uint64_t>& counter) {
  const std::string& first = run.front().name;
  mirvok_radar_io_dorade::DoradeVolumeBuilder builder;
  for (GroupableSweep& s : run) {
    if (auto appended = builder.append(view(s.member.bytes)); !appended) {
      return fail(about_member(first, appended.error().message()));
    }
    s.member.bytes = {};  // its sweep is in the volume now
  }
  auto volume = std::move(builder).finish();
  if (!volume) return fail(about_member(first, volume.error().message()));
  MIRVOK_TRY(charge_batch(counter, volume->sweeps, ARCHIVE_DECODE_LIMIT));
  volume->provenance.source_path = fmt::format("{}::{}", source_text, first);
  return MobileVolume{std::move(*volume), first};
}

}  // namespace

Status<DoradeError> charge_batch(std::atomic<uint64_t>& counter, const std::vector<model::Sweep>& sweeps,
                                 uint64_t limit) {
  const uint64_t size = model::stored_size_bytes(sweeps);
  uint64_t c = counter.load();
  for (;;) {
    uint64_t total = 0;
    if (__builtin_add_overflow(c, size, &total) || total > limit) {
      return fail(DoradeError::limit(fmt::format(
          "mobile archive decodes to more than {} bytes (limit); {} bytes were already decoded before a {}-byte volume",
          limit, c, size)));
    }
    if (counter.compare_exchange_weak(c, total)) return {};
  }
}

std::vector<std::vector<GroupableSweep>> segment_volume_runs(std::vector<GroupableSweep> sweeps) {
  std::stable_sort(sweeps.begin(), sweeps.end(), [](const GroupableSweep& a, const GroupableSweep& b) {
    if (a.start.has_value() != b.start.has_value()) return !a.start.has_value();
    if (a.start && *a.start != *b.start) return *a.start < *b.start;
    return a.name < b.name;
  });
  std::vector<std::vector<GroupableSweep>> runs;
  for (GroupableSweep& s : sweeps) {
    bool joins = false;
    if (!runs.empty()) {
      const GroupableSweep& p = runs.back().back();
      // A NaN angle on either side fails the comparison, so such a sweep stands alone.
      const bool rising = s.fixed_angle_deg > p.fixed_angle_deg + ANGLE_STEP_DEG;
      const bool close = !p.start || !s.start || s.start->whole_seconds_since(*p.start) < RUN_GAP_S;
      joins = rising && close;
    }
    if (!joins) runs.emplace_back();
    runs.back().push_back(std::move(s));
  }
  return runs;
}

Result<std::vector<MobileVolume>, DoradeError> decode_members(std::vector<RadarMember> members,
                                                              std::string_view source_text,
                                                              const Level2Decoder& level2) {
  // 1. Sort out the members: DORADE sweeps by instrument, from their headers only.
  std::map<std::string, std::vector<GroupableSweep>> groups;
  std::vector<RadarMember> level2_members;
  for (RadarMember& m : members) {
    if (!looks_like_dorade_bytes(view(m.bytes))) {
      level2_members.push_back(std::move(m));
      continue;
    }
    auto big_endian = mirvok_radar_io_dorade::detect_byte_order(view(m.bytes));
    if (!big_endian) return fail(about_member(m.name, big_endian.error().message()));
    mirvok_radar_io_dorade::SweepParse parse;
    parse.big_endian = *big_endian;
    if (auto walked = parse.run(view(m.bytes), true); !walked) return fail(about_member(m.name, walked.error().message()));
    GroupableSweep s{m.name, std::move(m), parse.volume_time, parse.fixed_angle_deg};
    groups[parse.instrument_name].push_back(std::move(s));
  }
  // 2. Runs, instrument after instrument.
  std::vector<std::vector<GroupableSweep>> runs;
  for (auto& [instrument, sweeps] : groups) {
    for (auto& run : segment_volume_runs(std::move(sweeps))) runs.push_back(std::move(run));
  }
  std::atomic<uint64_t> counter{0};
  // 3. DORADE volumes, then 4. Level II volumes, each step one parallel loop.
  MIRVOK_TRY_ASSIGN(std::vector<MobileVolume> volumes,
                    parallel_items<MobileVolume>(runs.size(), [&](size_t i) { return build_run(runs[i], source_text, counter); }));
  MIRVOK_TRY_ASSIGN(std::vector<MobileVolume> level2_volumes,
                    parallel_items<MobileVolume>(level2_members.size(), [&](size_t i) -> Result<MobileVolume, DoradeError> {
                      RadarMember& m = level2_members[i];
                      auto v = level2(view(m.bytes));
                      if (!v) return fail(about_member(m.name, v.error()));
                      m.bytes = {};
                      MIRVOK_TRY(charge_batch(counter, v->sweeps, ARCHIVE_DECODE_LIMIT));
                      v->provenance.source_path = fmt::format("{}::{}", source_text, m.name);
                      return MobileVolume{std::move(*v), m.name};
                    }));
  for (MobileVolume& v : level2_volumes) volumes.push_back(std::move(v));
  // 5. Ordered by time reference, then label.
  std::stable_sort(volumes.begin(), volumes.end(), [](const MobileVolume& a, const MobileVolume& b) {
    if (a.volume.time_reference != b.volume.time_reference) return a.volume.time_reference < b.volume.time_reference;
    return a.label < b.label;
  });
  return volumes;
}

}  // namespace mirvok_radar_io::mobile
