#include "mirvok_radar_cli/render/palette.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"
#include "mirvok_radar_cli/open.h"

namespace mirvok_radar_cli::render {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_render::color::Banded;
using mirvok_radar_render::color::ColorTable;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The whole file, at most `limit` bytes; a longer input is refused.
Result<std::string, CliError> read_capped(const std::filesystem::path& path, uint64_t limit) {
  const std::string shown = open::path_text(path);
  // Non-blocking open: a FIFO without a writer must not hang the command.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(CliError::io_error(shown, last_error()));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto e = last_error();
      ::close(fd);
      return fail(CliError::io_error(shown, e));
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return fail(CliError::file(shown, fmt::format("palette file is larger than the limit of {} bytes", limit)));
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::string palette_name(const std::filesystem::path& path) {
  const auto file = path.filename();
  const std::string& raw = file.native();
  if (raw.empty() || raw == "." || raw == "..") return "palette";
  const auto bytes = std::as_bytes(std::span(raw.data(), raw.size()));
  const size_t dot = raw.rfind('.');
  const size_t keep = (dot == std::string::npos || dot == 0) ? raw.size() : dot;
  return mirvok_radar_base::utf8_lossy(bytes.first(keep));
}

Result<ColorTable, CliError> load_palette(const std::filesystem::path& path) {
  MIRVOK_TRY_ASSIGN(auto text, read_capped(path, PALETTE_LIMIT));
  if (!mirvok_radar_base::is_valid_utf8(text)) {
    return fail(CliError::io_error(open::path_text(path), std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  auto table = ColorTable::parse_with_default_mode(palette_name(path), text, Banded{});
  if (!table) {
    return fail(CliError::file(open::path_text(path), fmt::format("not a GR2Analyst color table: {}", table.error().message())));
  }
  return std::move(*table);
}

}  // namespace mirvok_radar_cli::render
