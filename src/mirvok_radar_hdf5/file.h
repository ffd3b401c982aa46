// An HDF5 file opened from bytes in memory: every object reachable from the root by hard links,
// the path index, each object's parsed header and decoded attributes; dataset description and
// reading by path.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "mirvok_radar_hdf5/dataspace.h"
#include "mirvok_radar_hdf5/datatype.h"
#include "mirvok_radar_hdf5/filters.h"
#include "mirvok_radar_hdf5/fractal.h"
#include "mirvok_radar_hdf5/header.h"
#include "mirvok_radar_hdf5/heap.h"
#include "mirvok_radar_hdf5/layout.h"
#include "mirvok_radar_hdf5/link.h"
#include "mirvok_radar_hdf5/values.h"

namespace mirvok_radar_hdf5::file {

using error::Result;
using error::Status;

enum class ObjectKind : uint8_t { Group, Dataset, NamedDatatype, Other };

struct Attribute {
  std::optional<uint64_t> creation_order;
  std::string name;
  std::vector<uint64_t> dims;
  values::Values values;
  datatype::Datatype datatype;
  bool is_null = false;

  [[nodiscard]] std::optional<int64_t> as_i64() const;
};

struct Object {
  std::vector<Attribute> attributes;
  std::vector<link::Link> links;
  std::string path;
  uint64_t address = bytes::UNDEF;
  ObjectKind kind = ObjectKind::Other;
  uint8_t header_version = 1;
};

struct DatasetInfo {
  std::vector<size_t> dims;
  std::optional<std::vector<uint64_t>> max_dims;
  bool null = false;
  datatype::Datatype datatype;
  std::optional<uint64_t> committed_type;
  layout::StorageKind storage;
  std::vector<filters::Filter> filters;
  layout::FillValue fill_value;
};

struct Dataset {
  std::vector<uint64_t> dims;
  values::Values values;
  datatype::Datatype datatype;
};

// Dataset bytes before decoding (for callers that convert elements themselves).
struct RawDataset {
  std::vector<uint64_t> dims;
  uint64_t count = 0;
  std::vector<std::byte> bytes;
  datatype::Datatype datatype;
};

// The traversal state of one open.
struct Walk {
  heap::GlobalHeaps global_heaps;
  std::unordered_map<uint64_t, fractal::FractalHeap> fractal_heaps;
  uint64_t attribute_bytes = 0;
  uint64_t path_bytes = 0;
  uint64_t entries = 0;
  uint64_t name_bytes = 0;
  uint64_t fractal_budget = 0;
  uint64_t header_bytes = 0;  // object header blocks parsed in this open

  [[nodiscard]] Status entry(uint64_t name_length);
  [[nodiscard]] Result<fractal::FractalHeap*> fractal_heap(const space::Space& space, uint64_t address);
};

// Checked count × size of one attribute value.
[[nodiscard]] Result<uint64_t> checked_bytes(uint64_t count, uint64_t size);

class H5File {
 public:
  // Opens the file; the buffer must outlive the returned file (nothing is copied).
  [[nodiscard]] static Result<H5File> open_with(bytes::Bytes data);

  std::vector<Object> objects;
  std::vector<header::ObjectHeader> headers;
  space::Space space;
  std::unordered_map<uint64_t, size_t> header_index;
  std::unordered_map<uint64_t, datatype::Datatype> committed_types;
  std::map<std::string, size_t> paths;
  uint8_t superblock_version = 0;

  [[nodiscard]] const Object* object(const std::string& path) const;
  [[nodiscard]] Result<DatasetInfo> dataset_info(const std::string& path) const;
  [[nodiscard]] Result<std::pair<DatasetInfo, layout::Layout>> info_of(size_t index, const std::string& path) const;
  [[nodiscard]] Result<Dataset> dataset(const std::string& path) const;
  // Datasets read together on the pool; result k is what `dataset(paths[k])` gives.
  [[nodiscard]] std::vector<Result<Dataset>> datasets(std::span<const std::string> paths) const;
  [[nodiscard]] Result<RawDataset> dataset_raw(const std::string& path) const;
  [[nodiscard]] std::vector<std::string> child_names(const std::string& path) const;

  [[nodiscard]] Result<datatype::Datatype> committed_datatype(uint64_t address, uint64_t message_offset) const;
  [[nodiscard]] Result<std::pair<datatype::Datatype, std::optional<uint64_t>>> message_datatype(
      bytes::Bytes bytes, uint64_t message_offset, uint8_t flags,
      std::unordered_map<uint64_t, datatype::Datatype>& cache) const;

  // Checks the sizes of a read: the stored byte count.
  Result<uint64_t> stored_size(const DatasetInfo& info, uint64_t count) const;
  // Writes the dataset's raw bytes (exactly the stored size) into `out`; `zeroed` says that `out`
  // already holds zero bytes, so a zero fill value needs no second pass.
  Status gather(const DatasetInfo& info, const layout::Layout& layout, const std::string& path,
                std::span<std::byte> out, bool zeroed = false) const;
  Result<std::pair<std::pair<DatasetInfo, layout::Layout>, uint64_t>> prepare(const std::string& path) const;

 private:
  Result<size_t> load(uint64_t address, const std::string& path, Walk& walk);
  Result<std::vector<link::Link>> read_links(const header::ObjectHeader& h, Walk& walk);
  Status walk_group(size_t number, const std::string& group_path, unsigned depth, std::vector<bool>& visited,
                    std::vector<std::pair<std::string, std::string>>& aliases, Walk& walk);
  Result<std::vector<Attribute>> read_attributes(size_t number, Walk& walk,
                                                 std::unordered_map<uint64_t, datatype::Datatype>& cache);
  Result<Attribute> parse_attribute(bytes::Bytes body, uint64_t offset, Walk& walk,
                                    std::unordered_map<uint64_t, datatype::Datatype>& cache);
};

}  // namespace mirvok_radar_hdf5::file
