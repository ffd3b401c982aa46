mirvok_bench(level2_metadata_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/level2_metadata_bench.cc DEPS mirvok_radar_io_nexrad BZip2::BZip2 ZLIB::ZLIB)
