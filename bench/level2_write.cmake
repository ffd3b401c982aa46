mirvok_bench(level2_write SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/level2_write.cc DEPS mirvok_radar_io_nexrad BZip2::BZip2 TBB::tbb fmt::fmt)
