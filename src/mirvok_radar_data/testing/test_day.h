// Instants of the day the provider tests run on, 2024-05-01 (UTC): h:mi:s as the clock's time
// (`at`) and as a listing's time stamp (`stamp`).
#pragma once

#include <chrono>

#include <date/date.h>

#include "mirvok_radar_data/international/listing.h"
#include "mirvok_radar_data/settings.h"

namespace mirvok_radar_data::testing {

inline UtcTime at(int h, int mi, int s = 0) {
  using namespace std::chrono;
  return time_point_cast<nanoseconds>(date::sys_days(date::year(2024) / 5 / 1) + hours(h) + minutes(mi) + seconds(s));
}

inline international::StampTime stamp(int h, int mi, int s = 0) {
  using namespace std::chrono;
  return international::StampTime(date::sys_days(date::year(2024) / 5 / 1).time_since_epoch() + hours(h) +
                                  minutes(mi) + seconds(s));
}

}  // namespace mirvok_radar_data::testing
