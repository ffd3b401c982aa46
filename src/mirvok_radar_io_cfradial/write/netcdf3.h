// The classic netCDF writer: a whole 64-bit-offset file (magic "CDF\2", fixed-size variables, no
// record dimension) built in memory, laid out once and written in one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_io_cfradial/write/error.h"

namespace mirvok_radar_io_cfradial::write {

// A typed value list; the alternative's position plus one is the classic type number.
struct Nc3Values {
  using Byte = std::vector<int8_t>;
  using Char = std::string;
  using Short = std::vector<int16_t>;
  using Int = std::vector<int32_t>;
  using Float = std::vector<float>;
  using Double = std::vector<double>;
  std::variant<Byte, Char, Short, Int, Float, Double> v;

  [[nodiscard]] uint32_t type() const { return static_cast<uint32_t>(v.index()) + 1; }
  [[nodiscard]] size_t len() const;
  [[nodiscard]] size_t element_size() const;
  // The elements big-endian, then zero bytes to a multiple of 4.
  void encode(std::vector<uint8_t>& out) const;
  [[nodiscard]] bool is_char() const { return v.index() == 1; }
};

using Nc3Attrs = std::vector<std::pair<std::string, Nc3Values>>;

struct Nc3Variable {
  Nc3Values values;
  std::string name;
  std::vector<size_t> dims;  // slowest first; empty for a scalar
  Nc3Attrs attrs;
};

struct Nc3Writer {
  std::vector<std::pair<std::string, uint64_t>> dims;
  Nc3Attrs attrs;
  std::vector<Nc3Variable> vars;

  [[nodiscard]] WResult<size_t> add_dim(std::string_view name, uint64_t length);
  [[nodiscard]] WStatus add_var(Nc3Variable var);
  [[nodiscard]] bool has_var(std::string_view name) const;
  [[nodiscard]] const std::pair<std::string, uint64_t>* find_dim(std::string_view name) const;
  [[nodiscard]] WResult<std::vector<uint8_t>> finish() &&;
  void encode_header(std::vector<uint8_t>& out, const std::vector<uint64_t>& begins) const;
};

void encode_name(std::vector<uint8_t>& out, std::string_view name);
void encode_attrs(std::vector<uint8_t>& out, const Nc3Attrs& attrs);
// A valid netCDF name for any text: "/" and control characters become "_", a trailing space
// becomes "_", and a leading character that may not start a name gets "_" before it.
[[nodiscard]] std::string sanitize_name(std::string_view text);

}  // namespace mirvok_radar_io_cfradial::write
