// The single error record of the HDF5 reader, its kinds and message texts, and the decode limits
// that bound every count and size the reader accepts from a file.
#pragma once

#include <cstdint>
#include <string>

#include "mirvok_radar_base/result.h"

namespace mirvok_radar_hdf5::error {

enum class ErrorKind : uint8_t {
  Truncated,
  InvalidMessage,
  ChecksumMismatch,
  LimitExceeded,
  UnsupportedFilter,
  Unsupported,
  NotFound,
};

// One struct for all kinds; each kind uses the fields its message needs.
struct Error {
  ErrorKind kind = ErrorKind::InvalidMessage;
  std::string text;     // InvalidMessage, LimitExceeded, Unsupported text; NotFound path;
                        // UnsupportedFilter name; Truncated / ChecksumMismatch `what`
  uint64_t offset = 0;  // Truncated, InvalidMessage, ChecksumMismatch
  uint64_t need = 0;    // Truncated
  uint64_t have = 0;    // Truncated
  uint32_t stored = 0;  // ChecksumMismatch
  uint32_t computed = 0;
  uint16_t id = 0;      // UnsupportedFilter

  [[nodiscard]] std::string message() const;
  bool operator==(const Error&) const = default;
};

[[nodiscard]] Error truncated(uint64_t offset, uint64_t need, uint64_t have);
[[nodiscard]] Error invalid_at(uint64_t offset, std::string text);
[[nodiscard]] Error invalid(std::string text);  // at offset 0
[[nodiscard]] Error checksum_mismatch(std::string what, uint64_t offset, uint32_t stored,
                                      uint32_t computed);
[[nodiscard]] Error limit(std::string text);
[[nodiscard]] Error unsupported_filter(uint16_t id, std::string name);
[[nodiscard]] Error unsupported(std::string text);
[[nodiscard]] Error not_found(std::string path);

template <class T>
using Result = mirvok_radar_base::Result<T, Error>;
using Status = mirvok_radar_base::Status<Error>;

// Decode limits (a value above the limit fails; the limit itself is accepted).
inline constexpr uint64_t MAX_GROUP_DEPTH = 16;
inline constexpr uint64_t MAX_DATATYPE_DEPTH = 16;
inline constexpr uint64_t MAX_NC_GROUP_DEPTH = 16;
inline constexpr uint64_t MAX_RANK = 32;
inline constexpr uint64_t MAX_FILTERS = 32;
inline constexpr uint64_t MAX_CLIENT_VALUES = 1024;
inline constexpr uint64_t MAX_HEADER_BLOCKS = 1024;
inline constexpr uint64_t MAX_HEADER_MESSAGES = 4096;
inline constexpr uint64_t MAX_OBJECTS = 16384;
inline constexpr uint64_t MAX_NC_DIMS = 16384;
inline constexpr uint64_t MAX_ATTRIBUTES = 65536;
inline constexpr uint64_t MAX_ELEMENT_BYTES = 16777216;
inline constexpr uint64_t MAX_ATTRIBUTE_BYTES = 16777216;
inline constexpr uint64_t MAX_MESSAGE_BYTES = 67108864;
inline constexpr uint64_t MAX_PATH_BYTES = 67108864;
inline constexpr uint64_t MAX_NAME_BYTES = 67108864;
inline constexpr uint64_t MAX_DIRECT_BLOCK = 67108864;
inline constexpr uint64_t MAX_DIMENSION = 104857600;
inline constexpr uint64_t MAX_DATA_BYTES = 268435456;
inline constexpr uint64_t MAX_ENTRIES = 1048576;
inline constexpr uint64_t MAX_BTREE_NODES = 65536;
inline constexpr uint64_t MAX_BTREE2_RECORDS = 1048576;
inline constexpr uint64_t MAX_BTREE2_DEPTH = 32;
inline constexpr uint64_t MAX_BTREE2_NODE = 1048576;
inline constexpr uint64_t MAX_LINK_NAME = 65536;
inline constexpr uint64_t MAX_FRACTAL_DEPTH = 64;
inline constexpr uint64_t MAX_FRACTAL_BUDGET = 1073741824;
inline constexpr uint64_t MAX_CHUNKS = 262144;
// Total bytes inflated (or copied out of stored chunks) for one dataset read: bounds the work
// a small hostile file can cause through repeated records or oversized edge chunks.
inline constexpr uint64_t MAX_DATASET_DECODE_BYTES = 1073741824;

}  // namespace mirvok_radar_hdf5::error

// The reader's propagation macros are the project's own.
#define H5_TRY MIRVOK_TRY
#define H5_TRY_ASSIGN MIRVOK_TRY_ASSIGN
