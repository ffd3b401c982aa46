// Helpers of the Level II reader's tests: reading files, the sample data folder, the oracle.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mirvok_radar_base/command_test.h"
#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/sample_test.h"

namespace mirvok_radar_io_nexrad::testing {

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline mirvok_radar_base::Bytes view(const std::vector<uint8_t>& v) {
  return {reinterpret_cast<const std::byte*>(v.data()), v.size()};
}

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(MIRVOK_SOURCE_DIR) / "testdata" / "level2" / name;
}

// Tests that read many cut-down copies of a real volume take every copy in the plain build and
// every SAMPLE_STRIDE-th one under AddressSanitizer, where each read costs ten times as much.
using mirvok_radar_base::testing::SAMPLE_STRIDE;

inline std::filesystem::path shared_data() { return std::filesystem::path(MIRVOK_SHARED_DATA_DIR); }

// Runs a command and answers its standard output.
inline std::string run(const std::string& command) {
  return mirvok_radar_base::testing::run_command(command);
}

}  // namespace mirvok_radar_io_nexrad::testing
