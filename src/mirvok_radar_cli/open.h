// Input opening: a path or the bytes of a file to what could be decoded from it (volumes with
// their format metadata and labels, or the summary of Level II records without a volume), the
// 1 GiB input cap, and `load_one` for the commands that work on one volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/large_buffer.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_cli/error.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io/router.h"
#include "mirvok_radar_io_level3/level3.h"

namespace mirvok_radar_io_nexrad::summary {
struct RecordSummary;
}

namespace mirvok_radar_cli::open {

using mirvok_radar_base::Bytes;
using mirvok_radar_io::FormatMetadata;

inline constexpr uint64_t INPUT_LIMIT = 1'073'741'824;

struct OpenSettings {
  std::optional<std::string> station;  // JMA tars: the station to decode
  bool all_stations = false;           // JMA tars: every station
  bool with_metadata = false;          // keep the format metadata the router returns
};

// One decoded volume as the openers hand it on; the openers set the label, never the router.
struct Loaded {
  mirvok_radar_core::model::Volume volume;
  FormatMetadata format_metadata;
  std::optional<std::string> label;
};

// A decoded Level III message, kept even when it gives no volume: the volume made from its
// product, or the reason there is none.
struct Level3Input {
  mirvok_radar_io_level3::Level3Message message;
  std::variant<mirvok_radar_core::model::Volume, std::string> volume;

  [[nodiscard]] const mirvok_radar_core::model::Volume* volume_if() const {
    return std::get_if<mirvok_radar_core::model::Volume>(&volume);
  }
  // The reason there is no volume; null when there is one.
  [[nodiscard]] const std::string* reason() const { return std::get_if<std::string>(&volume); }
};

// What an input decoded into, one of: volumes, a Level III input, or the summary of Level II
// records without a volume (only `volumes` is filled, or `level3` set, or `records` set).
struct Contents {
  std::vector<Loaded> volumes;
  std::unique_ptr<Level3Input> level3;
  std::shared_ptr<const mirvok_radar_io_nexrad::summary::RecordSummary> records;

  [[nodiscard]] bool is_level3() const { return level3 != nullptr; }
  [[nodiscard]] bool is_records() const { return records != nullptr; }
};

// A borrowed view of one volume of an input.
struct LoadedRef {
  const mirvok_radar_core::model::Volume* volume = nullptr;
  const std::optional<std::string>* label = nullptr;
  const FormatMetadata* format_metadata = nullptr;
};

struct Input {
  std::filesystem::path path;
  Contents contents;
  uint64_t size = 0;

  // The volumes, taken out: a Level III input gives its volume (without format metadata or
  // label) or none; a record summary none.
  [[nodiscard]] std::vector<Loaded> into_volumes() &&;
  // The same selection, borrowed.
  [[nodiscard]] std::vector<LoadedRef> volumes() const;
};

// The router's result as a Loaded without label; format metadata dropped unless asked for.
mirvok_radar_base::Result<Loaded, std::string> route(Bytes bytes, bool with_metadata);
// The same with the router's error itself.
mirvok_radar_base::Result<Loaded, mirvok_radar_io::IoError> route_io(Bytes bytes, bool with_metadata);

// A path as text, invalid UTF-8 replaced by U+FFFD: the form documents (JSON, source names) keep.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);
// A path as messages and report lines show it: each byte that is not UTF-8 as its escape
// ("bad-\xff-name"), control characters escaped, so that the name shown is the name to type.
[[nodiscard]] std::string shown_path(const std::filesystem::path& path);

// The whole file as open_path reads it, with its errors: a missing or unreadable path, a
// directory, anything that is not a regular file (a FIFO, a device, a socket: refused unread and
// opened without blocking), a regular file over the input cap (refused unread).
mirvok_radar_base::Result<mirvok_radar_base::LargeByteBuffer, CliError> read_input(const std::filesystem::path& path);
// A small file named by the user (options, profiles, palettes), read the same way: refused
// unless it is a regular file, and with `too_large_message` when it is over `limit` bytes.
mirvok_radar_base::Result<std::string, CliError> read_small_file(const std::filesystem::path& path, uint64_t limit,
                                                                 std::string_view too_large_message);
// "file is {size} bytes; radar files larger than 1073741824 bytes are not read".
[[nodiscard]] std::string too_large(uint64_t size);

mirvok_radar_base::Result<Contents, std::string> open_bytes(Bytes bytes, const OpenSettings& settings);
mirvok_radar_base::Result<Input, CliError> open_path(const std::filesystem::path& path, const OpenSettings& settings);

// One volume: the `volume`-th of one path, or the volumes of every path merged. A merge that
// kept something apart or dropped something writes its note on standard error.
mirvok_radar_base::Result<Loaded, CliError> load_one(const std::vector<std::filesystem::path>& paths,
                                                     const OpenSettings& settings, bool merge,
                                                     std::optional<size_t> volume);

}  // namespace mirvok_radar_cli::open
