// ORD frame selection: anchors, the objects of an anchor's frame, completeness, candidates with
// their identity, URLs and quality, and candidates pairing the two object kinds.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "mirvok_radar_data/international/ord.h"
#include "mirvok_radar_data/international/ord_internal.h"

namespace mirvok_radar_data::international::ord {

using mirvok_radar_base::fail;
using std::chrono::seconds;

namespace {

// The window is open at its old end: anchor 12:05 takes 12:01 but not 12:00. Anchors 300 s apart
// therefore share no file.
bool in_frame_window(UtcTime t, UtcTime anchor) { return t > anchor - seconds(300) && t <= anchor; }

// Counts separators, so "0.5_1.5" gives 2, and an empty text still gives 1.
size_t scan_token_count(std::string_view scans) {
  return static_cast<size_t>(std::count(scans.begin(), scans.end(), '_')) + 1;
}

// Steps 2 to 4 of the choice: one object per moment group (and per scans for SCAN objects).
void merge_into_chosen(std::vector<OrdFile>& chosen, const OrdFile& f, ObjectKind kind) {
  // `chosen` holds at most one file per group, so the first match settles the matter and the loop
  // returns. Groups compare the whole moments text, and for SCAN the whole scans text too.
  for (auto& c : chosen) {
    if (c.moments != f.moments || (kind == ObjectKind::SCAN && c.scans != f.scans)) continue;
    bool replace = false;
    // A later time wins outright. At equal times more scan tokens win, then the greater key, so
    // the winner of a group does not depend on the order of the input.
    if (f.time != c.time) {
      replace = f.time > c.time;
    } else {
      const size_t nf = scan_token_count(f.scans), nc = scan_token_count(c.scans);
      replace = nf != nc ? nf > nc : f.key > c.key;
    }
    // The winner takes over the slot of the file it replaces, so groups stay in order of first
    // appearance.
    if (replace) c = f;
    return;
  }
  chosen.push_back(f);
}

// The first scan token as a float; not a number: the largest finite float.
float first_scan_value(std::string_view scans) {
  const std::string_view tok = scans.substr(0, scans.find('_'));
  float v = 0;
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  // Requiring the parse to reach the token's end rejects text such as "0.5x". The large return
  // value sorts unreadable scans behind ordinary angles.
  if (tok.empty() || ec != std::errc() || p != tok.data() + tok.size()) return std::numeric_limits<float>::max();
  return v;
}

// IEEE 754 total order on floats.
int32_t total_order_key(float f) {
  // A negative float has its lower 31 bits flipped, so larger magnitudes get smaller keys. Thus
  // -0.5 sorts below -0.0, whose key is -1, and +0.0 has key 0. NaN gets a fixed place too.
  int32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits < 0 ? static_cast<int32_t>(bits ^ 0x7FFFFFFF) : bits;
}

}  // namespace

// Returns each reflectivity time once, newest first. The sort has to come before `unique`, which
// drops only adjacent duplicates.
std::vector<UtcTime> reflectivity_anchors_desc(const std::vector<OrdFile>& files) {
  std::vector<UtcTime> out;
  for (const auto& f : files) {
    if (OrdFile::has_reflectivity(f.moments)) out.push_back(f.time);
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Folds the files of one window into one per group. The result is empty when no file lies in the
// window.
std::vector<OrdFile> choose_files_for_anchor(const std::vector<OrdFile>& files, ObjectKind kind, UtcTime anchor) {
  std::vector<OrdFile> chosen;
  for (const auto& f : files) {
    if (in_frame_window(f.time, anchor)) merge_into_chosen(chosen, f, kind);
  }
  return chosen;
}

// True when one file carries both kinds, or when a velocity file and a reflectivity file share a
// scan token. Tokens are compared as text, so "0.5" and "0.50" do not match.
bool chosen_has_reflectivity_and_velocity(const std::vector<OrdFile>& files) {
  std::vector<std::string_view> vel, ref;
  for (const auto& f : files) {
    const bool v = OrdFile::has_velocity(f.moments);
    const bool r = OrdFile::has_reflectivity(f.moments);
    if (v && r) return true;
    if (!v && !r) continue;
    // Exactly one of `v` and `r` is true here, so testing `v` is enough to pick the list.
    auto& set = v ? vel : ref;
    detail::for_each_token(f.scans, [&](std::string_view t) {
      if (!t.empty()) set.push_back(t);
    });
  }
  for (auto t : vel) {
    if (std::find(ref.begin(), ref.end(), t) != ref.end()) return true;
  }
  return false;
}

// Grades from best to worst: 3 for paired reflectivity and velocity, 2 for reflectivity without a
// match, 1 for velocity alone, 0 for neither. The tests must run in this order, since files of
// grade 3 also pass the later ones.
uint8_t plan_quality_for_files(const std::vector<OrdFile>& files) {
  if (chosen_has_reflectivity_and_velocity(files)) return 3;
  if (std::any_of(files.begin(), files.end(), [](const OrdFile& f) { return OrdFile::has_reflectivity(f.moments); }))
    return 2;
  if (std::any_of(files.begin(), files.end(), [](const OrdFile& f) { return OrdFile::has_velocity(f.moments); }))
    return 1;
  return 0;
}

// Returns the newest time whose frame is complete, else the newest time of all. Only an empty list
// gives no anchor.
std::optional<UtcTime> select_frame_anchor(const std::vector<OrdFile>& files, ObjectKind kind) {
  std::vector<UtcTime> times;
  for (const auto& f : files) times.push_back(f.time);
  if (times.empty()) return std::nullopt;
  std::sort(times.begin(), times.end(), std::greater<>());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  const UtcTime fallback = times.front();
  for (const UtcTime t : times) {
    // The limit is inclusive: with 12:10 newest, 11:50 is still tried and 11:45 is not. Stopping
    // at the first older time is right because the times descend.
    if (fallback - t > seconds(1200)) break;
    if (chosen_has_reflectivity_and_velocity(choose_files_for_anchor(files, kind, t))) return t;
  }
  return fallback;
}

// Takes `chosen` by value because it filters and sorts the list before building the plan.
IntlResult<OrdFrameCandidate> plan_candidate_from_chosen_files(std::string_view base, std::string_view site,
                                                               ObjectKind kind, UtcTime anchor,
                                                               std::vector<OrdFile> chosen) {
  if (chosen.empty()) {
    return fail(fmt::format("ORD '{}': no files matched scan window anchored at {}", site,
                            detail::minute_stamp(anchor)));
  }
  // Holds copies, not views, because `erase_if` below moves the elements of `chosen` around.
  std::vector<std::string> full_scans;
  for (const auto& f : chosen) {
    if (OrdFile::moment_rank(f.moments) == 0) full_scans.push_back(f.scans);
  }
  // True for "TH" or "TH_TV", false for "TH_DBZH". An empty moments text is one empty token and so
  // gives false.
  const auto only_total_power = [](std::string_view moments) {
    bool all = true;
    detail::for_each_token(moments, [&](std::string_view t) { all = all && (t == "TH" || t == "TV"); });
    return all;
  };
  // A total-power file goes only when a file of moment rank 0 has the identical scans text.
  // Otherwise it stays, as it may be the sole source for those scans.
  std::erase_if(chosen, [&](const OrdFile& f) {
    return only_total_power(f.moments) &&
           std::find(full_scans.begin(), full_scans.end(), f.scans) != full_scans.end();
  });
  // Orders by moment rank, more scan tokens, lower first scan value, then key. The final key
  // comparison makes the URLs and the identity the same for the same files, whatever order they
  // were listed in.
  std::stable_sort(chosen.begin(), chosen.end(), [](const OrdFile& a, const OrdFile& b) {
    const uint8_t ra = OrdFile::moment_rank(a.moments), rb = OrdFile::moment_rank(b.moments);
    if (ra != rb) return ra < rb;
    const size_t na = scan_token_count(a.scans), nb = scan_token_count(b.scans);
    if (na != nb) return na > nb;
    // Plain `<` on floats would break the sort's ordering rules if a scan token parsed as NaN, so
    // the integer keys are compared.
    const int32_t fa = total_order_key(first_scan_value(a.scans)), fb = total_order_key(first_scan_value(b.scans));
    if (fa != fb) return fa < fb;
    return a.key < b.key;
  });
  OrdFrameCandidate c;
  c.anchor = anchor;
  c.kind = kind;
  c.quality = plan_quality_for_files(chosen);
  std::vector<std::string> keys;
  for (const auto& f : chosen) {
    c.plan.urls.push_back(fmt::format("{}/{}", base, f.key));
    keys.push_back(f.key);
  }
  // Gives for example "behel_20250115T1205_p2_h" followed by 16 hex digits. The hash covers the
  // keys without `base`, so changing the base address leaves the identity as it was.
  c.plan.identity = fmt::format("{}_{}_p{}_h{:016x}", site, detail::minute_stamp(anchor), chosen.size(),
                                fnv1a64_joined(keys));
  c.plan.merge = chosen.size() >= 2;
  return c;
}

// Pairs reflectivity of one kind with velocity of the other. An empty optional means no usable
// pair and is not an error; the candidate carries `kind_a`, the reflectivity side.
IntlResult<std::optional<OrdFrameCandidate>> mixed_ref_velocity_candidate_for_anchor(
    std::string_view base, std::string_view site, ObjectKind kind_a, const std::vector<OrdFile>& files_a,
    ObjectKind kind_b, const std::vector<OrdFile>& files_b, UtcTime anchor) {
  std::vector<OrdFile> combined = choose_files_for_anchor(files_a, kind_a, anchor);
  std::erase_if(combined, [](const OrdFile& f) { return !OrdFile::has_reflectivity(f.moments); });
  if (combined.empty()) return std::optional<OrdFrameCandidate>();
  std::vector<OrdFile> vel;
  for (const auto& f : files_b) {
    // Velocity may be up to 1200 s older than the anchor, both ends included, while reflectivity
    // keeps the 300 s window. Anchor 12:05 accepts 11:45 but not 11:44.
    if (OrdFile::has_velocity(f.moments) && f.time >= anchor - seconds(1200) && f.time <= anchor) {
      merge_into_chosen(vel, f, kind_b);
    }
  }
  if (vel.empty()) return std::optional<OrdFrameCandidate>();
  combined.insert(combined.end(), vel.begin(), vel.end());
  // Having both kinds is not enough: they must share a scan token, or one file must carry both.
  if (!chosen_has_reflectivity_and_velocity(combined)) return std::optional<OrdFrameCandidate>();
  MIRVOK_TRY_ASSIGN(auto c, plan_candidate_from_chosen_files(base, site, kind_a, anchor, std::move(combined)));
  return std::optional<OrdFrameCandidate>(std::move(c));
}

}  // namespace mirvok_radar_data::international::ord
