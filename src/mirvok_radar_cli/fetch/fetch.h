// The fetch command: NEXRAD archive volumes and products, the newest real-time volume from its
// chunks, international frames, polling-server volumes and the built-in site table. Every line
// goes to the standard-output sink; files are written atomically under the output directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_cli/cmdline/fetch_args.h"
#include "mirvok_radar_cli/error.h"
#include "mirvok_radar_data/access.h"
#include "mirvok_radar_data/http.h"
#include "mirvok_radar_data/polling.h"
#include "mirvok_radar_data/realtime.h"
#include "mirvok_radar_data/s3.h"

namespace mirvok_radar_cli::fetch {

namespace fs = std::filesystem;
using mirvok_radar_base::Result;
using mirvok_radar_base::Status;
using mirvok_radar_base::TextOut;
using mirvok_radar_data::DataAccess;
using mirvok_radar_data::S3Object;
using mirvok_radar_data::UtcTime;

// The most a real-time volume may list in all; a larger listing is refused before any request.
inline constexpr uint64_t CHUNK_VOLUME_LIMIT = uint64_t{1} << 30;

// Runs the chosen source over `access` (the process-wide instance for the command line).
[[nodiscard]] Status<CliError> run(FetchArgs args, TextOut& out, DataAccess& access);

// Whether `name` may be a file name in the output directory: not empty, not "." or "..", no
// "/", ":" or "\", no C0 or C1 control character.
[[nodiscard]] bool is_safe_file_name(std::string_view name);

// Downloads `url` into `directory`/`name` ("have" without a request when `expected` is given and
// the file already has that length), printing "have" or "wrote"; the path written or kept.
[[nodiscard]] Result<fs::path, CliError> download(DataAccess& access, std::string_view url, const fs::path& directory,
                                                  std::string_view name, std::optional<uint64_t> expected,
                                                  TextOut& out);

// The failure-kind error carrying the error's text.
using mirvok_radar_cli::failed;
[[nodiscard]] CliError failed(const mirvok_radar_data::DataSourceError& error);
[[nodiscard]] CliError failed(const mirvok_radar_data::polling::PollingError& error);

// The address of an object: the bucket's root, "/" and the key with every byte outside
// [A-Za-z0-9-._~/] percent-encoded.
[[nodiscard]] std::string object_url(const DataAccess& access, std::string_view bucket, std::string_view key);

// The last "/"-separated segment of a key (all of it without a "/").
[[nodiscard]] std::string_view last_segment(std::string_view key);

using KeyTime = std::function<std::optional<UtcTime>(std::string_view)>;

// The archive objects a listing of one day gives: all with `list` and no time; else the `count`
// nearest the date at `time` (key order among them), or the first `count` without a time.
[[nodiscard]] std::vector<S3Object> select_objects(std::vector<S3Object> objects, std::optional<Date> date,
                                                   std::optional<TimeOfDay> time, uint32_t count, bool list,
                                                   const KeyTime& time_of_key);

// The UTC moment of a date at a time of day.
[[nodiscard]] UtcTime moment(Date date, TimeOfDay time);

// One chunk's download: its bytes (exactly the listed length) or the failure text.
using ChunkSlot = std::variant<std::monostate, mirvok_radar_data::ByteBuffer, std::string>;

// Downloads every chunk of `volume` on up to four workers into one slot per chunk, in chunk
// order. A body is read under its listed size; a longer or shorter one fails its slot. Refuses
// a volume listing more than `CHUNK_VOLUME_LIMIT` bytes before any request.
[[nodiscard]] Result<std::vector<ChunkSlot>, CliError> download_chunks(
    DataAccess& access, const mirvok_radar_data::RealtimeLevel2Volume& volume);

// Writes a listed real-time volume: its chunks downloaded, then written in chunk order as
// "{site}{%Y%m%d_%H%M%S}_V06" (".part" when incomplete) and, with `keep_chunks`, each under its
// key's last segment in "{site}_{volume:03}_{time}". Names are checked before any request.
[[nodiscard]] Status<CliError> assemble(DataAccess& access, const mirvok_radar_data::RealtimeLevel2Volume& volume,
                                        const ChunksFetchArgs& args, TextOut& out);

// The minimum time between requests to a polling server and the moment of the last one.
struct Pace {
  std::chrono::nanoseconds interval{0};
  std::optional<std::chrono::steady_clock::time_point> last;

  // From milliseconds: whole seconds and the remaining milliseconds, saturated at the largest
  // duration (never wrapped to a short interval).
  [[nodiscard]] static Pace from_millis(uint64_t interval_ms);
  // Sleeps until the interval has passed since the last request, then records now.
  void wait();
};

}  // namespace mirvok_radar_cli::fetch
