#include "mirvok_radar_cli/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "mirvok_radar_base/large_buffer.h"
#include "mirvok_radar_base/text.h"
#include "mirvok_radar_cli/records.h"
#include "mirvok_radar_core/model/merge.h"
#include "mirvok_radar_io/mobile_archive.h"
#include "mirvok_radar_io/registry.h"
#include "mirvok_radar_io_jma/error.h"
#include "mirvok_radar_io_jma/tar.h"
#include "mirvok_radar_io_level3/level3.h"

namespace mirvok_radar_cli::open {
namespace {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_io::SupportedVolumeFormat;

bool starts_like_zip(Bytes b) {
  return b.size() >= 4 && b[0] == std::byte{0x50} && b[1] == std::byte{0x4B} && b[2] == std::byte{0x03} &&
         b[3] == std::byte{0x04};
}


// Closes a descriptor when it goes out of scope.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

// What a file that is neither regular nor a directory is, for messages.
std::string_view kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

CliError not_regular(const std::string& shown, mode_t mode, bool radar_input) {
  if (S_ISDIR(mode)) {
    if (radar_input) {
      return CliError::of(CliError::Kind::Usage, fmt::format("{} is a directory, not a radar file", shown));
    }
    return CliError::file(shown, "is a directory, not a regular file");
  }
  const std::string_view kind = kind_of(mode);
  if (kind == "not a regular file") return CliError::file(shown, std::string(kind));
  return CliError::file(shown, fmt::format("is {}, not a regular file", kind));
}

// Reads the regular file at a path into `out`: refused unread unless it is a regular file, and
// refused unread when its size is above `limit`. The file is opened without blocking, so that a
// FIFO put in its place after the check cannot hang the command, and checked again once open.
// A file that grows while it is read is read up to just past the limit: a radar input is then
// refused by the size check on the bytes, any other file here with the same text.
template <class Buffer, class TooLarge>
mirvok_radar_base::Status<CliError> read_regular(const std::filesystem::path& path, uint64_t limit, bool radar_input,
                                                 const TooLarge& too_large_text, Buffer& out) {
  const std::string shown = shown_path(path);
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return fail(CliError::io_error(shown, last_error()));
  if (!S_ISREG(before.st_mode)) return fail(not_regular(shown, before.st_mode, radar_input));
  FdGuard fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (fd.fd < 0) return fail(CliError::io_error(shown, last_error()));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return fail(CliError::io_error(shown, last_error()));
  if (!S_ISREG(st.st_mode)) return fail(not_regular(shown, st.st_mode, radar_input));
  const int flags = ::fcntl(fd.fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > limit) return fail(CliError::file(shown, too_large_text(size)));
  try {
    out.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return fail(CliError::io_error(shown, std::make_error_code(std::errc::not_enough_memory)));
  }
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.fd, reinterpret_cast<char*>(out.data()) + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(CliError::io_error(shown, last_error()));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  // The file may have grown since its size was asked for: read what follows as well, in steps.
  if (got == size) {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(CliError::io_error(shown, last_error()));
      if (n == 0) break;
      const auto* first = reinterpret_cast<const typename Buffer::value_type*>(chunk);
      out.insert(out.end(), first, first + n);
      // Past the limit is enough to refuse it: the radar openers check the buffer again.
      if (out.size() > limit) break;
    }
  }
  if (!radar_input && out.size() > limit) return fail(CliError::file(shown, too_large_text(out.size())));
  return {};
}

}  // namespace

std::vector<Loaded> Input::into_volumes() && {
  if (contents.level3) {
    std::vector<Loaded> out;
    auto* volume = std::get_if<mirvok_radar_core::model::Volume>(&contents.level3->volume);
    if (volume != nullptr) out.push_back({std::move(*volume), {}, std::nullopt});
    contents.level3.reset();
    return out;
  }
  return std::move(contents.volumes);
}

std::vector<LoadedRef> Input::volumes() const {
  // A Level III volume is shown without label or format metadata.
  static const std::optional<std::string> NO_LABEL;
  static const FormatMetadata NO_METADATA;
  std::vector<LoadedRef> out;
  if (contents.level3) {
    if (const auto* v = contents.level3->volume_if()) out.push_back({v, &NO_LABEL, &NO_METADATA});
    return out;
  }
  out.reserve(contents.volumes.size());
  for (const Loaded& l : contents.volumes) out.push_back({&l.volume, &l.label, &l.format_metadata});
  return out;
}

namespace {

// The message with the volume of its product, or the reason there is none; a product cut short
// that gives no volume fails.
Result<std::unique_ptr<Level3Input>, std::string> level3_input(mirvok_radar_io_level3::Level3Message message) {
  namespace l3 = mirvok_radar_io_level3;
  auto input = std::make_unique<Level3Input>(Level3Input{std::move(message), std::string()});
  if (const auto* product = std::get_if<l3::Level3Product>(&input->message.value)) {
    auto volume = product->to_volume();
    if (volume) {
      input->volume = std::move(*volume);
    } else if (product->cut_short()) {
      return fail(volume.error().message());
    } else if (volume.error().kind == l3::Level3Error::Kind::NoDataArray) {
      input->volume = std::string("the product has no radial, raster or generic data array");
    } else {
      input->volume = volume.error().message();
    }
  } else if (std::holds_alternative<l3::messages::GeneralStatusMessage>(input->message.value)) {
    input->volume = std::string("a General Status Message has no data");
  } else {
    input->volume = std::string("a text message has no data");
  }
  return input;
}

}  // namespace

std::string shown_path(const std::filesystem::path& path) { return mirvok_radar_base::terminal_safe_bytes(path.native()); }

std::string path_text(const std::filesystem::path& path) {
  const std::string& native = path.native();
  return mirvok_radar_io::utf8_lossy(std::as_bytes(std::span(native.data(), native.size())));
}

Result<Loaded, mirvok_radar_io::IoError> route_io(Bytes bytes, bool with_metadata) {
  MIRVOK_TRY_ASSIGN(auto routed, mirvok_radar_io::route(bytes, with_metadata));
  Loaded loaded{std::move(routed.volume), {}, std::nullopt};
  if (with_metadata) loaded.format_metadata = std::move(routed.format_metadata);
  return loaded;
}

Result<Loaded, std::string> route(Bytes bytes, bool with_metadata) {
  auto loaded = route_io(bytes, with_metadata);
  if (!loaded) return fail(loaded.error().message());
  return std::move(*loaded);
}

Result<Contents, std::string> open_bytes(Bytes bytes, const OpenSettings& settings) {
  if (bytes.size() > INPUT_LIMIT) {
    return fail(fmt::format("input is {} bytes; radar files larger than {} bytes are not read", bytes.size(),
                            INPUT_LIMIT));
  }
  // The HDF5 family is left to the router, which opens such a file once.
  const std::optional<SupportedVolumeFormat> format = mirvok_radar_io::sniff_outside_hdf5(bytes);
  // A station picks one of the stations of a JMA tar; on any other file it would select nothing.
  if (settings.station && !settings.all_stations && format != SupportedVolumeFormat::JmaGrib2Tar) {
    return fail(fmt::format("--station {} picks a station of a JMA GRIB2 tar, and this file is none",
                            *settings.station));
  }
  // A JMA tar with a station or all stations asked for is decoded per station; without either,
  // the router reads the station of the first decodable member.
  if (format == SupportedVolumeFormat::JmaGrib2Tar && (settings.station || settings.all_stations)) {
    std::optional<std::string_view> filter;
    if (!settings.all_stations) filter = *settings.station;
    auto volumes = mirvok_radar_io_jma::tar::decode_tar_volumes(bytes, filter);
    if (!volumes) return fail(mirvok_radar_io_jma::jma_error(std::move(volumes).error()).message());
    Contents contents;
    contents.volumes.reserve(volumes->size());
    for (auto& v : *volumes) {
      std::string label = v.instrument_name();
      contents.volumes.push_back({std::move(v), {}, std::move(label)});
    }
    return contents;
  }
  const bool try_level3 = format == SupportedVolumeFormat::NexradLevel3 ||
                          (format == SupportedVolumeFormat::NexradLevel2 &&
                           !mirvok_radar_io::starts_like_level2(bytes) && !starts_like_zip(bytes));
  if (try_level3) {
    // A message that decodes is Level III whatever it holds, kept with its volume or the reason
    // there is none. One that does not decode, or a cut product that gives no volume, is tried as
    // Level II, and both reasons are shown.
    auto message = mirvok_radar_io_level3::decode_message(bytes);
    Result<std::unique_ptr<Level3Input>, std::string> input = fail(std::string());
    if (message) {
      input = level3_input(std::move(*message));
    } else {
      input = fail(message.error().message());
    }
    if (input) {
      Contents contents;
      contents.level3 = std::move(*input);
      return contents;
    }
    auto contents = records::route_or_records(bytes, settings.with_metadata);
    if (contents) return contents;
    const std::string level3 = std::move(input).error();
    // Bytes the router also took for Level III fail there the same way: one reason, once.
    if (contents.error() == level3) return fail(fmt::format("not a recognised radar file (as Level III: {})", level3));
    return fail(fmt::format("not a recognised radar file (as Level II: {}; as Level III: {})", contents.error(),
                            level3));
  }
  return records::route_or_records(bytes, settings.with_metadata);
}

Result<mirvok_radar_base::LargeByteBuffer, CliError> read_input(const std::filesystem::path& path) {
  mirvok_radar_base::LargeByteBuffer bytes;
  MIRVOK_TRY(read_regular(path, INPUT_LIMIT, true, too_large, bytes));
  return bytes;
}

Result<std::string, CliError> read_small_file(const std::filesystem::path& path, uint64_t limit,
                                              std::string_view too_large_message) {
  std::string text;
  const auto too_large_text = [&](uint64_t) { return std::string(too_large_message); };
  MIRVOK_TRY(read_regular(path, limit, false, too_large_text, text));
  return text;
}

std::string too_large(uint64_t size) {
  return fmt::format("file is {} bytes; radar files larger than {} bytes are not read", size, INPUT_LIMIT);
}

Result<Input, CliError> open_path(const std::filesystem::path& path, const OpenSettings& settings) {
  const std::string text = path_text(path);  // the volumes' source name
  const std::string shown = shown_path(path);
  MIRVOK_TRY_ASSIGN(auto read, read_input(path));
  auto* bytes = &read;
  const Bytes view = std::as_bytes(std::span(*bytes));
  // A ZIP file is read as a mobile-radar archive from the bytes just read; only a file that is no
  // such archive (not a readable ZIP, no radar member) goes on as plain bytes, where the router
  // reads its first member.
  if (starts_like_zip(view)) {
    auto archive = mirvok_radar_io::mobile::read_mobile_archive(view, text);
    if (archive) {
      Contents contents;
      for (auto& m : *archive) contents.volumes.push_back(Loaded{std::move(m.volume), {}, std::move(m.label)});
      return Input{path, std::move(contents), bytes->size()};
    }
    if (!archive.error().not_a_mobile_archive) return fail(CliError::file(shown, archive.error().error.message()));
  }
  auto contents = open_bytes(view, settings);
  if (!contents) return fail(CliError::file(shown, std::move(contents).error()));
  for (Loaded& l : contents->volumes) {
    if (!l.volume.provenance.source_path) l.volume.provenance.source_path = text;
  }
  if (contents->level3) {
    auto* v = std::get_if<mirvok_radar_core::model::Volume>(&contents->level3->volume);
    if (v != nullptr && !v->provenance.source_path) v->provenance.source_path = text;
  }
  Input input{path, std::move(*contents), bytes->size()};
  return input;
}

Result<Loaded, CliError> load_one(const std::vector<std::filesystem::path>& paths, const OpenSettings& settings,
                                  bool merge, std::optional<size_t> volume) {
  if (merge) {
    if (volume) return fail(CliError::of(CliError::Kind::Usage, "--volume cannot be combined with --merge"));
    std::vector<mirvok_radar_core::model::Volume> parts;
    for (const auto& path : paths) {
      MIRVOK_TRY_ASSIGN(Input input, open_path(path, settings));
      std::vector<Loaded> loaded = std::move(input).into_volumes();
      if (loaded.empty()) return fail(CliError::file(shown_path(path), "holds no radar volume"));
      for (Loaded& l : loaded) parts.push_back(std::move(l.volume));
    }
    auto merged = mirvok_radar_core::model::merge_volumes(std::move(parts));
    if (!merged) return fail(CliError::of(CliError::Kind::Failed, merged.error().message()));
    if (auto note = merged->second.note()) std::fprintf(stderr, "%s\n", note->c_str());
    return Loaded{std::move(merged->first), {}, std::nullopt};
  }
  if (paths.size() != 1) {
    return fail(CliError::of(CliError::Kind::Usage,
                             fmt::format("{} inputs given: pass --merge to merge parts of one scan, or one file",
                                         paths.size())));
  }
  MIRVOK_TRY_ASSIGN(Input input, open_path(paths[0], settings));
  std::vector<Loaded> loaded = std::move(input).into_volumes();
  const size_t index = volume.value_or(0);
  if (index < loaded.size()) return std::move(loaded[index]);
  const std::string shown = shown_path(paths[0]);
  if (loaded.empty()) return fail(CliError::of(CliError::Kind::Usage, fmt::format("{}: holds no radar volume", shown)));
  return fail(CliError::of(CliError::Kind::Usage,
                           fmt::format("{}: --volume {} requested, but the file holds {} volume(s)", shown, index,
                                       loaded.size())));
}

}  // namespace mirvok_radar_cli::open
