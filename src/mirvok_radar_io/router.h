// The format router: the bytes of one radar file, behind at most one ZIP wrapper (its first
// local-file record) and one gzip wrapper, to one decoded volume and its format metadata.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/volume.h"

namespace mirvok_radar_io_nexrad::passthrough {
struct NexradMetadata;
}
namespace mirvok_radar_io_level3 {
struct Level3Product;
struct Level3Message;
}

namespace mirvok_radar_io {

using mirvok_radar_base::Bytes;

// The router's error: one kind per source of failure. `text` is the reader's own text (Level
// II, DORADE, Level III), the detail of a wrapper failure, or the format a build lacks.
struct IoError {
  enum class Kind : uint8_t { Nexrad, Odim, CfRadial, Dorade, Jma, Level3, NotAVolume, Wrapper, Unsupported };
  Kind kind = Kind::Wrapper;
  std::string text;
  bool limit = false;  // Jma: a decode-limit message
  // Nexrad: the input has no Archive II volume header (a real-time chunk after the first).
  bool no_volume_header = false;
  // NotAVolume: the whole decoded message (a product without a data array, a General Status
  // Message or a plain-text message); `text` is its reason.
  std::shared_ptr<const mirvok_radar_io_level3::Level3Message> level3_message{};

  [[nodiscard]] static IoError wrapper(std::string detail) { return {Kind::Wrapper, std::move(detail), false}; }
  [[nodiscard]] static IoError unsupported(std::string format) { return {Kind::Unsupported, std::move(format), false}; }
  [[nodiscard]] std::string message() const;
};

// What a volume carries from its source format beyond the model: nothing, the NEXRAD Level II
// metadata or the NEXRAD Level III product. The record never changes once decoded, so copies of a
// volume's metadata share it.
struct FormatMetadata {
  using Nexrad = std::shared_ptr<const mirvok_radar_io_nexrad::passthrough::NexradMetadata>;
  using Level3 = std::shared_ptr<const mirvok_radar_io_level3::Level3Product>;
  std::variant<std::monostate, Nexrad, Level3> value;

  [[nodiscard]] bool is_nexrad() const { return nexrad() != nullptr; }
  [[nodiscard]] bool is_level3() const { return level3() != nullptr; }
  // The record held, or null when the metadata is of another kind (or none).
  [[nodiscard]] const mirvok_radar_io_nexrad::passthrough::NexradMetadata* nexrad() const {
    const Nexrad* p = std::get_if<Nexrad>(&value);
    return p != nullptr ? p->get() : nullptr;
  }
  [[nodiscard]] const mirvok_radar_io_level3::Level3Product* level3() const {
    const Level3* p = std::get_if<Level3>(&value);
    return p != nullptr ? p->get() : nullptr;
  }
};

struct Routed {
  mirvok_radar_core::model::Volume volume;
  FormatMetadata format_metadata;
};

// `with_metadata` asks for the source format's metadata (the Level II metadata record, the Level
// III product). The
// format is chosen by the registry (registry.h) after one ZIP and one gzip layer are removed.
mirvok_radar_base::Result<Routed, IoError> route(Bytes bytes, bool with_metadata);

// The decoded first member of a ZIP local-file record; none when the bytes are not one. The
// error is the wrapper detail.
mirvok_radar_base::Result<std::optional<std::vector<uint8_t>>, std::string> unwrap_zip_member(Bytes bytes);

inline constexpr size_t WRAPPER_LIMIT = 536'870'912;

}  // namespace mirvok_radar_io
