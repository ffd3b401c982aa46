/*
 * Parses date-times with a cursor that moves through the text part by part, and finds such texts
 * in variables, attributes and time units. Parse failures and missing names give an empty result,
 * not an error, so callers can try the next source. The units text of "time" is split at "since":
 * the part before gives the scale of the ray times and the part after gives their reference.
 */
#include "mirvok_radar_io_cfradial/cfradial/times.h"

#include "mirvok_radar_io_cfradial/cfradial/coords.h"
#include "mirvok_radar_io_cfradial/cfradial/params.h"

namespace mirvok_radar_io_cfradial::cfradial {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads 1 or 2 digits (or `min` to `max` digits) at `at`.
std::optional<unsigned> number(std::string_view s, size_t& at, size_t min, size_t max) {
  size_t n = 0;
  unsigned v = 0;
  while (at + n < s.size() && n < max && digit(s[at + n])) v = v * 10 + static_cast<unsigned>(s[at + n++] - '0');
  // With too few digits the cursor stays where it was, because it is advanced only after this
  // check.
  if (n < min) return std::nullopt;
  at += n;
  return v;
}

bool expect(std::string_view s, size_t& at, char c) {
  if (at >= s.size() || s[at] != c) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<Instant> parse_iso_instant(std::string_view text) {
  std::string t = trim(text);
  while (!t.empty() && t.back() == 'Z') t.pop_back();
  t = trim(t);
  std::string_view s = t;
  size_t at = 0;
  // Nine digits at most keep the year within both unsigned and int.
  auto year = number(s, at, 4, 9);
  if (!year || !expect(s, at, '-')) return std::nullopt;
  auto month = number(s, at, 1, 2);
  if (!month || !expect(s, at, '-')) return std::nullopt;
  auto day = number(s, at, 1, 2);
  if (!day || at >= s.size() || (s[at] != 'T' && s[at] != ' ')) return std::nullopt;
  ++at;
  auto hour = number(s, at, 1, 2);
  if (!hour || !expect(s, at, ':')) return std::nullopt;
  auto minute = number(s, at, 1, 2);
  if (!minute || !expect(s, at, ':')) return std::nullopt;
  auto second = number(s, at, 1, 2);
  if (!second) return std::nullopt;
  uint32_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    size_t digits = 0;
    uint32_t scale = 100000000;
    while (at < s.size() && digit(s[at])) {
      // The first digit counts 100000000 ns, so ".25" gives 200000000 + 50000000. Digits past the
      // ninth are read but dropped, which truncates the fraction.
      if (digits < 9) nanos += static_cast<uint32_t>(s[at] - '0') * scale;
      scale /= 10;
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
  }
  int64_t offset_minutes = 0;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    const bool negative = s[at] == '-';
    ++at;
    auto oh = number(s, at, 2, 2);
    if (!oh || !expect(s, at, ':')) return std::nullopt;
    auto om = number(s, at, 2, 2);
    if (!om || *om > 59 || *oh > 23) return std::nullopt;
    offset_minutes = (negative ? -1 : 1) * static_cast<int64_t>(*oh * 60 + *om);
  }
  // Leftover text makes the whole instant invalid, so a date followed by other words is not half
  // accepted.
  if (at != s.size()) return std::nullopt;
  auto instant = Instant::from_civil(static_cast<int>(*year), *month, *day, *hour, *minute, *second, nanos);
  if (!instant) return std::nullopt;
  if (offset_minutes == 0) return instant;
  // The offset is subtracted to reach UTC: 12:00+02:00 has 120 offset minutes and becomes 10:00,
  // while 12:00-05:30 becomes 17:30.
  return instant->plus_nanos(-offset_minutes * 60 * Instant::NANOS_PER_SECOND);
}

// A readable text variable settles the result even when its text does not parse. The attribute is
// tried when the variable is absent, unreadable or numeric.
std::optional<Instant> parse_time_var_or_attr(const netcdf::NcFile& file, const std::string& name) {
  if (const auto* v = file.var(name)) {
    if (auto a = file.read_var(*v)) {
      if (const auto* s = std::get_if<std::vector<std::string>>(&a->v)) {
        if (s->empty()) return std::nullopt;
        return parse_iso_instant(s->front());
      }
      if (const auto* c = std::get_if<netcdf3::CharData>(&a->v)) return parse_iso_instant(netcdf3::text_of(c->bytes));
    }
  }
  if (const auto* t = file.attrs.text(name)) return parse_iso_instant(*t);
  return std::nullopt;
}

std::optional<Instant> time_units_reference(const std::map<std::string, netcdf::NcVar>& variables) {
  auto it = variables.find("time");
  if (it == variables.end()) return std::nullopt;
  const auto* units = it->second.attr_str("units");
  if (!units) return std::nullopt;
  const std::string t = trim(*units);
  const auto since = t.find("since");
  if (since == std::string::npos) return std::nullopt;
  // Skips the five letters of "since"; the parser trims the space that follows.
  return parse_iso_instant(std::string_view(t).substr(since + 5));
}

// For "minutes since 2020-01-01 00:00:00" the word "minutes" goes to time_units_scale. Missing
// units, or units without "since", leave the times as seconds.
double ray_time_scale(const std::map<std::string, netcdf::NcVar>& variables) {
  auto it = variables.find("time");
  if (it == variables.end()) return 1.0;
  const auto* units = it->second.attr_str("units");
  if (!units) return 1.0;
  const auto since = units->find("since");
  if (since == std::string::npos) return 1.0;
  const std::string unit = trim(std::string_view(*units).substr(0, since));
  return time_units_scale(unit);
}

double millis_seconds_since(const Instant& t, const Instant& reference) {
  return static_cast<double>(t.whole_millis_since(reference)) / 1000.0;
}

}  // namespace mirvok_radar_io_cfradial::cfradial
