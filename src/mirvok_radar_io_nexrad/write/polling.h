// Publishing an encoded Level II volume into a GR2Analyst polling directory: one folder per site
// with the volume files and a dir.list naming the newest of them, and config.cfg and
// grlevel2.cfg at the root naming the sites.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/instant.h"
#include "mirvok_radar_io_nexrad/write/plan.h"

namespace mirvok_radar_io_nexrad::write::polling {

namespace fs = std::filesystem;

// dir.list and the configuration files are read up to this size.
inline constexpr size_t MAX_LIST_BYTES = 16u << 20;

struct PublishError {
  enum class Kind : uint8_t { Write, InvalidSite, InvalidFileName, Io, Outdated };
  Kind kind = Kind::Io;
  WriteError write;
  std::string text;  // the site or the file name
  fs::path path;     // Io; Outdated: the site folder
  IoFailure source;  // Io
  size_t keep = 0;   // Outdated

  [[nodiscard]] std::string message() const;
};

struct DirListEntry {
  std::string name;
  uint64_t size = 0;
  friend bool operator==(const DirListEntry&, const DirListEntry&) = default;
};

struct Outcome {
  fs::path path;
  std::string name;
  uint64_t size = 0;
  std::vector<std::string> removed;
};

// An exclusive advisory lock on a directory (flock on the directory itself, so no lock file
// shows in it), held for the life of the value. Publishers of one site take it around reading,
// trimming and rewriting dir.list, so no publish drops another's entry.
class DirectoryLock {
 public:
  static mirvok_radar_base::Result<DirectoryLock, PublishError> take(const fs::path& dir);
  DirectoryLock(DirectoryLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  ~DirectoryLock();

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

[[nodiscard]] bool reserved_device_name(std::string_view name);
mirvok_radar_base::Status<PublishError> check_site(std::string_view site);
[[nodiscard]] bool valid_file_name(std::string_view name);
// Writes under a fresh hidden name created exclusively beside the path (never through a link),
// synced, then renamed over the path; the temporary file is removed on any failure.
mirvok_radar_base::Status<PublishError> write_atomic(const fs::path& path, std::span<const uint8_t> bytes);
[[nodiscard]] PublishError io_error(const fs::path& path, IoFailure error);
[[nodiscard]] std::vector<DirListEntry> parse_dir_list(std::string_view text);
[[nodiscard]] std::string format_dir_list(const std::vector<DirListEntry>& entries);
// The file name of a volume at `time`: "{site}" replaced, then %Y %m %d %H %M %S (and %%).
[[nodiscard]] std::string volume_file_name(std::string_view name_format, std::string_view site,
                                           const mirvok_radar_core::model::Instant& time, bool gzip);

// A site's listing with one more file: its entries with `name` in place of any entry of that
// name, sorted by name, and how many of the first (oldest) fall out to keep the newest `keep`.
struct Listing {
  std::vector<DirListEntry> entries;
  size_t drop = 0;
};

struct PollingDirectory {
  fs::path root;
  std::string site;
  std::string name_format = "{site}%Y%m%d_%H%M%S_V06";
  size_t keep = 30;
  bool update_site_config = true;

  [[nodiscard]] mirvok_radar_base::Result<std::vector<DirListEntry>, PublishError> entries() const;
  mirvok_radar_base::Status<PublishError> list_site() const;
  // `list` with `name` added as above; refused (Outdated) when `name` itself would fall out at
  // once, so that no caller writes a file only to delete it.
  [[nodiscard]] mirvok_radar_base::Result<Listing, PublishError> listing_with(std::vector<DirListEntry> list,
                                                                             const std::string& name,
                                                                             uint64_t size) const;
  mirvok_radar_base::Result<Outcome, PublishError> publish_named(const std::string& name,
                                                                 std::span<const uint8_t> bytes) const;
  // Encodes the volume into memory and publishes it under the name of its header time.
  mirvok_radar_base::Result<Outcome, PublishError> publish_volume(const model::Volume& volume, const PlanSource& source,
                                                                  const WriteOptions& options) const;
};

}  // namespace mirvok_radar_io_nexrad::write::polling
