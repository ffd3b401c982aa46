// The file image as the reader addresses it: buffer, base offset of the superblock and the sizes
// of offsets and lengths; turns file addresses into byte ranges.
#pragma once

#include <cstdint>
#include <string_view>

#include "mirvok_radar_hdf5/bytes.h"
#include "mirvok_radar_hdf5/error.h"

namespace mirvok_radar_hdf5::space {

using bytes::Bytes;
using bytes::UNDEF;
using error::Result;
using error::Status;

struct Space {
  Bytes bytes;  // borrowed: the caller's buffer outlives the opened file
  uint64_t base = 0;
  uint8_t offset_size = 8;
  uint8_t length_size = 8;
  bool verify_checksums = true;

  // base + address, with the undefined-address and overflow checks (both at offset 0).
  [[nodiscard]] Result<uint64_t> abs(uint64_t address) const;
  // Absolute offset for error messages: 0 when it cannot be formed.
  [[nodiscard]] uint64_t offset_of(uint64_t address) const;
  [[nodiscard]] Result<Bytes> slice(uint64_t address, uint64_t length) const;
  // The bytes from `address` to the end of the file.
  [[nodiscard]] Result<Bytes> tail(uint64_t address) const;
  [[nodiscard]] Status expect_signature(uint64_t address, std::string_view signature) const;
  [[nodiscard]] bytes::Cursor cursor(Bytes b, uint64_t abs_offset) const { return bytes::Cursor(b, abs_offset); }
};

// Compares a stored lookup3 checksum with the one of `covered` when verification is on.
[[nodiscard]] Status check_checksum(bool verify, uint32_t stored, uint64_t offset, Bytes covered,
                                    const char* what);

}  // namespace mirvok_radar_hdf5::space
