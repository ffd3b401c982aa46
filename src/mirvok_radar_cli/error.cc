/*
 * Turns the application's error values into the text a user reads and the exit status the process
 * returns. Both CliError::text and CliError::exit_status switch on the kind, and a Backend error
 * passes the question on to the nested BackendError, whose own kind then decides. The kind also
 * says which other fields hold data, so a caller must set it together with them. Nothing here
 * changes an error.
 */
#include "mirvok_radar_cli/error.h"

#include <array>

#include <fmt/format.h>

namespace mirvok_radar_cli {

namespace backend {

std::string_view display_name(OutputFormat f) {
  static constexpr std::array<std::string_view, 4> NAMES = {"NEXRAD Level II", "CfRadial 1", "ODIM_H5",
                                                            "FM301 (CfRadial 2)"};
  const auto i = static_cast<size_t>(f);
  // The table follows the order of the enumerators, so value 2 (Odim) gives "ODIM_H5". A value
  // past the table takes the first name instead of reading outside it.
  return i < NAMES.size() ? NAMES[i] : NAMES[0];
}

std::string BackendError::message() const {
  switch (kind) {
    case Kind::WriterUnavailable:
      return fmt::format("the {} writer is not available in this build", display_name(format));
    case Kind::PublisherUnavailable:
      return "the GR2Analyst polling-directory publisher is not available in this build";
    case Kind::ChunksUnsupported:
      return fmt::format("the {} writer in this build cannot write real-time chunks", display_name(format));
    case Kind::Unrepresentable:
      return fmt::format("{} cannot represent this volume: {}", display_name(format), reason);
    case Kind::Io:
      return fmt::format("I/O error: {}", io.message());
    case Kind::Other:
      break;
  }
  // Other ends here with its wrapped text, and so would a value that is no enumerator.
  return reason;
}

}  // namespace backend

bool CliError::not_found() const {
  // Comparing with std::errc goes through the portable error condition, so a platform's own code
  // for a missing file matches too.
  return kind == Kind::Io && io == std::errc::no_such_file_or_directory;
}

bool CliError::broken_pipe() const { return kind == Kind::Output && io == std::errc::broken_pipe; }

std::string CliError::text() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("{}: {}", path, io.message());
    case Kind::File:
      return fmt::format("{}: {}", path, message);
    case Kind::Backend:
      return backend.message();
    case Kind::Output:
      return fmt::format("writing output: {}", io.message());
    case Kind::Usage:
    case Kind::Unsupported:
    case Kind::Failed:
      break;
  }
  return message;
}

int CliError::exit_status() const {
  switch (kind) {
    case Kind::Usage:
      return 2;
    case Kind::Unsupported:
      return 3;
    case Kind::Backend:
      // A writer or publisher absent from the build exits with 3, like Unsupported; a volume that
      // cannot be represented or an I/O failure exits with 1.
      switch (backend.kind) {
        case backend::BackendError::Kind::WriterUnavailable:
        case backend::BackendError::Kind::PublisherUnavailable:
        case backend::BackendError::Kind::ChunksUnsupported:
          return 3;
        default:
          return 1;
      }
    case Kind::Output:
      // A reader such as `head` may close the pipe early, and that must not make the command fail.
      return broken_pipe() ? 0 : 1;
    default:
      return 1;
  }
}

}  // namespace mirvok_radar_cli
