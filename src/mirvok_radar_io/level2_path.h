// The Level II side of the router: the gzip payload inflater and the two Level II reads, kept
// apart so that the router itself stays free of the reader's headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_io/router.h"

namespace mirvok_radar_io::level2 {

// Every gzip member inflated into one buffer under the 512 MiB limit; the error is the
// inflater's text (labelled "gzip radar payload").
mirvok_radar_base::Result<std::vector<uint8_t>, std::string> inflate_gzip_payload(Bytes bytes);

// Without metadata: `gunzipped` says the router removed a gzip wrapper from `payload`.
// With metadata: `payload` is the bytes after the ZIP stage (still gzip-wrapped if they were).
mirvok_radar_base::Result<Routed, IoError> read(Bytes payload, bool gunzipped, bool with_metadata);

}  // namespace mirvok_radar_io::level2
