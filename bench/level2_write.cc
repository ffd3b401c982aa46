// Times writing each Level II file named on the command line back as an Archive II file with
// bzip2 LDM records (planning, coding, radials and compression), at one pool thread and at all,
// beside the floor of compressing the same records with libbz2 at level 9 on the same threads
// ("libbz2_ms"; "ratio" is "ms" over it). Each time is the median of -n runs (5 by default).
// One JSON object per line per file and thread count. With --out DIR it also leaves the LDM,
// uncompressed and gzip files there (NAME.ldm.ar2v, NAME.raw.ar2v, NAME.ar2v.gz) with the
// write notes (NAME.notes.txt); --chunks DIR leaves each volume's real-time chunks in
// DIR/NAME/VOLUME/YYYYMMDD-HHMMSS-NNN-K; --publish ROOT [--keep N] publishes every volume into a
// polling directory (one JSON line each); --threads N times at 1 and N threads instead of 1 and
// every processor; --write-only skips the timing; --sweeps N writes only each file's first N
// sweeps. Beside each time stands the memory of one write into /dev/null: "peak_mib", the
// process's peak resident size during that write, and "write_mib", that peak less what was
// resident before it (the write's own memory: flat in the volume's size).
//   level2_write [-n N] [--out DIR] [--chunks DIR] [--publish ROOT [--keep N]] [--threads N] [--sweeps N] [--write-only] FILE...
#include <bzlib.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "mirvok_radar_io_nexrad/write/encode.h"
#include "mirvok_radar_io_nexrad/write/polling.h"
#include "mirvok_radar_io_nexrad/write/realtime.h"
#include "mirvok_radar_io_nexrad/write/sample_site.h"
#include "mirvok_radar_io_nexrad/write/source.h"

#include "timing.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace w = mirvok_radar_io_nexrad::write;

using mirvok_bench::median;
using mirvok_bench::time_ms;

// libbz2 at level 9 with its default work factor, into a buffer it alone writes.
size_t libbz2_compress(const std::vector<uint8_t>& in) {
  const size_t cap = in.size() + in.size() / 100 + 600;
  const auto out = std::make_unique_for_overwrite<char[]>(cap);
  unsigned len = static_cast<unsigned>(cap);
  BZ2_bzBuffToBuffCompress(out.get(), &len, const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                           static_cast<unsigned>(in.size()), 9, 0, 0);
  return len;
}

std::string json_text(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o.push_back('\\');
    o.push_back(c);
  }
  return o + "\"";
}

// A "Vm...:" line of /proc/self/status in MiB, 0 where it cannot be read.
double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(k)) return std::atof(line.c_str() + k.size()) / 1024.0;  // the value is in kB
  }
  return 0.0;
}

struct Memory {
  double peak_mib = 0.0;
  double write_mib = 0.0;
};

// Peak resident memory of one call: the kernel's peak is reset first (clear_refs 5).
template <class F>
Memory measure_memory(F&& f) {
  malloc_trim(0);  // what is free goes back, so that it does not hide the write's own memory
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const double before = status_mib("VmRSS");
  f();
  const double peak = status_mib("VmHWM");
  return {peak, std::max(0.0, peak - before)};
}

bool save(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool write_only = false;
  int threads_all = 0;  // 0: every processor
  std::optional<std::filesystem::path> out_dir;
  std::optional<std::filesystem::path> chunk_dir;
  std::optional<std::filesystem::path> publish_root;
  size_t keep = 30;
  std::optional<size_t> sweeps;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf("usage: level2_write [-n N] [--out DIR] [--chunks DIR] [--publish ROOT [--keep N]] [--threads N] "
                  "[--sweeps N] [--write-only] FILE...\n");
      return 0;
    }
    if (a == "--sweeps" && i + 1 < argc) {
      sweeps = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "-n" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--threads" && i + 1 < argc) {
      threads_all = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--write-only") {
      write_only = true;
    } else if (a == "--chunks" && i + 1 < argc) {
      chunk_dir = argv[++i];
    } else if (a == "--publish" && i + 1 < argc) {
      publish_root = argv[++i];
    } else if (a == "--keep" && i + 1 < argc) {
      keep = static_cast<size_t>(std::max(0, std::atoi(argv[++i])));
    } else if (a == "--out" && i + 1 < argc) {
      out_dir = argv[++i];
    } else {
      files.push_back(a);
    }
  }
  const int all = threads_all > 0 ? threads_all : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int status = 0;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto src = w::read_source({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()});
    if (!src) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), src.error().message().c_str());
      status = 1;
      continue;
    }
    if (sweeps && src->volume.sweeps.size() > *sweeps) {
      src->volume.sweeps.erase(src->volume.sweeps.begin() + static_cast<std::ptrdiff_t>(*sweeps), src->volume.sweeps.end());
    }
    w::WriteOptions options;
    w::make_writable(*src, options);
    const w::PlanSource source{&src->metadata};
    const std::string name = std::filesystem::path(file).filename().string();
    if (out_dir) {
      std::filesystem::create_directories(*out_dir);
      struct Kind {
        const char* suffix;
        w::Compression compression;
        bool gzip;
      };
      for (const Kind k : {Kind{"ldm.ar2v", w::Compression::Bzip2LdmRecords, false},
                           Kind{"raw.ar2v", w::Compression::Uncompressed, false},
                           Kind{"ar2v.gz", w::Compression::Uncompressed, true}}) {
        w::WriteOptions o = options;
        o.compression = k.compression;
        o.gzip = k.gzip;
        auto written = w::encode_to_bytes(src->volume, source, o);
        if (!written || !save(*out_dir / fmt::format("{}.{}", name, k.suffix), written->first)) {
          std::fprintf(stderr, "%s: %s\n", file.c_str(), written ? "cannot save" : written.error().message().c_str());
          status = 1;
          continue;
        }
        std::string notes;
        for (const auto& n : written->second.notes) notes += n + "\n";
        save(*out_dir / fmt::format("{}.notes.txt", name), std::vector<uint8_t>(notes.begin(), notes.end()));
      }
    }
    if (chunk_dir) {
      auto chunks = w::realtime::encode_chunks(src->volume, source, options);
      if (!chunks || !chunks->summary.header_time) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), chunks ? "no header time" : chunks.error().message().c_str());
        status = 1;
      } else {
        const auto& t = *chunks->summary.header_time;
        const auto ymd = t.date();
        const auto folder = *chunk_dir / name / fmt::format("{}", chunks->volume_number);
        std::filesystem::create_directories(folder);
        for (const auto& c : chunks->chunks) {
          const auto key = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{:03}-{}", static_cast<int>(ymd.year()),
                                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), t.hour(),
                                       t.minute(), t.second(), c.number, w::realtime::kind_letter(c.kind));
          save(folder / key, c.bytes);
        }
      }
    }
    if (publish_root) {
      w::polling::PollingDirectory d;
      d.root = *publish_root;
      d.site = src->volume.instrument_name().empty() ? "KTLX" : src->volume.instrument_name();
      d.keep = keep;
      auto out = d.publish_volume(src->volume, source, options);
      if (!out) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), out.error().message().c_str());
        status = 1;
      } else {
        std::printf("{\"published\": %s, \"size\": %llu, \"removed\": %zu}\n", json_text(out->name).c_str(),
                    static_cast<unsigned long long>(out->size), out->removed.size());
      }
    }
    if (write_only) continue;
    auto plan = w::plan_with_codings(src->volume, source, options);
    if (!plan) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), plan.error().message().c_str());
      status = 1;
      continue;
    }
    std::vector<std::vector<uint8_t>> records;
    (void)w::write_records(*plan, [&](std::vector<uint8_t> r) -> mirvok_radar_base::Status<w::WriteError> {
      records.push_back(std::move(r));
      return {};
    });
    const double plan_ms = time_ms(runs, [&] { (void)w::plan_with_codings(src->volume, source, options); });
    const double radials_ms = time_ms(runs, [&] {
      size_t n = 0;
      (void)w::write_records(*plan, [&](std::vector<uint8_t> r) -> mirvok_radar_base::Status<w::WriteError> {
        n += r.size();
        return {};
      });
    });
    for (int threads : {1, all}) {
      tbb::task_arena arena(threads);
      const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      const Memory memory = measure_memory([&] {
        arena.execute([&] {
          w::FdSink sink(null_fd);
          (void)w::encode(src->volume, source, options, sink);
        });
      });
      if (null_fd >= 0) ::close(null_fd);
      size_t written_bytes = 0;
      const double ms = time_ms(runs, [&] {
        arena.execute([&] {
          auto r = w::encode_to_bytes(src->volume, source, options);
          written_bytes = r ? r->first.size() : 0;
        });
      });
      const double floor_ms = time_ms(runs, [&] {
        arena.execute([&] {
          tbb::parallel_for(size_t{0}, records.size(), [&](size_t i) { (void)libbz2_compress(records[i]); });
        });
      });
      std::printf("{\"file\": %s, \"ms\": %.2f, \"bytes\": %zu, \"threads\": %d, \"libbz2_ms\": %.2f, \"ratio\": %.3f, "
                  "\"plan_ms\": %.2f, \"radials_ms\": %.2f, \"records\": %zu, \"sweeps\": %zu, \"peak_mib\": %.1f, "
                  "\"write_mib\": %.1f}\n",
                  json_text(name).c_str(), ms, written_bytes, threads, floor_ms, floor_ms > 0 ? ms / floor_ms : 0.0,
                  plan_ms, radials_ms, records.size(), src->volume.sweeps.size(), memory.peak_mib, memory.write_mib);
      std::fflush(stdout);
    }
  }
  return status;
}
