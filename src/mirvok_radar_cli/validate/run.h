// The validate command: finds the radar files among the given paths, decodes and checks each,
// and reports one status per file as text lines or one JSON document.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_cli/error.h"
#include "mirvok_radar_cli/info/command.h"
#include "mirvok_radar_core/model/instant.h"

namespace mirvok_radar_cli::validate {

struct ValidateArgs {
  std::vector<std::filesystem::path> paths;
  bool recursive = false;
  bool json = false;
  bool strict = false;
  info::InputArgs input;
};

struct Report {
  std::filesystem::path path;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::optional<std::string> summary;
  std::optional<std::string> format;

  [[nodiscard]] const char* status() const { return !errors.empty() ? "FAIL" : !warnings.empty() ? "WARN" : "OK"; }
};

// Appends the radar files of `dir` in name order; directories on the walk (by device and inode)
// are not entered again, and inside directories only regular files and directories are taken.
// An entry that cannot be read becomes a FAIL report in `unreadable`.
mirvok_radar_base::Status<CliError> walk(const std::filesystem::path& dir, bool recursive,
                                         std::vector<std::filesystem::path>& files,
                                         std::vector<Report>& unreadable);

// Validates one file into its report.
[[nodiscard]] Report validate_file(const std::filesystem::path& path, const info::InputArgs& input,
                                   const mirvok_radar_core::model::Instant& now);

mirvok_radar_base::Status<CliError> run(const ValidateArgs& args, mirvok_radar_base::TextOut& out);

}  // namespace mirvok_radar_cli::validate
