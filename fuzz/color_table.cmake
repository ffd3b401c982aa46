mirvok_fuzz(color_table SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/color_table.cc DEPS mirvok_radar_render CORPUS ${CMAKE_SOURCE_DIR}/testdata/color_table)
