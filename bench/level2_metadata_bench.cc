// What keeping the Level II metadata costs: decoding every metadata message of a volume and
// building its passthrough variables, one JSON line per input file (median of the rounds).
//
//   level2_metadata_bench [--rounds N] FILE...
//
// The metadata messages are every message of the file's message stream other than the radials
// (Messages 1 and 31), walked by the message walker; walking is not timed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "mirvok_radar_io_nexrad/passthrough/metadata_messages.h"
#include "mirvok_radar_io_nexrad/messages/walker.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace mirvok_radar_io_nexrad;

// Takes its own copy, so sorting leaves the caller's samples in round order. An even count gives
// the upper of the two middle values, not their mean: with 20 rounds it is v[10], the 11th
// smallest. No samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Text counts the characters of its strings, without terminators or string objects; other types
// count elements times element size, so 10 values of 4 bytes give 40.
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
    // Text that is not a number parses as 0 and is raised to 1, so the medians have at least one
    // sample. A final --rounds with no value after it falls through and is taken as a file name.
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else files.emplace_back(argv[i]);
  }
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", f.c_str());
      return 1;
    }
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A view into file, which must stay alive and unchanged through all the rounds.
    const mirvok_radar_base::Bytes bytes(reinterpret_cast<const std::byte*>(file.data()), file.size());
    std::vector<double> decode_us, pass_us;
    size_t messages = 0, variables = 0, bytes_out = 0, stream_bytes = 0;
    // The walk is repeated each round because handle() is given the messages by move, so a walked
    // list serves only once.
    for (int r = 0; r < rounds; ++r) {
      auto walker = messages::MessageWalker::open(bytes);
      if (!walker) {
        std::fprintf(stderr, "%s: %s\n", f.c_str(), walker.error().message().c_str());
        return 1;
      }
      const mirvok_radar_base::Bytes stream = walker->stream();
      stream_bytes = stream.size();
      const std::span<const uint8_t> frames(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
      std::vector<messages::RawMessage> walked;
      // An empty item ends the walk; an item holding an error is passed over and not counted.
      while (auto item = walker->next()) {
        if (*item && item->value().header.message_type != 1 && item->value().header.message_type != 31) {
          walked.push_back(std::move(**item));
        }
      }
      messages = walked.size();
      // The clock starts once the walk is done. The decoder, budget and allowance are made anew
      // after it, so each round starts from the same limits.
      const auto t0 = Clock::now();
      passthrough::MetadataMessages m;
      mirvok_radar_core::DecodeBudget budget;
      uint64_t allowance = messages::RDA_LOG_LIMIT;
      for (auto& msg : walked) m.handle(std::move(msg), frames, budget, allowance);
      const auto t1 = Clock::now();
      std::vector<passthrough::ExtraVariable> out;
      m.append_variables(out, 0);
      const auto t2 = Clock::now();
      decode_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      pass_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
      variables = out.size();
      // Reset because the loop below adds to it; otherwise 20 rounds would report 20 times the
      // size.
      bytes_out = 0;
      for (const auto& v : out) bytes_out += value_bytes(v);
    }
    std::printf(
        "{\"file\": \"%s\", \"stream_bytes\": %zu, \"messages\": %zu, \"decode_us\": %.1f, \"passthrough_us\": %.1f, "
        "\"variables\": %zu, \"variable_value_bytes\": %zu}\n",
        f.c_str(), stream_bytes, messages, median(decode_us), median(pass_us), variables, bytes_out);
  }
  return 0;
}
