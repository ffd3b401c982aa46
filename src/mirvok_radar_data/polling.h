// Polling servers in the GR2Analyst layout: "config.cfg" naming the sites, and per site a
// "dir.list" of its volume files; both read under strict limits, names checked as plain files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_data/access.h"
#include "mirvok_radar_data/error.h"

namespace mirvok_radar_data::polling {

struct DirListEntry {
  std::string name;
  uint64_t size = 0;
  friend bool operator==(const DirListEntry&, const DirListEntry&) = default;
};

enum class PollingErrorKind { Source, LimitExceeded, NotPlainName };

struct PollingError {
  PollingErrorKind kind = PollingErrorKind::Source;
  DataSourceError source;  // Source
  std::string text;        // LimitExceeded: the limit's text; NotPlainName: the name (80 characters at most)
  [[nodiscard]] std::string message() const;
};

inline constexpr size_t LINE_LIMIT = 1024;
inline constexpr size_t DIR_LIST_ENTRY_LIMIT = 100000;
inline constexpr size_t SITE_LIMIT = 10000;

[[nodiscard]] std::string dir_list_url(std::string_view base, std::string_view site);
[[nodiscard]] std::string site_file_url(std::string_view base, std::string_view site, std::string_view name);
[[nodiscard]] bool is_safe_file_name(std::string_view name);
[[nodiscard]] bool is_volume_name(std::string_view name);

// The readers of the two files' text, as the fetch operations apply them.
[[nodiscard]] mirvok_radar_base::Result<std::vector<DirListEntry>, PollingError> parse_dir_list(std::string_view text);
[[nodiscard]] mirvok_radar_base::Result<std::vector<std::string>, PollingError> parse_site_config(
    std::string_view text);

[[nodiscard]] mirvok_radar_base::Result<std::vector<DirListEntry>, PollingError> fetch_dir_list(
    DataAccess& access, std::string_view base, std::string_view site);
[[nodiscard]] mirvok_radar_base::Result<std::vector<std::string>, PollingError> fetch_site_config(
    DataAccess& access, std::string_view base);

}  // namespace mirvok_radar_data::polling
