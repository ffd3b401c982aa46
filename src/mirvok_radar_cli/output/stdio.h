// The process's standard streams as the commands write them. Standard output is one buffered
// writer on descriptor 1 (never a language runtime's stream object) behind a process-wide
// reentrant lock; standard error is written line by line, standard output flushed first.
#pragma once

#include <mutex>
#include <string_view>
#include <system_error>

#include "mirvok_radar_base/json_writer.h"

namespace mirvok_radar_cli::output {

// Holds the standard-output lock for its lifetime; a second holder on another thread waits,
// the same thread may lock again. The outermost holder starts with an empty buffer and no
// kept error, and flushes when it goes. A failed write keeps its system error: every later
// write and flush of the same holder returns it.
class LockedStdout final : public mirvok_radar_base::TextOut {
 public:
  LockedStdout();
  ~LockedStdout() override;
  LockedStdout(const LockedStdout&) = delete;
  LockedStdout& operator=(const LockedStdout&) = delete;

  mirvok_radar_base::Status<std::error_code> write(std::string_view text) override;
  mirvok_radar_base::Status<std::error_code> flush();

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// Standard error: each write flushes standard output first (a failure there is ignored, the
// output's holder sees it), then writes the whole text to descriptor 2.
class StderrOut final : public mirvok_radar_base::TextOut {
 public:
  explicit StderrOut(LockedStdout& out) : out_(out) {}
  mirvok_radar_base::Status<std::error_code> write(std::string_view text) override;

 private:
  LockedStdout& out_;
};

// Writes all of `text` to a descriptor, retrying interrupted and short writes.
mirvok_radar_base::Status<std::error_code> write_all(int fd, std::string_view text);

}  // namespace mirvok_radar_cli::output
