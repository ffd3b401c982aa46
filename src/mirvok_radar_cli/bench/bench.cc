/*
 * Times repeated decodes of radar files held in memory and reports them as text rows or one JSON
 * document. run builds a Decoder, reads a file, decodes it for the warm-up and then for the timed
 * rounds, and passes the durations through statistics into a FileResult. Decoder::decode enters
 * its own task arena when it has one and calls decode_once, which takes the time itself, so
 * waiting to enter the arena is not counted. The first failure ends the run.
 */
#include "mirvok_radar_cli/bench/bench.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <numeric>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_cli/output/atomic.h"
#include "mirvok_radar_io/registry.h"
#include "mirvok_radar_io/sniff.h"
#include "mirvok_radar_io_level3/header.h"
#include "mirvok_radar_io_level3/level3.h"

namespace mirvok_radar_cli::bench {

using mirvok_radar_base::fail;
using mirvok_radar_base::Status;
namespace l3 = mirvok_radar_io_level3;

// More threads than this are refused rather than handed to the pool.
inline constexpr uint32_t MAX_THREADS = 4096;

// Takes its own copy so that sorting leaves the caller's order alone. The list must not be empty:
// front() and the division by n both need an element, and run keeps to this by timing at least one
// round.
Statistics statistics(std::vector<Nanoseconds> d) {
  std::sort(d.begin(), d.end());
  const size_t n = d.size();
  Statistics s;
  s.min = d.front();
  s.max = d.back();
  // For 10, 20, 30 and 40 ms, n is 4, so d[1] and d[2] give (20 + 30) / 2 = 25 ms.
  s.median = n % 2 == 1 ? d[n / 2] : Nanoseconds((d[n / 2 - 1].count() + d[n / 2].count()) / 2);
  const auto total = std::accumulate(d.begin(), d.end(), Nanoseconds(0));
  s.mean = Nanoseconds(total.count() / static_cast<int64_t>(n));
  return s;
}

double milliseconds(Nanoseconds d) {
  const int64_t ns = d.count();
  // Whole seconds and the remainder are converted apart: 1,500,000,000 ns becomes 1 + 0.5 seconds,
  // then 1500 ms.
  return (static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9) * 1000.0;
}

double mb_per_s(uint64_t size_bytes, Nanoseconds median) {
  // 1,234,567 bytes at a 20 ms median give 1.234567 / 0.02, about 61.7 MB/s.
  return (static_cast<double>(size_bytes) / 1e6) / std::max(milliseconds(median) / 1000.0, 1e-9);
}

namespace {

size_t rays_of(const mirvok_radar_core::model::Volume& v) {
  size_t rays = 0;
  for (const auto& s : v.sweeps) rays += s.ray_count();
  return rays;
}

// The Level III path: framing removed, the 18-byte message header read, the product decoded and
// turned into a volume (a product without one counts as 0 rays). None when it does not apply.
std::optional<size_t> level3_rays(mirvok_radar_base::Bytes bytes) {
  auto framed = l3::header::unwrap_framing(bytes);
  // The message header takes 18 bytes, so a payload of 17 or fewer is turned away before the read
  // below.
  if (!framed || framed->payload.size() <= 17) return std::nullopt;
  const auto header = l3::header::MessageHeader::read(framed->payload);
  auto product = l3::decode_framed_product(*framed, header);
  if (!product) return std::nullopt;
  auto volume = product->to_volume();
  return volume ? rays_of(*volume) : 0;
}


// Turns a failed write into a CliError of kind Output that keeps the system error code; success
// passes through.
Status<CliError> written(Status<std::error_code> r) {
  if (r) return {};
  CliError e;
  e.kind = CliError::Kind::Output;
  e.io = r.error();
  return fail(std::move(e));
}

}  // namespace

Decoded decode_once(mirvok_radar_base::Bytes bytes, bool metadata) {
  const auto start = std::chrono::steady_clock::now();
  Decoded d;
  {
    std::optional<size_t> rays;
    // An empty result from level3_rays is not a failure: the bytes then go to open::route, whose
    // error is the one reported. Time spent on the abandoned attempt still counts.
    if (mirvok_radar_io::sniff_outside_hdf5(bytes) == mirvok_radar_io::SupportedVolumeFormat::NexradLevel3 &&
        !mirvok_radar_io::starts_like_level2(bytes)) {
      rays = level3_rays(bytes);
    }
    if (rays) {
      d.rays = *rays;
    } else {
      // Everything decoded is released inside this scope, so the release is timed too.
      auto loaded = open::route(bytes, metadata);
      if (loaded) d.rays = rays_of(loaded->volume);
      else d.rays = fail(std::move(loaded.error()));
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  d.elapsed = std::max(Nanoseconds(0), std::chrono::duration_cast<Nanoseconds>(elapsed));
  return d;
}

mirvok_radar_base::Result<Decoder, CliError> Decoder::make(std::optional<uint32_t> threads, bool metadata) {
  Decoder d;
  d.metadata_ = metadata;
  // Without a count no arena is made; decode then runs directly on the calling thread, and the
  // reported number is the concurrency of the arena that thread is in.
  if (!threads) {
    d.threads_ = static_cast<size_t>(tbb::this_task_arena::max_concurrency());
    return d;
  }
  const uint32_t n = *threads;
  // Checked before the cast to int below, which could not hold the largest uint32_t values.
  if (n == 0 || n > MAX_THREADS) {
    return fail(failed(fmt::format("cannot start the thread pool: {} threads asked for; the pool takes 1 to {}", n, MAX_THREADS)));
  }
  try {
    // The global limit lets the arena have all n threads even beyond the machine's cores.
    d.control_ = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n);
    d.arena_ = std::make_unique<tbb::task_arena>(static_cast<int>(n));
    // Sets the arena up now instead of at first use, so a failure is caught here and the cost
    // stays out of the first decode.
    d.arena_->initialize();
  } catch (const std::exception& e) {
    return fail(failed(fmt::format("cannot start the thread pool: {}", e.what())));
  }
  d.threads_ = n;
  return d;
}

// The declared destructor suppresses the implicit moves, and make needs one to return the Decoder
// by value.
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() {
  // The arena goes before the limit it was made under.
  arena_.reset();
  control_.reset();
}

Decoded Decoder::decode(mirvok_radar_base::Bytes bytes) const {
  if (!arena_) return decode_once(bytes, metadata_);
  Decoded d;
  // execute returns after the lambda has finished, so capturing d and bytes by reference is sound.
  arena_->execute([&] { d = decode_once(bytes, metadata_); });
  return d;
}

size_t Decoder::threads() const { return threads_; }

std::string header_line() {
  return fmt::format("{:<40} {:>10} {:>9} {:>9} {:>9} {:>9}  rays\n", "file", "size", "min ms", "median", "mean", "MB/s");
}

// The widths must match those in header_line. They are minimums: a name over 40 characters is
// printed whole and pushes its row to the right.
std::string row_line(const FileResult& r) {
  return fmt::format("{:<40} {:>10} {:>9.2f} {:>9.2f} {:>9.2f} {:>9.1f}  {}\n", r.shown, output::human_bytes(r.size_bytes),
                     milliseconds(r.stats.min), milliseconds(r.stats.median), milliseconds(r.stats.mean),
                     mb_per_s(r.size_bytes, r.stats.median), r.rays);
}

std::string footer_line(uint32_t iterations, size_t threads) {
  return fmt::format("{} iteration(s) per file, {} decoder thread(s); MB/s is input bytes over the median\n", iterations, threads);
}

std::string json_report(const std::vector<FileResult>& results, bool metadata, size_t threads) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : results) {
    // The braced pairs become an object whose keys nlohmann::json keeps sorted, whatever order
    // they are written in here. The slowest time appears in this form but not in the text table.
    list.push_back({{"iterations", r.iterations},
                    {"max_ms", milliseconds(r.stats.max)},
                    {"mb_per_s", mb_per_s(r.size_bytes, r.stats.median)},
                    {"mean_ms", milliseconds(r.stats.mean)},
                    {"median_ms", milliseconds(r.stats.median)},
                    {"min_ms", milliseconds(r.stats.min)},
                    {"path", r.path},
                    {"rays", r.rays},
                    {"size_bytes", r.size_bytes}});
  }
  const nlohmann::json doc = {{"metadata", metadata}, {"results", std::move(list)}, {"threads", threads}};
  return mirvok_radar_base::json_pretty(doc) + "\n";
}

Status<CliError> run(const BenchArgs& args, mirvok_radar_base::TextOut& out) {
  MIRVOK_TRY_ASSIGN(const Decoder decoder, Decoder::make(args.threads, args.metadata));
  if (!args.json) MIRVOK_TRY(written(out.write(header_line())));
  // A request for 0 rounds becomes 1, and the raised number is also what the report shows.
  const uint32_t iterations = std::max<uint32_t>(args.iterations, 1);
  std::vector<FileResult> results;
  for (const auto& path : args.files) {
    const std::string text = open::path_text(path);
    const std::string shown = open::shown_path(path);
    MIRVOK_TRY_ASSIGN(const auto bytes, open::read_input(path));
    // A stream (a device, a pipe) is read only to just past the cap.
    if (bytes.size() > open::INPUT_LIMIT) return fail(CliError::file(shown, open::too_large(bytes.size())));
    // A view into bytes without a copy; bytes must outlive both decode loops.
    const mirvok_radar_base::Bytes view = std::as_bytes(std::span(bytes));
    // Warm-up timings are dropped, but a decode error here ends the run just as in a timed round.
    for (uint32_t i = 0; i < args.warmup; ++i) {
      auto d = decoder.decode(view);
      if (!d.rays) return fail(CliError::file(shown, std::move(d.rays.error())));
    }
    std::vector<Nanoseconds> durations;
    durations.reserve(iterations);
    FileResult r;
    for (uint32_t i = 0; i < iterations; ++i) {
      auto d = decoder.decode(view);
      if (!d.rays) return fail(CliError::file(shown, std::move(d.rays.error())));
      durations.push_back(d.elapsed);
      // Overwritten each round, so the last round's count is reported.
      r.rays = *d.rays;
    }
    r.path = text;
    const auto name = path.filename();
    // A path such as "dir/" has an empty filename and ".." names no file usefully, so these show
    // the whole path.
    r.shown = name.empty() || name == "." || name == ".." ? shown : open::shown_path(name);
    r.size_bytes = bytes.size();
    r.iterations = iterations;
    r.stats = statistics(std::move(durations));
    // JSON results are held until all files succeed, so a failure leaves no partial document; text
    // rows go out as soon as their file is done.
    if (args.json) results.push_back(std::move(r));
    else MIRVOK_TRY(written(out.write(row_line(r))));
  }
  if (args.json) return written(out.write(json_report(results, args.metadata, decoder.threads())));
  return written(out.write(footer_line(iterations, decoder.threads())));
}

}  // namespace mirvok_radar_cli::bench
