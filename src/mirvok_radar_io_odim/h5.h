// The ODIM reader's read-only view of an opened HDF5 file: one attribute as a text or numbers,
// every attribute of an object as model attribute entries, datasets as typed numeric planes,
// legend columns as texts; and `OdimError`, the error of the whole ODIM reader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/values.h"
#include "mirvok_radar_hdf5/error.h"
#include "mirvok_radar_hdf5/file.h"

namespace mirvok_radar_io_odim::h5 {

struct OdimError {
  enum class Kind : uint8_t { Truncated, InvalidMessage, Limit };
  Kind kind = Kind::InvalidMessage;
  std::string text;  // Truncated: what; InvalidMessage, Limit: the message
  uint64_t offset = 0;
  uint64_t need = 0;
  uint64_t have = 0;

  [[nodiscard]] static OdimError invalid(std::string message) { return {Kind::InvalidMessage, std::move(message), 0, 0, 0}; }
  [[nodiscard]] static OdimError limit(std::string message) { return {Kind::Limit, std::move(message), 0, 0, 0}; }
  // Truncation, invalid message and limit errors keep their fields; every other HDF5 error
  // becomes an invalid message at offset 0 with its own text.
  [[nodiscard]] static OdimError from(const mirvok_radar_hdf5::error::Error& e);

  [[nodiscard]] std::string message() const;
  friend bool operator==(const OdimError&, const OdimError&) = default;
};

template <class T>
using Result = mirvok_radar_base::Result<T, OdimError>;

// One attribute as the reader takes it: Text, Float, Int, Floats, Ints.
struct H5Attr {
  std::variant<std::string, double, int64_t, std::vector<double>, std::vector<int64_t>> v;

  [[nodiscard]] const std::string* text() const { return std::get_if<std::string>(&v); }
  // A one-element number (Float or Int) as f64.
  [[nodiscard]] std::optional<double> number() const;
};

// A dataset as a typed numeric plane (u8, i8, u16, i16, i32, f32, f64).
struct H5Dataset {
  std::variant<std::vector<uint8_t>, std::vector<int8_t>, std::vector<uint16_t>, std::vector<int16_t>,
               std::vector<int32_t>, std::vector<float>, std::vector<double>>
      data;
  std::vector<uint64_t> dims;
  std::vector<std::pair<int64_t, std::string>> enum_members;

  [[nodiscard]] size_t element_size() const;
};

using Entries = mirvok_radar_core::model::Attrs;

// Borrows an opened file, which must outlive the view.
class H5File {
 public:
  explicit H5File(const mirvok_radar_hdf5::file::H5File& file) : file_(&file) {}

  [[nodiscard]] const mirvok_radar_hdf5::file::H5File& inner() const { return *file_; }
  [[nodiscard]] const mirvok_radar_hdf5::file::Object* object(const std::string& path) const;
  // The object index of a path, for visited-object tests; none when unknown.
  [[nodiscard]] std::optional<size_t> object_index(const std::string& path) const;
  [[nodiscard]] std::optional<H5Attr> attr(const std::string& group, std::string_view name) const;
  [[nodiscard]] std::vector<std::string> child_names(const std::string& group) const;
  // Appends the entries one attribute yields (nested names as "{outer}.{inner}").
  void push_entries(std::string_view name, const mirvok_radar_hdf5::datatype::Datatype& type,
                    const mirvok_radar_hdf5::values::Values& values, Entries& out) const;
  // Reads a dataset, or hands over the result a prefetch already made for that path.
  [[nodiscard]] Result<H5Dataset> dataset(const std::string& path) const;
  // Reads the named datasets on the thread pool ahead of their use, when their declared sizes
  // together stay within `byte_limit` (so memory stays bounded as the sequential read's is).
  void prefetch(const std::vector<std::string>& paths, uint64_t byte_limit);

 private:
  [[nodiscard]] Result<H5Dataset> read_dataset(const std::string& path) const;

  const mirvok_radar_hdf5::file::H5File* file_;
  // Prefetched results, taken out once by `dataset`; only touched by the decoding thread.
  mutable std::map<std::string, Result<H5Dataset>, std::less<>> prefetched_;
};

// Integer kinds as i64 (u64 bit for bit); none for any other kind.
[[nodiscard]] std::optional<std::vector<int64_t>> int_values(const mirvok_radar_hdf5::values::Values& values);
// One compound column as exactly `rows` texts (strings, or byte columns cut into equal pieces).
[[nodiscard]] std::optional<std::vector<std::string>> column_texts(const mirvok_radar_hdf5::values::Values& values,
                                                                   uint64_t rows);
// A signed 64-bit decimal (optional sign, digits only, after trimming white space).
[[nodiscard]] std::optional<int64_t> parse_code(std::string_view text);
// An unsigned 32-bit decimal: optional "+", one or more digits, nothing else.
[[nodiscard]] std::optional<uint32_t> parse_u32(std::string_view text);
// Unicode white space trimmed at both ends.
[[nodiscard]] std::string_view trim(std::string_view text);

}  // namespace mirvok_radar_io_odim::h5
