// The chunks source: the newest real-time Level II volume, its chunks downloaded by up to four
// workers and written in chunk order as one file (and, when asked, one file per chunk).
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include <date/date.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "mirvok_radar_cli/drivers/drivers.h"
#include "mirvok_radar_cli/fetch/fetch.h"
#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_cli/fetch/sources.h"
#include "mirvok_radar_cli/output/atomic.h"
#include "mirvok_radar_data/fetch.h"
#include "mirvok_radar_data/level2.h"
#include "mirvok_radar_data/realtime_volume.h"

namespace mirvok_radar_cli::fetch {

using drivers::written;
using mirvok_radar_base::fail;
using mirvok_radar_data::RealtimeChunkKind;
using mirvok_radar_data::RealtimeLevel2Volume;

namespace {

// An upper bound: a volume of two chunks starts two workers.
inline constexpr size_t MAX_WORKERS = 4;

std::string_view kind_name(RealtimeChunkKind k) {
  switch (k) {
    case RealtimeChunkKind::Start: return "start";
    case RealtimeChunkKind::Intermediate: return "intermediate";
    case RealtimeChunkKind::End: return "end";
  }
  // Reached only by a value that is no enumerator.
  return "start";
}

// The cast to whole seconds matters: with a finer time point `%S` would print the fraction as well
// and spoil file names built from it.
std::string stamp(UtcTime t, const char* format) {
  return date::format(format, std::chrono::time_point_cast<std::chrono::seconds>(t));
}


std::string chunk_url(DataAccess& access, const mirvok_radar_data::RealtimeChunkObject& c) {
  return object_url(access, access.settings().realtime_chunk_bucket, c.object.key);
}

// One chunk, read under its listed length: a longer body is refused while it arrives.
ChunkSlot download_one(DataAccess& access, const mirvok_radar_data::RealtimeChunkObject& c) {
  // The type of the returned slot carries the outcome: a byte buffer is success and a string is
  // the failure text, which download_chunks uses to stop a worker.
  const std::string url = chunk_url(access, c);
  auto body = mirvok_radar_data::fetch_volume_bytes_limited(access, url, c.object.size, "chunk");
  if (!body) return fmt::format("{}: {}", url, body.error().message());
  // The limit above covers bodies that are too long, so what is left to catch here is a body that
  // ended early.
  if (body->size() != c.object.size)
    return fmt::format("chunk {}: {} bytes, the listing says {}", c.object.key, body->size(), c.object.size);
  // Moves the buffer out of the result; returning `*body` as it stands would copy the chunk.
  return std::move(*body);
}

}  // namespace

// The order is names, downloads, volume file, commit. A failure at any step before the commit
// leaves no volume under its final name, but chunks already kept stay on disk.
Status<CliError> assemble(DataAccess& access, const RealtimeLevel2Volume& volume, const ChunksFetchArgs& a,
                          TextOut& out) {
  const std::string time = stamp(volume.volume_time, "%Y%m%d_%H%M%S");
  // For example KTLX20260811_225858_V06.part while the volume is still growing.
  const std::string volume_name = fmt::format("{}{}_V06{}", volume.site, time, volume.complete ? "" : ".part");
  const std::string chunk_dir_name = fmt::format("{}_{:03}_{}", volume.site, volume.volume_id, time);
  const fs::path chunk_dir = a.output / chunk_dir_name;
  // Every name that will be written is checked before any request: a listed key or site must
  // not place a file outside the output directory.
  for (const std::string& name : {volume_name, chunk_dir_name}) {
    if (!is_safe_file_name(name)) return fail(failed(fmt::format("{}: `{}` is not a safe file name", open::shown_path(a.output), name)));
  }
  if (a.keep_chunks) {
    for (const auto& c : volume.chunks) {
      const auto name = last_segment(c.object.key);
      if (!is_safe_file_name(name))
        return fail(failed(fmt::format("{}: `{}` is not a safe file name", chunk_url(access, c), name)));
    }
  }
  MIRVOK_TRY_ASSIGN(auto slots, download_chunks(access, volume));

  const fs::path target = a.output / volume_name;
  // Opened after the downloads have ended, so a refused listing or a failed worker start creates
  // no volume file.
  MIRVOK_TRY_ASSIGN(auto file, output::AtomicFile::create(target, true));
  uint64_t length = 0;
  for (size_t i = 0; i < volume.chunks.size(); ++i) {
    const auto& c = volume.chunks[i];
    ChunkSlot& slot = slots[i];
    // Indexes are handed out in rising order and a worker stops early only after storing a
    // failure, so a failure text comes before any slot left empty. The walk therefore reports the
    // real cause, and this test guards against a gap.
    if (std::holds_alternative<std::monostate>(slot)) return fail(failed(fmt::format("chunk {} was not downloaded", c.object.key)));
    if (auto* text = std::get_if<std::string>(&slot)) return fail(failed(std::move(*text)));
    const auto& body = std::get<mirvok_radar_data::ByteBuffer>(slot);
    const std::span bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    if (a.keep_chunks) MIRVOK_TRY(output::write_file_atomically(chunk_dir / std::string(last_segment(c.object.key)), bytes));
    // Each body goes straight into the volume file and is released, never copied into a second buffer.
    if (auto w = file.write(bytes); !w) return fail(CliError::io_error(open::shown_path(target), w.error()));
    length += body.size();
    // Frees the chunk's memory now, so the volume's bytes are not all held until the end.
    slot = std::monostate{};
  }
  // The commit consumes the file, and the "wrote" line must follow it so that it is printed only
  // for a finished volume.
  MIRVOK_TRY(std::move(file).commit());
  MIRVOK_TRY(written(out.write(fmt::format("wrote {} ({})\n", open::shown_path(target), output::human_bytes(length)))));
  if (a.keep_chunks) MIRVOK_TRY(written(out.write(fmt::format("chunks in {}\n", open::shown_path(chunk_dir)))));
  return {};
}

Result<std::vector<ChunkSlot>, CliError> download_chunks(DataAccess& access, const RealtimeLevel2Volume& volume) {
  uint64_t listed = 0;  // saturating
  // With listed sizes of UINT64_MAX and 2, a plain sum would wrap to 1 and pass the limit; here it
  // stays at UINT64_MAX.
  for (const auto& c : volume.chunks) listed = c.object.size > UINT64_MAX - listed ? UINT64_MAX : listed + c.object.size;
  // The volume's own total is a separate field and may differ from the sum, so both must be under
  // the limit.
  if (listed > CHUNK_VOLUME_LIMIT || volume.total_size > CHUNK_VOLUME_LIMIT)
    return fail(failed(fmt::format("{} volume {} lists {} bytes of chunks, over the {}-byte limit", volume.site,
                                    volume.volume_id, std::max(listed, volume.total_size), CHUNK_VOLUME_LIMIT)));
  // Sized before the workers start and not resized while they run, so every index stays valid.
  std::vector<ChunkSlot> slots(volume.chunks.size());
  std::mutex lock;
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (;;) {
      // The atomic step gives each index to one worker, so no chunk is fetched twice.
      const size_t i = next.fetch_add(1);
      if (i >= volume.chunks.size()) return;
      // Runs outside the lock; holding it here would make the downloads run one after another.
      ChunkSlot got = download_one(access, volume.chunks[i]);
      const bool ok = std::holds_alternative<mirvok_radar_data::ByteBuffer>(got);
      {
        std::lock_guard hold(lock);
        slots[i] = std::move(got);
      }
      // Only this worker stops. The others go on until they fail or run out of chunks, so a volume
      // whose chunks all fail costs at most four chunk downloads.
      if (!ok) return;
    }
  };
  std::vector<std::thread> workers;
  std::optional<std::string> start_failure;
  const size_t count = std::min(volume.chunks.size(), MAX_WORKERS);
  for (size_t w = 0; w < count; ++w) {
    // A thread that cannot start throws. Letting that leave the function would destroy running
    // threads before they are joined, which ends the process.
    try {
      workers.emplace_back(work);
    } catch (const std::system_error& e) {
      start_failure = e.what();
      break;
    }
  }
  // The workers use this function's locals by reference, so all must have ended before it returns
  // or reads the slots.
  for (auto& t : workers) t.join();
  // With no worker at all nothing was fetched; fewer workers still took every chunk.
  if (workers.empty() && start_failure)
    return fail(failed(fmt::format("cannot start a chunk download worker: {}", *start_failure)));
  return slots;
}

// The summary line is printed before the listing and before the downloads, so it appears even when
// a chunk then fails.
Status<CliError> chunks(DataAccess& access, const ChunksFetchArgs& a, TextOut& out) {
  const std::string site = mirvok_radar_data::ascii_upper(a.site);
  auto volume = mirvok_radar_data::latest_realtime_level2_volume(access, site);
  if (!volume) return fail(failed(volume.error()));
  const auto& v = *volume;
  MIRVOK_TRY(written(out.write(fmt::format("{} volume {} started {}: {} chunk(s), {}, {}\n", v.site, v.volume_id,
                                           stamp(v.volume_time, "%Y-%m-%dT%H:%M:%SZ"), v.chunks.size(),
                                           output::human_bytes(v.total_size), v.complete ? "complete" : "in progress"))));
  if (a.list) {
    for (const auto& c : v.chunks)
      MIRVOK_TRY(written(out.write(fmt::format("{:>10}  {}  {}\n", c.object.size, kind_name(c.kind), c.object.key))));
    return {};
  }
  return assemble(access, v, a, out);
}

}  // namespace mirvok_radar_cli::fetch
