mirvok_bench(data_fetch SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/data_fetch.cc DEPS mirvok_radar_data fmt::fmt)
