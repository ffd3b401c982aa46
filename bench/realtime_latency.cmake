mirvok_bench(realtime_latency SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/realtime_latency.cc DEPS mirvok_radar_data fmt::fmt)
