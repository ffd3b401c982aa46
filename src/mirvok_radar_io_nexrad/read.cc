/*
 * Finds out how a Level II file is wrapped, walks its messages into a builder and finishes that
 * into a volume. Detection goes from the outside in: gzip, whole-file bzip2, LDM records, then
 * plain frames; a gzip or bzip2 stream may itself hold LDM records, so its decoded start is probed
 * too. The public reads share one pattern: build, refuse a file without messages, finish, all
 * inside a guard that turns exceptions into reader errors. The observer passed down sees radials
 * during the walk, which is how per-sweep metadata is gathered.
 */
#include "mirvok_radar_io_nexrad/read.h"

#include <new>

#include <fmt/format.h>

#include "mirvok_radar_io_nexrad/frame_walk.h"
#include "mirvok_radar_io_nexrad/ldm.h"
#include "mirvok_radar_io_nexrad/metadata/sweep_collector.h"
#include "mirvok_radar_io_nexrad/record_bytes.h"

namespace mirvok_radar_io_nexrad {

using builder::VolumeBuilder;
using mirvok_radar_base::fail;
using mirvok_radar_core::model::Volume;

namespace {

// Runs the walk over a decoding source: the LDM path when the decoded stream holds LDM records,
// else the frame walk; then proves the rest of the wrapper.
template <class Source>
Result<VolumeBuilder, NexradError> walk_wrapped(Source& source, Level2Wrapper wrapper,
                                                RadialObserver& observer) {
  // 31 bytes cover the 24-byte volume header, the 4-byte control word of the first LDM record and
  // its "BZh" magic at 28 to 30. A shorter stream cannot show that magic and goes to the frame
  // walk.
  auto probe = source.extend_to(31);
  if (!probe) return source.finish_after(Result<VolumeBuilder, NexradError>(std::unexpected(probe.error())));
  if (*probe >= 31) {
    auto head = source.get(0, 31);
    if (head && static_cast<char>((*head)[28]) == 'B' && static_cast<char>((*head)[29]) == 'Z' &&
        static_cast<char>((*head)[30]) == 'h') {
      // Splitting into LDM records works on one contiguous span, so the whole stream is decoded
      // first; the frame walk below can pull bytes as it needs them.
      MIRVOK_TRY(source.decode_all());
      return builder_from_normalized_observed(source.held(), wrapper, observer);
    }
  }
  return source.finish_after(parse_record_stream(source, wrapper, observer));
}

// Runs a read and returns its result unchanged unless it throws. std::bad_alloc derives from
// std::exception, so it must be caught first to be reported as a limit and not as invalid input.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return fail(NexradError::limit("Level II read: out of memory"));
  } catch (const std::exception& e) {
    return fail(NexradError::invalid(0, fmt::format("Level II read failed: {}", e.what())));
  }
}

// A volume header with no message after it (nothing, a torn frame, empty frames) is the start
// of a file and no volume; a real-time start chunk holds its metadata record and reads.
Result<VolumeBuilder, NexradError> with_a_message(Result<VolumeBuilder, NexradError> b) {
  // Both counts must be zero to refuse; an error already in `b` passes through untouched.
  if (b && b->message_count == 0 && b->decoded_ray_count == 0) {
    return fail(NexradError::invalid(VOLUME_HEADER_BYTES, "no message follows the volume header"));
  }
  return b;
}

}  // namespace

// `wrapper` is only the label of what the caller removed: it is passed on as given, whether LDM
// records or plain frames are found inside.
Result<VolumeBuilder, NexradError> builder_from_normalized_observed(Bytes bytes, Level2Wrapper wrapper,
                                                                   RadialObserver& observer) {
  MIRVOK_TRY_ASSIGN(auto records, split_ldm_records(bytes));
  if (records) return decode_ldm_volume(bytes, std::move(*records), wrapper, observer);
  SliceRecordBytes source(bytes);
  return parse_record_stream(source, wrapper, observer);
}

Result<VolumeBuilder, NexradError> builder_observed(Bytes bytes, RadialObserver& observer) {
  // Comes first because the magic tests below index the leading bytes directly.
  if (bytes.size() < VOLUME_HEADER_BYTES) return fail(NexradError::too_short(bytes.size()));
  if (bytes[0] == std::byte{0x1f} && bytes[1] == std::byte{0x8b}) {
    count_gzip_payload_inflation();
    GzipRecordBytes source(bytes);
    return walk_wrapped(source, Level2Wrapper::Gzip, observer);
  }
  if (static_cast<char>(bytes[0]) == 'B' && static_cast<char>(bytes[1]) == 'Z' &&
      static_cast<char>(bytes[2]) == 'h') {
    Bzip2RecordBytes source(bytes);
    return walk_wrapped(source, Level2Wrapper::Bzip2WholeFile, observer);
  }
  // Three outcomes: an error returns at once, a list of records takes the LDM path, and an empty
  // optional means the bytes are not LDM records.
  MIRVOK_TRY_ASSIGN(auto records, split_ldm_records(bytes));
  if (records) return decode_ldm_volume(bytes, std::move(*records), Level2Wrapper::Bzip2Blocks, observer);
  // Applies to plain input alone, since the wrapped forms have returned by now.
  if (bytes.size() > WRAPPER_LIMIT) {
    return fail(NexradError::compression(fmt::format("uncompressed radar payload is {} bytes (limit {})",
                                                     bytes.size(), WRAPPER_LIMIT)));
  }
  SliceRecordBytes source(bytes);
  return parse_record_stream(source, Level2Wrapper::Uncompressed, observer);
}

// The guard also covers finish(), so running out of memory while the volume is completed comes
// back as an error too.
Result<Volume, NexradError> read_volume_from_bytes(Bytes bytes) {
  return guarded([&]() -> Result<Volume, NexradError> {
    NoObserver none;
    MIRVOK_TRY_ASSIGN(VolumeBuilder b, with_a_message(builder_observed(bytes, none)));
    MIRVOK_TRY_ASSIGN(auto finished, std::move(b).finish());
    return std::move(finished.volume);
  });
}

Result<Volume, NexradError> read_normalized_volume_bytes(Bytes bytes) {
  return guarded([&]() -> Result<Volume, NexradError> {
    NoObserver none;
    MIRVOK_TRY_ASSIGN(VolumeBuilder b, with_a_message(builder_from_normalized_observed(bytes, Level2Wrapper::Gzip, none)));
    MIRVOK_TRY_ASSIGN(auto finished, std::move(b).finish());
    return std::move(finished.volume);
  });
}

// The collector is declared before the builder and read only after finish() succeeds, so a failed
// read returns no partial metadata.
Result<VolumeWithMetadata, NexradError> read_volume_with_metadata(Bytes bytes, bool gunzipped) {
  return guarded([&]() -> Result<VolumeWithMetadata, NexradError> {
    metadata::SweepCollector collector;
    MIRVOK_TRY_ASSIGN(VolumeBuilder b,
                      with_a_message(gunzipped ? builder_from_normalized_observed(bytes, Level2Wrapper::Gzip, collector)
                                               : builder_observed(bytes, collector)));
    MIRVOK_TRY_ASSIGN(auto finished, std::move(b).finish());
    VolumeWithMetadata out{std::move(finished.volume), std::move(finished.metadata)};
    // Without a Message 31 radial, as in a pure Message 1 file, the per-sweep data keeps the value
    // finish() gave it.
    if (collector.saw_message_31) out.metadata.per_sweep_elevation_data = std::move(collector.sweeps);
    for (std::string& e : collector.errors) {
      // Collector errors do not fail the read: each becomes a warning on the volume and an entry
      // in the metadata. The warning is formatted first because the next line moves the string
      // away.
      out.volume.provenance.warn(fmt::format("Level II metadata: {}", e));
      out.metadata.errors.push_back(std::move(e));
    }
    return out;
  });
}

}  // namespace mirvok_radar_io_nexrad
