// The bench command: each file read into memory once, decoded untimed (warm-up) and timed a
// number of times, on a pool of its own when a thread count is given; the fastest, median,
// mean and slowest decode, the throughput over the median and the rays, as a table or JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_cli/cmdline/inspect_args.h"
#include "mirvok_radar_cli/error.h"

namespace mirvok_radar_cli::bench {

using Nanoseconds = std::chrono::nanoseconds;

// The derived values of one file's timed decodes.
struct Statistics {
  Nanoseconds min{0};
  Nanoseconds max{0};
  Nanoseconds median{0};  // even counts: the two middle ones halved, rounding down
  Nanoseconds mean{0};    // rounded down
};

// Of at least one duration.
[[nodiscard]] Statistics statistics(std::vector<Nanoseconds> durations);
// Seconds plus nanoseconds / 1e9, times 1000.
[[nodiscard]] double milliseconds(Nanoseconds d);
// (size / 1e6) / max(median in seconds, 1e-9).
[[nodiscard]] double mb_per_s(uint64_t size_bytes, Nanoseconds median);

struct Decoded {
  Nanoseconds elapsed{0};
  mirvok_radar_base::Result<size_t, std::string> rays = size_t{0};
};

// The decoding context of one run: the pool built for a thread count (none without one) and
// whether format metadata is decoded too.
class Decoder {
 public:
  // "cannot start the thread pool: {}" when the pool cannot be had.
  [[nodiscard]] static mirvok_radar_base::Result<Decoder, CliError> make(std::optional<uint32_t> threads, bool metadata);
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  // One timed decode, on the pool when there is one (the call waits for it).
  [[nodiscard]] Decoded decode(mirvok_radar_base::Bytes bytes) const;
  // The threads that decode: the pool's, else those of the pool this thread runs in.
  [[nodiscard]] size_t threads() const;

 private:
  Decoder() = default;
  std::unique_ptr<tbb::global_control> control_;
  std::unique_ptr<tbb::task_arena> arena_;
  size_t threads_ = 0;
  bool metadata_ = false;
};

// Decodes `bytes` once on the calling thread: recognition, decoding, conversion and release.
[[nodiscard]] Decoded decode_once(mirvok_radar_base::Bytes bytes, bool metadata);

// One file's figures, as the report shows them.
struct FileResult {
  std::string path;   // the whole path as text
  std::string shown;  // the file column: the last component, else the whole path
  uint64_t size_bytes = 0;
  uint32_t iterations = 0;
  size_t rays = 0;
  Statistics stats;
};

// "{:<40} {:>10} {:>9.2} ..." rows, the header and the footer of the text form.
[[nodiscard]] std::string header_line();
[[nodiscard]] std::string row_line(const FileResult& r);
[[nodiscard]] std::string footer_line(uint32_t iterations, size_t threads);
// The JSON document, sorted keys, two-space indentation and a final line feed.
[[nodiscard]] std::string json_report(const std::vector<FileResult>& results, bool metadata, size_t threads);

mirvok_radar_base::Status<CliError> run(const BenchArgs& args, mirvok_radar_base::TextOut& out);

}  // namespace mirvok_radar_cli::bench
