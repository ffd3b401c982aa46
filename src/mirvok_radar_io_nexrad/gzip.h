// gzip-wrapped Level II payloads inflated whole: every member, joined, under the 512 MiB limit.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/large_buffer.h"
#include "mirvok_radar_base/result.h"

namespace mirvok_radar_io_nexrad::gzip {

// All members inflated and joined, or the error text (never partial output). Bytes after the
// last member that do not start another member are ignored.
mirvok_radar_base::Result<std::vector<uint8_t>, std::string> inflate_gzip_members_limited(
    mirvok_radar_base::Bytes bytes, std::string_view what);
// The same bytes and texts into a large buffer whose bytes are not zeroed first (the whole
// radar payload the router hands on).
mirvok_radar_base::Result<mirvok_radar_base::LargeByteBuffer, std::string> inflate_gzip_payload(
    mirvok_radar_base::Bytes bytes, std::string_view what);

// A reader over the inflated content of one or more gzip members held in memory, in the usual
// read protocol: a count of 0 for a non-empty buffer is the end. Errors are the codec's texts.
class MultiGzReader {
 public:
  explicit MultiGzReader(mirvok_radar_base::Bytes bytes);
  ~MultiGzReader();
  MultiGzReader(const MultiGzReader&) = delete;
  MultiGzReader& operator=(const MultiGzReader&) = delete;

  mirvok_radar_base::Result<size_t, std::string> read(std::span<uint8_t> buffer);

 private:
  bool start();
  mirvok_radar_base::Bytes input_;
  z_stream z_{};
  bool live_ = false;        // a member's decoder is active
  bool member_end_ = false;  // the active member has ended
};

}  // namespace mirvok_radar_io_nexrad::gzip
