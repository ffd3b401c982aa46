mirvok_bench(convert_body SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/convert_body.cc DEPS mirvok_radar_cli)
