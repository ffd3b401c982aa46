// A byte sink that wraps what a writer writes in one gzip member before handing it on.
#pragma once

#include <span>
#include <system_error>

#include <zlib.h>

#include "mirvok_radar_cli/backend/registry.h"

namespace mirvok_radar_cli::backend {

// One gzip member (header 1F 8B 08 00 00000000 00 FF, deflate level 6) over another sink;
// `finish` writes the end of the deflate stream and the CRC-32 and length trailer.
class GzipSink final : public Sink {
 public:
  explicit GzipSink(Sink& inner);
  ~GzipSink() override;
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  mirvok_radar_base::Status<std::error_code> write_all(std::span<const uint8_t> bytes) override;
  [[nodiscard]] mirvok_radar_base::Status<std::error_code> finish();

 private:
  mirvok_radar_base::Status<std::error_code> pump(std::span<const uint8_t> bytes, int flush);

  Sink& inner_;
  z_stream z_{};
  gz_header header_{};
  bool ok_ = false;
};

}  // namespace mirvok_radar_cli::backend
