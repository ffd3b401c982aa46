// The output backends: the format and Level II setting names, the records that pass into and
// out of a writer or the publisher, the `VolumeWriter` and `PollingPublisher` interfaces, their
// unavailable placeholders, and the registry `Backends`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_cli/error.h"
#include "mirvok_radar_core/model/instant.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io/router.h"

namespace mirvok_radar_cli::backend {

// "level2", "cfradial1", "odim", "fm301".
[[nodiscard]] std::string_view format_name(OutputFormat f);
[[nodiscard]] std::string_view format_help(OutputFormat f);
// A name or one of its aliases ("nexrad", "ar2v", "cfradial", "odim-h5", "odim_h5", "cfradial2").
[[nodiscard]] std::optional<OutputFormat> parse_output_format(std::string_view text);
inline constexpr OutputFormat OUTPUT_FORMATS[] = {OutputFormat::Level2, OutputFormat::CfRadial1, OutputFormat::Odim,
                                                  OutputFormat::Fm301};

enum class Level2Quantization : uint8_t { Precise, Compatible, Standard };
enum class Level2Compression : uint8_t { Bzip2, None };
[[nodiscard]] std::string_view quantization_name(Level2Quantization q);
[[nodiscard]] std::string_view quantization_help(Level2Quantization q);
[[nodiscard]] std::optional<Level2Quantization> parse_quantization(std::string_view text);
[[nodiscard]] std::string_view compression_name(Level2Compression c);
[[nodiscard]] std::string_view compression_help(Level2Compression c);
[[nodiscard]] std::optional<Level2Compression> parse_compression(std::string_view text);

struct WriteSource {
  const mirvok_radar_core::model::Volume* volume = nullptr;
  const mirvok_radar_io::FormatMetadata* metadata = nullptr;
  std::optional<std::string> source_name;
};

struct WriteRequest {
  std::optional<std::string> site;
  std::optional<float> nyquist_velocity_mps;
  std::optional<float> unambiguous_range_m;
  Level2Compression compression = Level2Compression::Bzip2;
  bool drop_negative_range_gates = false;
  bool strict = false;
  Level2Quantization quantization = Level2Quantization::Precise;
};

struct WriteReport {
  std::vector<std::string> left_out;
  std::vector<std::string> notes;
  // Where readers of the output will see something other than the volume: printed as notes by
  // the commands, raised as warnings in Python.
  std::vector<std::string> warnings;
};

enum class ChunkKind : uint8_t { Start, Intermediate, End };

struct OutputChunk {
  uint16_t number = 1;
  ChunkKind kind = ChunkKind::Start;
  std::vector<uint8_t> bytes;
};

struct ChunkedOutput {
  std::string site;
  std::vector<OutputChunk> chunks;
  WriteReport report;
  mirvok_radar_core::model::Instant start_time;
  uint16_t volume_number = 1;

  // "{site}/{volume}/{%Y%m%d-%H%M%S}-{number:03}-{S|I|E}".
  [[nodiscard]] static std::string chunk_key(const ChunkedOutput& chunked, const OutputChunk& chunk);
};

struct PublishRequest {
  std::filesystem::path root;
  std::optional<std::string> site;
  WriteRequest write;
  uint32_t keep = 30;
  bool update_site_config = true;
  // Given the writer's report once the volume is encoded and named, before the polling directory
  // is touched; an error it returns ends the publish with nothing written. Python raises the
  // report's warnings here, so that one turned into an error leaves no volume behind.
  std::function<mirvok_radar_base::Status<BackendError>(const WriteReport&)> before_writing;
};

struct Published {
  std::string site;
  std::filesystem::path path;
  std::filesystem::path dir_list;
  std::vector<std::filesystem::path> removed;
  WriteReport report;
};

// Where a writer puts its file; it accepts whole buffers.
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual mirvok_radar_base::Status<std::error_code> write_all(std::span<const uint8_t> bytes) = 0;
};

class VectorSink final : public Sink {
 public:
  std::vector<uint8_t> bytes;
  mirvok_radar_base::Status<std::error_code> write_all(std::span<const uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
};

class VolumeWriter {
 public:
  virtual ~VolumeWriter() = default;
  [[nodiscard]] virtual OutputFormat format() const = 0;
  [[nodiscard]] virtual bool is_available() const = 0;
  [[nodiscard]] virtual mirvok_radar_base::Result<WriteReport, BackendError> write(const WriteSource& source,
                                                                                 const WriteRequest& request,
                                                                                 Sink& sink) const = 0;
  [[nodiscard]] virtual bool supports_chunks() const = 0;
  [[nodiscard]] virtual mirvok_radar_base::Result<ChunkedOutput, BackendError> write_chunks(const WriteSource& source,
                                                                                          const WriteRequest& request) const = 0;
};

class PollingPublisher {
 public:
  virtual ~PollingPublisher() = default;
  [[nodiscard]] virtual bool is_available() const = 0;
  [[nodiscard]] virtual mirvok_radar_base::Result<Published, BackendError> publish(const WriteSource& source,
                                                                                 const PublishRequest& request) const = 0;
};

[[nodiscard]] BackendError writer_unavailable(OutputFormat f);
[[nodiscard]] BackendError chunks_unsupported(OutputFormat f);
[[nodiscard]] BackendError publisher_unavailable();
[[nodiscard]] BackendError unrepresentable(OutputFormat f, std::string reason);
[[nodiscard]] BackendError other(std::string message);
[[nodiscard]] BackendError io_failure(std::error_code e);

class UnavailableWriter final : public VolumeWriter {
 public:
  explicit UnavailableWriter(OutputFormat f) : format_(f) {}
  OutputFormat format() const override { return format_; }
  bool is_available() const override { return false; }
  mirvok_radar_base::Result<WriteReport, BackendError> write(const WriteSource&, const WriteRequest&, Sink&) const override;
  bool supports_chunks() const override { return false; }
  mirvok_radar_base::Result<ChunkedOutput, BackendError> write_chunks(const WriteSource&, const WriteRequest&) const override;

 private:
  OutputFormat format_;
};

class UnavailablePublisher final : public PollingPublisher {
 public:
  bool is_available() const override { return false; }
  mirvok_radar_base::Result<Published, BackendError> publish(const WriteSource&, const PublishRequest&) const override;
};

struct Backends {
  std::vector<std::unique_ptr<VolumeWriter>> writers;
  std::unique_ptr<PollingPublisher> publisher = std::make_unique<UnavailablePublisher>();

  // level2, cfradial1, odim, fm301 and the polling-directory publisher.
  [[nodiscard]] static Backends builtin();
  // Replaces every writer of the new writer's format; the new one goes last.
  [[nodiscard]] Backends with_writer(std::unique_ptr<VolumeWriter> writer) &&;
  // The first available writer of the format, else the writer-not-available error.
  [[nodiscard]] mirvok_radar_base::Result<const VolumeWriter*, BackendError> find(OutputFormat f) const;
};

}  // namespace mirvok_radar_cli::backend
