// The process state of the newest real-time volume search: site locks and three caches.
#pragma once

namespace mirvok_radar_data::realtime {

struct RealtimeState {};

}  // namespace mirvok_radar_data::realtime
