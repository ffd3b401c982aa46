/*
 * Adapts Level II metadata to the interface through which FM301 attributes are asked for. The
 * factory builds the adapter only when the metadata holds a NEXRAD record, and the adapter
 * computes its lists anew on each request from the borrowed volume and metadata.
 */
#include "mirvok_radar_io/format_attrs.h"

#include "mirvok_radar_io_nexrad/passthrough/fm301_attrs.h"

namespace mirvok_radar_io {
namespace {

namespace fm301 = mirvok_radar_core::fm301;
namespace nxp = mirvok_radar_io_nexrad::passthrough;

class Level2Attrs final : public fm301::ExtraAttrs {
 public:
  Level2Attrs(const mirvok_radar_core::model::Volume& volume, const nxp::NexradMetadata& metadata)
      : volume_(volume), metadata_(metadata) {}
  [[nodiscard]] fm301::ExtraAttrList root_attrs(bool wmo) const override {
    return nxp::fm301_root_attrs(metadata_, volume_.sweeps.size(), wmo);
  }
  // The metadata is looked up by elevation number, not by sweep index, so the volume translates
  // one into the other first.
  [[nodiscard]] fm301::ExtraAttrList sweep_attrs(size_t sweep, bool wmo) const override {
    return nxp::fm301_sweep_attrs(metadata_, nxp::elevation_number_of(volume_, sweep), wmo);
  }

 private:
  const mirvok_radar_core::model::Volume& volume_;
  const nxp::NexradMetadata& metadata_;
};

}  // namespace

std::unique_ptr<fm301::ExtraAttrs> fm301_extra_attrs(const FormatMetadata& metadata,
                                                     const mirvok_radar_core::model::Volume& volume) {
  const auto* nexrad = metadata.nexrad();
  if (nexrad == nullptr) return nullptr;
  return std::make_unique<Level2Attrs>(volume, *nexrad);
}

}  // namespace mirvok_radar_io
