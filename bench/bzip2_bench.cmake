mirvok_bench(bzip2_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bzip2_bench.cc DEPS mirvok_radar_bzip2 BZip2::BZip2 TBB::tbb)
