/*
 * Parses site positions and applies the requested edits to a copy of a volume, leaving the
 * caller's volume untouched. Edits run in a fixed order: selection, time sort, then position.
 * Splitting into cycles comes last and only in apply_each, which builds on the result of apply.
 * Bad input comes back as a message, not as an exception.
 */
#include "mirvok_radar_cli/backend/edits.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"
#include "mirvok_radar_core/model/cycles.h"

namespace mirvok_radar_cli::backend {

using mirvok_radar_base::fail;
namespace model = mirvok_radar_core::model;

namespace {

// A decimal number: sign, digits with optional fraction and exponent, or inf/infinity/nan.
std::optional<double> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string t(s);
  std::string lower;
  for (char c : t) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string_view body = lower;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body == "inf" || body == "infinity" || body == "nan") {
    const double x = body == "nan" ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    // The sign was removed from body but is still the first character of lower.
    return lower[0] == '-' ? -x : x;
  }
  size_t i = 0, digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  // One digit on either side of the point is enough, so "5." and ".5" pass while "." fails.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && body[i] == 'e') {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t e = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++e;
    if (e == 0) return std::nullopt;
  }
  // Trailing text is refused here, before strtod, which would otherwise stop at it silently or
  // accept forms such as hexadecimal.
  if (i != body.size()) return std::nullopt;
  return std::strtod(t.c_str(), nullptr);
}

}  // namespace

mirvok_radar_base::Result<SitePosition, std::string> SitePosition::from_str(std::string_view text) {
  std::vector<double> values;
  bool ok = true;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const auto piece = mirvok_radar_base::trim_unicode_space(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    const auto x = parse_number(piece);
    // A bad piece does not stop the loop. An empty piece, as after a trailing comma, also counts
    // as bad.
    if (!x) ok = false;
    else values.push_back(*x);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!ok || values.size() != 3) return fail(fmt::format("`{}` is not LAT,LON,HEIGHT (three numbers)", text));
  // The finite checks are needed besides the limits, because comparing NaN with 90 or 360 is false
  // and would let it through.
  if (!std::isfinite(values[0]) || !std::isfinite(values[1]) || !std::isfinite(values[2]) || std::fabs(values[0]) > 90.0 ||
      std::fabs(values[1]) > 360.0) {
    return fail(fmt::format("`{}`: latitude within 90 degrees, longitude within 360 and a finite height", text));
  }
  return SitePosition{values[0], values[1], values[2]};
}

mirvok_radar_base::Result<EditedVolume, std::string> VolumeEdits::apply(const model::Volume& volume) const {
  if (!sweeps && !position && !sweeps_in_time_order && !split_scan_cycles) return EditedVolume(volume);
  // With a selection the copy starts without sweeps, so only the chosen ones are cloned, in the
  // order requested.
  model::Volume copy = sweeps ? volume.clone_without_sweeps() : volume.clone();
  if (sweeps) {
    const size_t n = volume.sweeps.size();
    std::vector<bool> marked(n, false);
    for (size_t index : *sweeps) {
      if (index >= n) return fail(fmt::format("sweep {} is not in the volume, which has {} sweeps (0 to {})", index, n, n == 0 ? 0 : n - 1));
      if (marked[index]) return fail(fmt::format("sweep {} is selected twice", index));
      marked[index] = true;
      copy.sweeps.push_back(volume.sweeps[index].clone());
    }
  }
  // The sort runs after the selection and overrides its order: with first times 30, 10, 20,
  // selecting {0, 2} yields sweep 2, then sweep 0.
  if (sweeps_in_time_order && copy.sweeps.size() >= 2) {
    auto key = [](const model::Sweep& s) {
      // A missing or non-finite first time sorts as infinity, which puts such sweeps last and
      // keeps NaN out of the comparison.
      return !s.time.empty() && std::isfinite(s.time.front()) ? s.time.front() : std::numeric_limits<double>::infinity();
    };
    std::stable_sort(copy.sweeps.begin(), copy.sweeps.end(), [&](const model::Sweep& a, const model::Sweep& b) {
      return std::strong_order(key(a), key(b)) < 0;
    });
  }
  if (position) {
    copy.latitude = position->latitude_deg;
    copy.longitude = position->longitude_deg;
    copy.altitude = position->altitude_m;
  }
  return EditedVolume(std::move(copy));
}

mirvok_radar_base::Result<std::vector<EditedVolume>, std::string> VolumeEdits::apply_each(const model::Volume& volume) const {
  MIRVOK_TRY_ASSIGN(auto edited, apply(volume));
  std::vector<EditedVolume> out;
  if (split_scan_cycles) {
    // With split_scan_cycles set, apply has returned a copy, so take moves that copy out without
    // cloning again.
    for (auto& cycle : model::split_scan_cycles(std::move(edited).take())) out.emplace_back(std::move(cycle));
    return out;
  }
  out.push_back(std::move(edited));
  return out;
}

}  // namespace mirvok_radar_cli::backend
