mirvok_bench(level2_read SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/level2_read.cc DEPS mirvok_radar_io mirvok_radar_io_nexrad BZip2::BZip2 ZLIB::ZLIB TBB::tbb fmt::fmt)
