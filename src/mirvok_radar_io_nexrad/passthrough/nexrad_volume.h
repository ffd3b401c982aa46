// A Level II volume: the model's Volume together with its decoded Level II metadata. It is the
// FM301 tree builder's source of extra attributes (ExtraAttrs) for a Level II volume.
#pragma once

#include <cstddef>
#include <vector>

#include "mirvok_radar_core/fm301/extra_attrs.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io_nexrad/passthrough/fm301_attrs.h"
#include "mirvok_radar_io_nexrad/passthrough/metadata_messages.h"

namespace mirvok_radar_io_nexrad::passthrough {

struct NexradVolume final : mirvok_radar_core::fm301::ExtraAttrs {
  mirvok_radar_core::model::Volume volume;
  NexradMetadata metadata;

  NexradVolume() = default;
  NexradVolume(NexradVolume&&) noexcept = default;
  NexradVolume& operator=(NexradVolume&&) noexcept = default;

  // Root attributes of the "xradar" flavour; empty for "wmo".
  [[nodiscard]] AttrList root_attrs(bool wmo) const override {
    return fm301_root_attrs(metadata, volume.sweeps.size(), wmo);
  }
  // Attributes of the pattern's cut the sweep's elevation number names; empty for "wmo" or
  // without such a cut.
  [[nodiscard]] AttrList sweep_attrs(size_t sweep, bool wmo) const override {
    return fm301_sweep_attrs(metadata, elevation_number_of(volume, sweep), wmo);
  }
};

// The metadata a volume keeps from its messages: the pattern the sweeps were matched with (the
// first Message 5, else the first pattern), the first message of every other kept kind, the RDA
// build of the RDA status, and the texts of the metadata messages that did not decode.
[[nodiscard]] NexradMetadata metadata_of(const MetadataMessages& messages);

// Attaches the passthrough of `messages` to `volume` and keeps their metadata beside it.
[[nodiscard]] NexradVolume nexrad_volume(mirvok_radar_core::model::Volume volume, MetadataMessages messages);

}  // namespace mirvok_radar_io_nexrad::passthrough
