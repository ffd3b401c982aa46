mirvok_bench(serve_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/serve.cc DEPS mirvok_radar_cli fmt::fmt)
