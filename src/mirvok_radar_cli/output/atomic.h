// Atomic output files: bytes go to a hidden temporary file beside the target, created exclusively
// and never through a symbolic link, synced to storage and renamed over the target, so readers
// never see a partial file and an interrupted run never damages the target.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_cli/error.h"

namespace mirvok_radar_cli::output {

namespace fs = std::filesystem;

inline constexpr size_t BUFFER_BYTES = 8192;
// Writeback of a file being written is started every this many bytes.
inline constexpr uint64_t WRITEBACK_BYTES = 8 << 20;

// The process-wide counter of temporary names.
inline std::atomic<uint64_t> NEXT{0};

// How the hidden temporary name is made: ".{name}.partial-{pid}-{counter}" (the command line's)
// or ".{name}.{pid}.{counter}.tmp" (the Python module's).
enum class TemporaryName : uint8_t { Partial, Tmp };

class AtomicFile {
 public:
  // Refuses an existing target unless `force`; creates missing parent directories, which are
  // removed again (when still empty) if the file is never committed.
  [[nodiscard]] static mirvok_radar_base::Result<AtomicFile, CliError> create(const fs::path& target, bool force);
  // Opens a ".{name}.{pid}.{counter}.tmp" temporary beside the target and nothing else: no
  // existence test (`commit_new` refuses an existing target atomically), no directory made.
  [[nodiscard]] static mirvok_radar_base::Result<AtomicFile, CliError> create_beside(const fs::path& target);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Without a commit the temporary file is removed; the target is never touched.
  ~AtomicFile();

  [[nodiscard]] mirvok_radar_base::Status<std::error_code> write(std::span<const uint8_t> bytes);
  // Flushes, syncs and renames over the target; the target path on success.
  [[nodiscard]] mirvok_radar_base::Result<fs::path, CliError> commit() &&;
  // The same, but the rename never replaces a file: a target that exists by then (made after any
  // earlier test, by another thread or process) fails with the target path and EEXIST.
  [[nodiscard]] mirvok_radar_base::Result<fs::path, CliError> commit_new() &&;

  [[nodiscard]] const fs::path& temporary_path() const { return temporary_; }
  [[nodiscard]] const fs::path& target_path() const { return target_; }

 private:
  AtomicFile(fs::path temporary, fs::path target, int fd) : temporary_(std::move(temporary)), target_(std::move(target)), fd_(fd) {}
  [[nodiscard]] static mirvok_radar_base::Result<AtomicFile, CliError> open_temporary(const fs::path& target, TemporaryName style);
  [[nodiscard]] mirvok_radar_base::Status<std::error_code> flush();
  [[nodiscard]] mirvok_radar_base::Status<std::error_code> write_out(std::span<const uint8_t> bytes);
  [[nodiscard]] mirvok_radar_base::Result<fs::path, CliError> finish(bool replace);
  void discard() noexcept;
  static void remove_made(const std::vector<fs::path>& made) noexcept;

  fs::path temporary_;
  fs::path target_;
  int fd_ = -1;  // -1 once closed
  bool committed_ = false;
  std::vector<uint8_t> buffer_;
  uint64_t written_ = 0;  // bytes written to the file
  uint64_t queued_ = 0;   // of those, the bytes whose writeback has been started
  std::vector<fs::path> made_;  // directories `create` made for the target, deepest first
};

// Whether `path` names a directory rather than a file: it ends in "/", its last component is "."
// or ".." (a name no rename can give a file: "out/." is "out" itself), or a directory stands
// there. Writers refuse such a path before they read or make anything.
[[nodiscard]] bool names_a_directory(const fs::path& path);
// The words of that refusal, after the path as it is shown: "{shown} names a directory: give the
// path of the file to write".
[[nodiscard]] std::string directory_refusal(std::string_view shown);
// A command's refusal of an --output that names a directory, as a usage error (status 2):
// "--output {path} names a directory: give the path of the file to write", then " {hint}" when
// a hint is given (as "(a directory only with --chunks)"). Nothing when the path can take a file.
[[nodiscard]] mirvok_radar_base::Status<CliError> refuse_directory_output(const fs::path& output,
                                                                          std::string_view hint = {});

// The temporary name beside the target ("output" when it has no file name).
[[nodiscard]] fs::path temporary_path_for(const fs::path& target, uint64_t counter,
                                          TemporaryName style = TemporaryName::Partial);

// Replaces whatever is at `target` with `bytes` (no existence check).
[[nodiscard]] mirvok_radar_base::Status<CliError> write_file_atomically(const fs::path& target, std::span<const uint8_t> bytes);

// "999 B", "1.23 kB", "12.3 kB", "120 GB": decimal units up to TB.
[[nodiscard]] std::string human_bytes(uint64_t count);

}  // namespace mirvok_radar_cli::output
