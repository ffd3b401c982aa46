mirvok_bench(fetch_cli SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fetch_cli.cc DEPS mirvok_radar_cli fmt::fmt)
