#include "mirvok_radar_cli/open.h"

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "mirvok_radar_base/large_buffer.h"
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


// The whole file in a large buffer (not zeroed first: the read fills it).
Result<mirvok_radar_base::LargeByteBuffer, std::error_code> read_file(const std::filesystem::path& path, uint64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return fail(std::error_code(errno, std::generic_category()));
  mirvok_radar_base::LargeByteBuffer out;
  try {
    out.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    std::fclose(f);
    return fail(std::make_error_code(std::errc::not_enough_memory));
  }
  size_t got = std::fread(out.data(), 1, out.size(), f);
  // The file may have grown since its size was asked for: read what follows as well, in steps.
  if (got == out.size()) {
    uint8_t chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
      if (out.size() > INPUT_LIMIT) break;
      out.insert(out.end(), chunk, chunk + n);
    }
  } else {
    out.resize(got);
  }
  const bool error = std::ferror(f) != 0;
  std::fclose(f);
  if (error) return fail(std::make_error_code(std::errc::io_error));
  return out;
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

// The message with the volume of its product, or the reason there is none.
std::unique_ptr<Level3Input> level3_input(mirvok_radar_io_level3::Level3Message message) {
  namespace l3 = mirvok_radar_io_level3;
  auto input = std::make_unique<Level3Input>(Level3Input{std::move(message), std::string()});
  if (const auto* product = std::get_if<l3::Level3Product>(&input->message.value)) {
    auto volume = product->to_volume();
    if (volume) {
      input->volume = std::move(*volume);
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
  const SupportedVolumeFormat format = mirvok_radar_io::sniff_supported_volume_format(bytes);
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
    // there is none. One that does not decode is tried as Level II, and both reasons are shown.
    auto message = mirvok_radar_io_level3::decode_message(bytes);
    if (message) {
      Contents contents;
      contents.level3 = level3_input(std::move(*message));
      return contents;
    }
    auto contents = records::route_or_records(bytes, settings.with_metadata);
    if (contents) return contents;
    return fail(fmt::format("not a recognised radar file (as Level II: {}; as Level III: {})", contents.error(),
                            message.error().message()));
  }
  return records::route_or_records(bytes, settings.with_metadata);
}

Result<mirvok_radar_base::LargeByteBuffer, CliError> read_input(const std::filesystem::path& path) {
  const std::string shown = path_text(path);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return fail(CliError::io_error(shown, ec));
  if (!std::filesystem::exists(status)) {
    return fail(CliError::io_error(shown, std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  if (std::filesystem::is_directory(status)) {
    return fail(CliError::of(CliError::Kind::Usage, fmt::format("{} is a directory, not a radar file", shown)));
  }
  uint64_t size = 0;
  if (std::filesystem::is_regular_file(status)) {
    size = std::filesystem::file_size(path, ec);
    if (ec) return fail(CliError::io_error(shown, ec));
    if (size > INPUT_LIMIT) return fail(CliError::file(shown, too_large(size)));
  }
  auto bytes = read_file(path, size);
  if (!bytes) return fail(CliError::io_error(shown, bytes.error()));
  return std::move(*bytes);
}

std::string too_large(uint64_t size) {
  return fmt::format("file is {} bytes; radar files larger than {} bytes are not read", size, INPUT_LIMIT);
}

Result<Input, CliError> open_path(const std::filesystem::path& path, const OpenSettings& settings) {
  const std::string shown = path_text(path);
  MIRVOK_TRY_ASSIGN(auto read, read_input(path));
  auto* bytes = &read;
  const Bytes view = std::as_bytes(std::span(*bytes));
  // A ZIP file is read as a mobile-radar archive from the bytes just read; only a file that is no
  // such archive (not a readable ZIP, no radar member) goes on as plain bytes, where the router
  // reads its first member.
  if (starts_like_zip(view)) {
    auto archive = mirvok_radar_io::mobile::read_mobile_archive(view, shown);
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
    if (!l.volume.provenance.source_path) l.volume.provenance.source_path = shown;
  }
  if (contents->level3) {
    auto* v = std::get_if<mirvok_radar_core::model::Volume>(&contents->level3->volume);
    if (v != nullptr && !v->provenance.source_path) v->provenance.source_path = shown;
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
      if (loaded.empty()) return fail(CliError::file(path_text(path), "holds no radar volume"));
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
  const std::string shown = path_text(paths[0]);
  if (loaded.empty()) return fail(CliError::of(CliError::Kind::Usage, fmt::format("{}: holds no radar volume", shown)));
  return fail(CliError::of(CliError::Kind::Usage,
                           fmt::format("{}: --volume {} requested, but the file holds {} volume(s)", shown, index,
                                       loaded.size())));
}

}  // namespace mirvok_radar_cli::open
