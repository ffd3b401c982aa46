// What keeping the Level II metadata costs: decoding every metadata message of a volume and
// building its passthrough variables, one JSON line per input file (median of the rounds).
//
//   level2_metadata_bench [--rounds N] FILE...
//
// The metadata frames are taken from the file as the reader keeps them (the fixed frames of the
// first LDM record, or of the whole file without LDM records).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mirvok_radar_io_nexrad/passthrough/metadata_messages.h"
#include "mirvok_radar_io_nexrad/passthrough/test_volume_frames.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace mirvok_radar_io_nexrad;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

size_t value_bytes(const passthrough::ExtraVariable& v) {
  if (v.values.is_text()) {
    size_t n = 0;
    for (const auto& s : std::get<std::vector<std::string>>(v.values.base())) n += s.size();
    return n;
  }
  return v.values.len() * v.values.element_size();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else files.emplace_back(argv[i]);
  }
  for (const std::string& f : files) {
    auto frames = testing::metadata_frames(f);
    if (!frames) {
      std::fprintf(stderr, "cannot read %s\n", f.c_str());
      return 1;
    }
    std::vector<double> decode_us, pass_us;
    size_t messages = 0, variables = 0, bytes = 0;
    for (int r = 0; r < rounds; ++r) {
      auto walked = testing::walk_metadata(*frames);
      messages = walked.size();
      const auto t0 = Clock::now();
      passthrough::MetadataMessages m;
      uint64_t allowance = messages::RDA_LOG_LIMIT;
      for (auto& fm : walked) m.collect(std::move(fm.message), std::move(fm.kept), allowance);
      const auto t1 = Clock::now();
      std::vector<passthrough::ExtraVariable> out;
      m.append_variables(out, frames->reference_ms());
      const auto t2 = Clock::now();
      decode_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      pass_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
      variables = out.size();
      bytes = 0;
      for (const auto& v : out) bytes += value_bytes(v);
    }
    std::printf(
        "{\"file\": \"%s\", \"metadata_bytes\": %zu, \"messages\": %zu, \"decode_us\": %.1f, \"passthrough_us\": %.1f, "
        "\"variables\": %zu, \"variable_value_bytes\": %zu}\n",
        f.c_str(), frames->bytes.size(), messages, median(decode_us), median(pass_us), variables, bytes);
  }
  return 0;
}
