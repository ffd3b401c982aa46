/*
 * Prints a float or double as the shortest decimal text that reads back to it, with no exponent.
 * NaN, infinities and zeros are answered directly; for the rest std::to_chars supplies the digits
 * in scientific form and a second step moves the decimal point.
 */
#include "mirvok_radar_base/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace mirvok_radar_base {
namespace {

// Rewrites to_chars' shortest scientific form ("d.ddde±x") positionally.
std::string positional(std::string_view sci) {
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  if (e_pos != std::string_view::npos) {
    std::string_view exp_text = sci.substr(e_pos + 1);
    // std::from_chars takes no leading plus, so leaving it in would keep the exponent at 0.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // The value is 0.digits × 10^(exponent + 1).
  const int point = exponent + 1;
  std::string out;
  if (point <= 0) {
    // 1.5e-03 gives digits 15 and point -2: two zeros, then 0.0015.
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // 3e+02 gives digit 3 and point 3: two zeros are added, 300.
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return sign + out;
}

template <class F>
std::string shortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // The longest such text of a double has 24 characters, so to_chars cannot run out of room.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return positional(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

}  // namespace

std::string shortest_float_text(double v) { return shortest(v); }
std::string shortest_float_text(float v) { return shortest(v); }

}  // namespace mirvok_radar_base
