// The HDF5 writer's object model: a tree of groups and datasets with attributes, built in memory
// and turned into the bytes of a whole HDF5 file by `Writer::finish`. Single-threaded to build;
// nothing touches the file system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_hdf5/write/error.h"
#include "mirvok_radar_hdf5/write/value.h"

namespace mirvok_radar_hdf5::write {

struct Attr {
  std::string name;
  Value value;
};

struct GroupBody {
  std::vector<std::pair<std::string, ObjectId>> links;  // in insertion order
};

struct Node {
  std::vector<Attr> attrs;  // in insertion order
  std::variant<GroupBody, NewDataset> body;

  static Node group() { return Node{{}, GroupBody{}}; }
  [[nodiscard]] bool is_group() const { return std::holds_alternative<GroupBody>(body); }
};

struct Planned;
struct AddressContext;
struct StorageAddresses;
namespace encode {
struct Message;
}

// The list of nodes in the order they were added; node 0 is the root group. A Writer only
// grows, and a failed operation leaves it as it was.
class Writer {
 public:
  Writer();

  [[nodiscard]] mirvok_radar_base::Result<ObjectId, WriteError> add_group(ObjectId parent, std::string_view name);
  [[nodiscard]] mirvok_radar_base::Result<ObjectId, WriteError> add_dataset(ObjectId parent, std::string_view name,
                                                                           NewDataset dataset);
  [[nodiscard]] mirvok_radar_base::Status<WriteError> add_attribute(ObjectId object, std::string_view name,
                                                                   Value value);
  // The checks every new link passes: name rule, parent exists and is a group, no duplicate,
  // at most 65,535 links.
  [[nodiscard]] mirvok_radar_base::Status<WriteError> check_link(ObjectId parent, std::string_view name) const;
  // Appends the node (and the link when the parent is a group) without further checks; callers
  // run check_link first. Fails only when memory runs out.
  [[nodiscard]] mirvok_radar_base::Result<ObjectId, WriteError> link(ObjectId parent, std::string_view name,
                                                                    Node node);

  // Lays the tree out and returns the whole file. Consumes the writer.
  [[nodiscard]] mirvok_radar_base::Result<std::vector<std::uint8_t>, WriteError> finish() &&;

  // The header messages of one node, built with the given addresses (see encode.h).
  [[nodiscard]] mirvok_radar_base::Result<std::vector<encode::Message>, WriteError> messages(
      ObjectId node, const Planned& planned, const AddressContext& addresses,
      const StorageAddresses& storage) const;

  [[nodiscard]] std::size_t node_count() const { return nodes_.size(); }
  [[nodiscard]] const Node& node(ObjectId id) const { return nodes_[id]; }

 private:
  // Names already used per node, so that the duplicate checks stay constant-time in groups and
  // attribute lists of tens of thousands of entries.
  struct Names {
    std::unordered_set<std::string> links;
    std::unordered_set<std::string> attrs;
  };

  std::vector<Node> nodes_;
  std::vector<Names> names_;
};

}  // namespace mirvok_radar_hdf5::write
