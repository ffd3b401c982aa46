// The application errors of the openers and the command line: `CliError` with the exit status
// of each kind, and `BackendError`, the error of the output writers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <system_error>

namespace mirvok_radar_cli {

namespace backend {

enum class OutputFormat : uint8_t { Level2, CfRadial1, Odim, Fm301 };

// "NEXRAD Level II", "CfRadial 1", "ODIM_H5", "FM301 (CfRadial 2)".
[[nodiscard]] std::string_view display_name(OutputFormat f);

struct BackendError {
  enum class Kind : uint8_t { WriterUnavailable, PublisherUnavailable, ChunksUnsupported, Unrepresentable, Io, Other };
  Kind kind = Kind::Other;
  OutputFormat format = OutputFormat::Level2;
  std::string reason;   // Unrepresentable: the writer's reason; Other: the wrapped error's text
  std::error_code io;   // Io

  [[nodiscard]] std::string message() const;
};

}  // namespace backend

struct CliError {
  enum class Kind : uint8_t { Io, File, Usage, Backend, Unsupported, Failed, Output };
  Kind kind = Kind::Failed;
  std::string path;      // Io, File: the path as text
  std::error_code io;    // Io, Output
  std::string message;   // File, Usage, Unsupported, Failed
  backend::BackendError backend;

  [[nodiscard]] static CliError io_error(std::string path, std::error_code error) {
    CliError e;
    e.kind = Kind::Io;
    e.path = std::move(path);
    e.io = error;
    return e;
  }
  [[nodiscard]] static CliError file(std::string path, std::string message) {
    CliError e;
    e.kind = Kind::File;
    e.path = std::move(path);
    e.message = std::move(message);
    return e;
  }
  [[nodiscard]] static CliError of(Kind kind, std::string message) {
    CliError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
  }

  // Whether an Io error means the path does not exist.
  [[nodiscard]] bool not_found() const;
  // A broken pipe while writing standard output (the command then counts as successful).
  [[nodiscard]] bool broken_pipe() const;
  [[nodiscard]] std::string text() const;
  [[nodiscard]] int exit_status() const;
};

// The failure-kind error with the given text.
[[nodiscard]] inline CliError failed(std::string message) {
  return CliError::of(CliError::Kind::Failed, std::move(message));
}

}  // namespace mirvok_radar_cli
