mirvok_bench(listing_parse SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/listing_parse.cc DEPS mirvok_radar_data fmt::fmt)
target_compile_definitions(listing_parse PRIVATE MIRVOK_BENCH_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
