/*
 * Fills bucket names into the address template and supplies the real clock readings, with one
 * Clock instance shared by all callers of system_clock().
 */
#include "mirvok_radar_data/settings.h"

namespace mirvok_radar_data {

std::string DataAccessSettings::bucket_root_url(std::string_view bucket) const {
  static constexpr std::string_view PLACEHOLDER = "{bucket}";
  std::string out;
  std::string_view rest = bucket_base_template;
  // Each placeholder is replaced, inserted names are not searched again, and a template without a
  // placeholder comes back unchanged.
  for (;;) {
    const size_t at = rest.find(PLACEHOLDER);
    if (at == std::string_view::npos) break;
    out.append(rest.substr(0, at));
    out.append(bucket);
    rest.remove_prefix(at + PLACEHOLDER.size());
  }
  out.append(rest);
  return out;
}

UtcTime Clock::utc_now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

MonoTime Clock::monotonic_now() const { return std::chrono::steady_clock::now(); }

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const Clock>();
  return clock;
}

}  // namespace mirvok_radar_data
