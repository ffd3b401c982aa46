// The Level II writer of the registry: whole Archive II files streamed into the sink, or the
// volume's real-time chunks.
#include <cerrno>

#include "mirvok_radar_cli/writers/writers.h"
#include "mirvok_radar_data/level2.h"
#include "mirvok_radar_io_nexrad/write/encode.h"
#include "mirvok_radar_io_nexrad/write/realtime.h"

namespace mirvok_radar_cli::writers {

using mirvok_radar_base::fail;
namespace w = mirvok_radar_io_nexrad::write;

// Turns a request into the encoder's options. Whole files, chunks and the polling publisher all go
// through here, so one request gives the same settings on each path.
w::WriteOptions level2_options(const WriteRequest& request, const mirvok_radar_core::model::Volume& volume) {
  w::WriteOptions o;
  o.icao = request.site;
  // A requested site always wins. The lookup is made only for a Level III source; for other
  // sources without a request icao stays empty and the encoder decides.
  if (!o.icao && volume.source_format() == mirvok_radar_core::model::SourceFormat::NexradLevel3) {
    o.icao = mirvok_radar_data::level2_site_of_level3(volume.instrument_name());
  }
  o.nyquist_velocity_mps = request.nyquist_velocity_mps;
  o.unambiguous_range_m = request.unambiguous_range_m;
  o.radials_per_record = 120;
  // Any setting other than None selects bzip2 records.
  o.compression = request.compression == backend::Level2Compression::None ? w::Compression::Uncompressed : w::Compression::Bzip2LdmRecords;
  o.gzip = false;
  o.drop_negative_range_gates = request.drop_negative_range_gates;
  // The cast relies on both enumerations giving the same mode the same number. Reordering one of
  // them alone would still compile and select a different quantization.
  o.quantization = static_cast<w::Quantization>(request.quantization);
  return o;
}

namespace {

// A source without metadata gives a null pointer, so the encoder then plans from the volume alone.
w::PlanSource plan_source(const WriteSource& source) {
  return w::PlanSource{source.metadata != nullptr ? source.metadata->nexrad() : nullptr};
}

// The writer's byte sink over the backend's whole-buffer sink.
class SinkAdapter final : public w::ByteSink {
 public:
  // Holds only a reference, so the sink must outlive the adapter.
  explicit SinkAdapter(Sink& sink) : sink_(sink) {}
  mirvok_radar_base::Result<size_t, w::IoFailure> write(std::span<const uint8_t> bytes) override {
    // write_all takes the whole span or fails, so success reports the full size and never a short
    // write. The error code is kept because level2_error hands it on when the encoder returns an
    // Io error.
    if (auto r = sink_.write_all(bytes); !r) return fail(w::IoFailure{r.error(), r.error().message()});
    return bytes.size();
  }

 private:
  Sink& sink_;
};

}  // namespace

mirvok_radar_base::Result<WriteReport, BackendError> Level2Writer::write(const WriteSource& source, const WriteRequest& request,
                                                                         Sink& sink) const {
  SinkAdapter adapter(sink);
  auto encoded = w::encode(*source.volume, plan_source(source), level2_options(request, *source.volume), adapter);
  if (!encoded) return fail(level2_error(std::move(encoded.error())));
  WriteReport report = level2_report(encoded->summary);
  // What was left out is known only from the summary, after encoding. Bytes may have reached the
  // sink by then, so an error here does not mean that the sink is empty.
  if (auto refusal = strict_refusal(request, report)) return fail(std::move(*refusal));
  return report;
}

mirvok_radar_base::Result<ChunkedOutput, BackendError> Level2Writer::write_chunks(const WriteSource& source,
                                                                                  const WriteRequest& request) const {
  auto chunks = w::realtime::encode_chunks(*source.volume, plan_source(source), level2_options(request, *source.volume));
  if (!chunks) return fail(level2_error(std::move(chunks.error())));
  ChunkedOutput out;
  out.report = level2_report(chunks->summary);
  // Refused before any chunk is handed over, so under strict the caller gets either all chunks or
  // none.
  if (auto refusal = strict_refusal(request, out.report)) return fail(std::move(*refusal));
  out.site = chunks->summary.site;
  // A volume without a header time gets the Unix epoch here, whereas the polling publisher refuses
  // such a volume.
  out.start_time = chunks->summary.header_time.value_or(mirvok_radar_core::model::Instant::unix_epoch());
  out.volume_number = chunks->volume_number;
  // The loop variable is a non-const reference so that each chunk's bytes can be moved instead of
  // copied.
  for (auto& c : chunks->chunks) {
    const auto kind = c.kind == w::realtime::ChunkKind::Start ? backend::ChunkKind::Start
                      : c.kind == w::realtime::ChunkKind::End ? backend::ChunkKind::End
                                                              : backend::ChunkKind::Intermediate;
    out.chunks.push_back(backend::OutputChunk{c.number, kind, std::move(c.bytes)});
  }
  return out;
}

}  // namespace mirvok_radar_cli::writers
