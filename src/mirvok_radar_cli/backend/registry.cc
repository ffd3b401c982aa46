/*
 * Holds the tables behind the format and setting names, the constructors for backend errors, and
 * the registry that maps a format to its writer. Lookups by value index the tables and lookups by
 * text scan them, so both directions share one source. The registry starts from placeholders that
 * answer with an error and swaps in the real writers by format.
 */
#include "mirvok_radar_cli/backend/registry.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "mirvok_radar_cli/writers/writers.h"

namespace mirvok_radar_cli::backend {

using mirvok_radar_base::fail;

namespace {

struct FormatRow {
  OutputFormat format;
  std::string_view name;
  std::array<std::string_view, 2> aliases;
  std::string_view help;
};

// The rows must follow the numeric order of OutputFormat, because format_name and format_help use
// the enum value as the index. An empty string fills an unused alias slot.
constexpr FormatRow FORMATS[] = {
    {OutputFormat::Level2, "level2", {"nexrad", "ar2v"}, "NEXRAD Archive II (AR2V0006) with Message 31 radials"},
    {OutputFormat::CfRadial1, "cfradial1", {"cfradial", ""}, "CfRadial 1.x in classic netCDF"},
    {OutputFormat::Odim, "odim", {"odim-h5", "odim_h5"}, "ODIM_H5 polar volume (PVOL) in HDF5"},
    {OutputFormat::Fm301, "fm301", {"cfradial2", ""}, "WMO FM301 (CfRadial 2) in netCDF-4"},
};

struct NamedRow {
  std::string_view name;
  std::string_view help;
};

// The row order must match Level2Quantization: by_name turns a row's position into the enum value,
// and the name and help lookups go the other way.
constexpr NamedRow QUANTIZATIONS[] = {
    {"precise", "Never coarser than the source: 16-bit moments for 16-bit and float sources (xradar 0.12 misreads 16-bit REF, VEL and SW)"},
    {"compatible", "NEXRAD's word sizes (what xradar 0.12 reads); coarser than a 16-bit or float source, with the error reported"},
    {"standard", "NOAA's current codings where they hold every value, else as `compatible`"},
};

// The same rule ties these rows to Level2Compression, with bzip2 at 0 and none at 1.
constexpr NamedRow COMPRESSIONS[] = {
    {"bzip2", "bzip2-compressed LDM records, as the NWS and most polling servers distribute Level II"},
    {"none", "Uncompressed records"},
};

template <class E, size_t N>
std::optional<E> by_name(const NamedRow (&rows)[N], std::string_view text) {
  // The position of the match becomes the enum value, so "standard" at index 2 gives
  // Level2Quantization::Standard.
  for (size_t i = 0; i < N; ++i) {
    if (rows[i].name == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// The modulo keeps the index inside the table for any enum value. It must change along with the
// number of rows.
std::string_view format_name(OutputFormat f) { return FORMATS[static_cast<size_t>(f) % 4].name; }
std::string_view format_help(OutputFormat f) { return FORMATS[static_cast<size_t>(f) % 4].help; }

std::optional<OutputFormat> parse_output_format(std::string_view text) {
  for (const auto& row : FORMATS) {
    // Empty text is barred from the alias comparison, where it would match the filler of
    // cfradial1.
    if (row.name == text || (!text.empty() && (row.aliases[0] == text || row.aliases[1] == text))) return row.format;
  }
  return std::nullopt;
}

std::string_view quantization_name(Level2Quantization q) { return QUANTIZATIONS[static_cast<size_t>(q) % 3].name; }
std::string_view quantization_help(Level2Quantization q) { return QUANTIZATIONS[static_cast<size_t>(q) % 3].help; }
std::optional<Level2Quantization> parse_quantization(std::string_view text) { return by_name<Level2Quantization>(QUANTIZATIONS, text); }
std::string_view compression_name(Level2Compression c) { return COMPRESSIONS[static_cast<size_t>(c) % 2].name; }
std::string_view compression_help(Level2Compression c) { return COMPRESSIONS[static_cast<size_t>(c) % 2].help; }
std::optional<Level2Compression> parse_compression(std::string_view text) { return by_name<Level2Compression>(COMPRESSIONS, text); }

std::string ChunkedOutput::chunk_key(const ChunkedOutput& chunked, const OutputChunk& chunk) {
  const auto& t = chunked.start_time;
  const auto ymd = t.date();
  // Any kind other than Start or End is written as I.
  const char kind = chunk.kind == ChunkKind::Start ? 'S' : chunk.kind == ChunkKind::End ? 'E' : 'I';
  return fmt::format("{}/{}/{:04}{:02}{:02}-{:02}{:02}{:02}-{:03}-{}", chunked.site, chunked.volume_number,
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), t.hour(),
                     t.minute(), t.second(), chunk.number, kind);
}

BackendError writer_unavailable(OutputFormat f) { return BackendError{BackendError::Kind::WriterUnavailable, f, {}, {}}; }
BackendError chunks_unsupported(OutputFormat f) { return BackendError{BackendError::Kind::ChunksUnsupported, f, {}, {}}; }
// The error record has a format field although no format applies here, so Level2 is only a filler.
// The same goes for other and io_failure.
BackendError publisher_unavailable() { return BackendError{BackendError::Kind::PublisherUnavailable, OutputFormat::Level2, {}, {}}; }
BackendError unrepresentable(OutputFormat f, std::string reason) {
  return BackendError{BackendError::Kind::Unrepresentable, f, std::move(reason), {}};
}
BackendError other(std::string message) { return BackendError{BackendError::Kind::Other, OutputFormat::Level2, std::move(message), {}}; }
BackendError io_failure(std::error_code e) { return BackendError{BackendError::Kind::Io, OutputFormat::Level2, {}, e}; }

mirvok_radar_base::Result<WriteReport, BackendError> UnavailableWriter::write(const WriteSource&, const WriteRequest&, Sink&) const {
  return fail(writer_unavailable(format_));
}

mirvok_radar_base::Result<ChunkedOutput, BackendError> UnavailableWriter::write_chunks(const WriteSource&, const WriteRequest&) const {
  return fail(writer_unavailable(format_));
}

mirvok_radar_base::Result<Published, BackendError> UnavailablePublisher::publish(const WriteSource&, const PublishRequest&) const {
  return fail(publisher_unavailable());
}

Backends Backends::builtin() {
  Backends b;
  for (OutputFormat f : OUTPUT_FORMATS) b.writers.push_back(std::make_unique<UnavailableWriter>(f));
  // Each call removes the placeholder from the front and appends the real writer. After four calls
  // in the order of OUTPUT_FORMATS the list is back in that order, so these lines should not be
  // rearranged.
  b = std::move(b).with_writer(std::make_unique<writers::Level2Writer>());
  b = std::move(b).with_writer(std::make_unique<writers::CfRadial1Writer>());
  b = std::move(b).with_writer(std::make_unique<writers::OdimWriter>());
  b = std::move(b).with_writer(std::make_unique<writers::Fm301Writer>());
  b.publisher = std::make_unique<writers::PollingDirectoryPublisher>();
  return b;
}

Backends Backends::with_writer(std::unique_ptr<VolumeWriter> writer) && {
  // The format is read first, because writer is null once it has been moved into the list.
  const OutputFormat f = writer->format();
  // Erasing has to come before the append, otherwise the new writer would match its own format and
  // be removed as well.
  std::erase_if(writers, [&](const std::unique_ptr<VolumeWriter>& w) { return w->format() == f; });
  writers.push_back(std::move(writer));
  return std::move(*this);
}

mirvok_radar_base::Result<const VolumeWriter*, BackendError> Backends::find(OutputFormat f) const {
  for (const auto& w : writers) {
    // The pointer is borrowed from the registry. It stays valid until that writer is replaced
    // through with_writer or the registry that owns it is destroyed.
    if (w->format() == f && w->is_available()) return w.get();
  }
  return fail(writer_unavailable(f));
}

}  // namespace mirvok_radar_cli::backend
