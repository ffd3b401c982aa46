// The Level II write report (what the output left out, and notes) and the error hints.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "mirvok_radar_base/float_text.h"
#include "mirvok_radar_cli/writers/writers.h"

namespace mirvok_radar_cli::writers {

namespace w = mirvok_radar_io_nexrad::write;
using mirvok_radar_base::shortest_float_text;

// Both ends are included: 4 and 4 give "4", 2 and 5 give "2-5".
std::string range_text(size_t first, size_t last) {
  return first == last ? fmt::format("{}", first) : fmt::format("{}-{}", first, last);
}

// Takes its own copy because it sorts and removes duplicates. For {5, 1, 2, 2, 3} the sorted list
// is 1, 2, 3, 5; the first run ends at 3 and the next starts at 5, giving "1-3, 5". An empty list
// gives an empty string.
std::string index_ranges(std::vector<size_t> indices) {
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  std::string out;
  for (size_t i = 0; i < indices.size();) {
    size_t j = i;
    while (j + 1 < indices.size() && indices[j + 1] == indices[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += range_text(indices[i], indices[j]);
    i = j + 1;
  }
  return out;
}

namespace {

// Keyed groups in order of first occurrence.
template <class Extra>
struct Groups {
  struct Group {
    std::string key;
    std::vector<size_t> sweeps;
    Extra extra{};
  };
  std::vector<Group> groups;
  // Finds the group by linear search or appends a new one. The reference holds only until the next
  // call, which may grow the vector and move the groups. `fresh` tells the caller that `extra`
  // still has its default value.
  Group& at(const std::string& key, bool* fresh = nullptr) {
    for (auto& g : groups) {
      if (g.key == key) {
        if (fresh) *fresh = false;
        return g;
      }
    }
    if (fresh) *fresh = true;
    groups.push_back(Group{key, {}, {}});
    return groups.back();
  }
};

// The writer's text with a hint that names one of its own settings ("WriteOptions::icao") put
// as what the command line and Python take, or left out when neither takes one.
std::string user_text(std::string text) {
  // Each entry is matched as exact text and replaced at its first occurrence only. If the
  // encoder's wording changes, its hint passes through unaltered, so the two must be changed
  // together.
  static constexpr std::pair<std::string_view, std::string_view> HINTS[] = {
      {"; set WriteOptions::icao", ""},
      {" (WriteOptions::drop_negative_range_gates leaves out the gates before the radar)", ""},
      {" (WriteOptions::max_range_error_m)", ""},
      {"; see WriteOptions::field_map", ""},
      {"; seal the sweep (Sweep::seal) before writing it", ""},
      {"use Compression::Bzip2LdmRecords without gzip",
       "write them with bzip2 records (mirvok-radar: --level2-compression bzip2 without --gzip; Python: compression=\"bzip2\")"},
      {"(WriteOptions::nyquist_velocity_mps supplies one)", "(mirvok-radar: --nyquist M/S; Python: nyquist_velocity=... supplies one)"},
  };
  for (const auto& [internal, shown] : HINTS) {
    if (const size_t at = text.find(internal); at != std::string::npos) text.replace(at, internal.size(), shown);
  }
  return text;
}

}  // namespace

// Sorts the encoder's summary into three lists. Skipped fields and sweeps go to left_out, the one
// list that strict_refusal looks at; inexact values, dropped gates and reordered rays are notes
// and never cause a refusal.
WriteReport level2_report(const w::WriteSummary& summary) {
  WriteReport report;
  struct Skip {
    std::string name, reason;
  };
  Groups<Skip> skipped;
  for (const auto& s : summary.skipped_fields) {
    const std::string name(s.field.as_str());
    // The zero byte keeps name and reason apart in the key; without it "AB" with "C" and "A" with
    // "BC" would fall into one group.
    auto& g = skipped.at(name + '\0' + s.reason);
    g.extra = {name, s.reason};
    g.sweeps.push_back(s.sweep);
  }
  for (const auto& g : skipped.groups) {
    report.left_out.push_back(fmt::format("field {} (sweeps {}): {}", g.extra.name, index_ranges(g.sweeps), g.extra.reason));
  }
  if (!summary.skipped_sweeps.empty()) {
    report.left_out.push_back(fmt::format("sweeps left out (no field with a Message 31 moment, or no ray with data): {}",
                                          index_ranges(summary.skipped_sweeps)));
  }
  Groups<float> inexact;
  for (const auto& m : summary.moments) {
    if (m.exact) continue;
    // The coding is part of the key, so sweeps of one field stored with different scales or
    // offsets get separate notes, each with its own error bound.
    const std::string key = fmt::format("{} from {}: {}-bit, scale {}, offset {}", w::moment_name(m.moment), m.field.as_str(),
                                        m.word_bits, shortest_float_text(m.scale), shortest_float_text(m.offset));
    bool fresh = false;
    auto& g = inexact.at(key, &fresh);
    // A new group takes the first error as it is, even NaN, because its default of 0 is not a
    // measured value. After that a larger error wins and any number replaces NaN: NaN, 0.25, 0.1
    // ends at 0.25.
    if (fresh) g.extra = m.max_error;
    else if (!std::isnan(m.max_error) && (std::isnan(g.extra) || m.max_error > g.extra)) g.extra = m.max_error;
    g.sweeps.push_back(m.sweep);
  }
  for (const auto& g : inexact.groups) {
    report.notes.push_back(fmt::format("{}: values within {} of the source (sweeps {})", g.key, shortest_float_text(g.extra),
                                       index_ranges(g.sweeps)));
  }
  // The gate count is in the key, so sweeps that lose different numbers of gates are listed in
  // separate notes.
  Groups<int> dropped;
  for (const auto& m : summary.moments) {
    if (m.dropped_gates == 0) continue;
    dropped.at(fmt::format("{} from {}: the first {} gates of every ray, which lie before the radar, left out", w::moment_name(m.moment),
                           m.field.as_str(), m.dropped_gates))
        .sweeps.push_back(m.sweep);
  }
  for (const auto& g : dropped.groups) report.notes.push_back(fmt::format("{} (sweeps {})", g.key, index_ranges(g.sweeps)));
  std::vector<size_t> reordered;
  for (const auto& wr : summary.written_rays) {
    bool identity = true;
    // The sweep counts as reordered at the first position that does not hold its own index: {1, 2,
    // 0} fails at position 0, and {0, 2, 3}, where ray 1 was left out, at position 1.
    for (size_t i = 0; i < wr.order.size() && identity; ++i) identity = wr.order[i] == i;
    if (!identity) reordered.push_back(wr.sweep);
  }
  if (!reordered.empty()) {
    report.notes.push_back(fmt::format(
        "radials not in the source's storage order (written from the earliest ray collected, or rays without data left out): sweeps {}",
        index_ranges(reordered)));
  }
  // Notes can name the encoder's own settings and so go through user_text; warnings are copied
  // unchanged.
  for (const auto& n : summary.notes) report.notes.push_back(user_text(n));
  report.warnings = summary.warnings;
  return report;
}

// Maps an encoder error to a backend error and adds the option that helps, for the command line
// and Python. A case that breaks out of the switch has no special hint and ends in the general
// unrepresentable error at the bottom.
BackendError level2_error(w::WriteError error) {
  using K = w::WriteError::Kind;
  constexpr auto LEVEL2 = OutputFormat::Level2;
  switch (error.kind) {
    case K::TooManySweeps:
      return backend::unrepresentable(
          LEVEL2, fmt::format("{}; write one scan's sweeps at a time (mirvok-radar: --sweeps LIST; Python: sweeps=[...])",
                              user_text(error.message())));
    case K::Geometry:
      // The kind covers other geometry errors too, so the hint about gates hangs on this phrase in
      // the encoder's text. Rewording it there would lose the hint without a compile error.
      if (error.text.find("before the radar") != std::string::npos) {
        return backend::unrepresentable(
            LEVEL2, fmt::format("{}; leave out the gates before the radar (mirvok-radar: --drop-negative-range-gates; Python: "
                                "drop_negative_range_gates=True)",
                                user_text(error.message())));
      }
      break;
    case K::MixedScanCycles:
      return backend::unrepresentable(
          LEVEL2, fmt::format("the volume holds more than one scan cycle ({}); a Level II file holds one volume scan; write each scan "
                              "cycle on its own (mirvok-radar: --split-scan-cycles, or --sweeps LIST for one cycle; Python: "
                              "mirvok_radar.split_scan_cycles(volume), or sweeps=[...])",
                              error.begins ? error.begins->message() : std::string()));
    case K::MissingLocation: {
      constexpr std::string_view HINT =
          "give the radar's position (mirvok-radar: --position LAT,LON,HEIGHT or --position-from FILE, a file of the same "
          "radar; Python: position=(lat, lon, height_m))";
      // A location value present means that the volume has a coordinate but it is out of range;
      // none means that the coordinate is missing. error.text names the coordinate in both
      // messages.
      if (error.location) {
        return backend::unrepresentable(
            LEVEL2, fmt::format("the volume's site {} {} is out of range ({}); {}", error.text,
                                mirvok_radar_base::shortest_float_text(*error.location), w::WriteError::POSITION_RANGE, HINT));
      }
      return backend::unrepresentable(LEVEL2,
                                      fmt::format("the volume has no site {} (Message 1 volumes carry none); {}", error.text, HINT));
    }
    case K::InvalidSiteId:
      // Looks at the raw text, because user_text strips the "; set WriteOptions::icao" ending from
      // the message that is shown.
      if (error.text.find("WriteOptions::icao") != std::string::npos) {
        return backend::unrepresentable(
            LEVEL2, fmt::format("{}; name the site (mirvok-radar: --site ICAO; Python: site=\"KTLX\")", user_text(error.message())));
      }
      break;
    // These two are reported as general errors, not as a volume that Level II cannot hold.
    case K::LimitExceeded:
    case K::Compression:
      return backend::other(user_text(error.message()));
    case K::Io:
      // Passes on the code that the sink gave, which SinkAdapter stored in the failure.
      return backend::io_failure(error.io.code);
    default:
      break;
  }
  return backend::unrepresentable(LEVEL2, user_text(error.message()));
}

// Returns nothing when the write may go ahead. Otherwise it lists everything left out in one
// error, joined as "a; b", so the user sees all the reasons at once.
std::optional<BackendError> strict_refusal(const WriteRequest& request, const WriteReport& report) {
  if (!request.strict || report.left_out.empty()) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < report.left_out.size(); ++i) joined += (i ? "; " : "") + report.left_out[i];
  return backend::unrepresentable(OutputFormat::Level2,
                                  fmt::format("refused under --strict (Python: strict=True): the output would leave out {}", joined));
}

}  // namespace mirvok_radar_cli::writers
