// The bzip2 block encoder: one byte buffer into one complete standard bzip2 stream at a fixed
// level (block size) 1 to 9.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace mirvok_radar_bzip2::enc {

struct Workspace;

// Encodes at its own level; its workspace (about 2 MiB per level step, 18 MiB at level 9, of
// which a block touches what its size needs) is made by the first encode and kept. Used by one
// thread at a time.
class Encoder {
 public:
  // Levels outside 1 to 9 are clamped into that range.
  explicit Encoder(std::uint8_t level);
  ~Encoder();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  [[nodiscard]] std::uint8_t level() const { return level_; }
  [[nodiscard]] bool has_workspace() const { return workspace_ != nullptr; }

  // One complete stream holding `input`. Cannot fail (running out of memory ends the process).
  [[nodiscard]] std::vector<std::uint8_t> encode(std::span<const std::uint8_t> input) noexcept;
  // The same stream appended to `out` (whose bytes so far stay as they are).
  void encode_into(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) noexcept;

 private:
  std::uint8_t level_;
  std::unique_ptr<Workspace> workspace_;
};

}  // namespace mirvok_radar_bzip2::enc
