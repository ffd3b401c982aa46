mirvok_bench(fetch_chunks SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fetch_chunks.cc DEPS mirvok_radar_cli mirvok_radar_data fmt::fmt)
