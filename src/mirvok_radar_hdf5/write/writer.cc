/*
 * Builds the object tree in memory, one checked addition at a time. Objects are numbered by their
 * position in the node list, and a second list at the same positions holds the names each object
 * already uses. Both lists must grow together, or the duplicate checks would consult the wrong
 * object. The public additions run their checks first and change the tree last, so a refused
 * request leaves no trace.
 */
#include "mirvok_radar_hdf5/write/writer.h"

#include <new>

#include <fmt/format.h>

namespace mirvok_radar_hdf5::write {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_base::Status;

Writer::Writer() {
  // The root takes id 0 together with its empty name sets, so the first object added gets id 1.
  nodes_.push_back(Node::group());
  names_.emplace_back();
}

Status<WriteError> Writer::check_link(ObjectId parent, std::string_view name) const {
  return guard_alloc("a link", [&]() -> Status<WriteError> {
    if (name.empty() || name == "." || name == "/" || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
      return fail(WriteError::invalid_name(std::string(name)));
    }
    // Must come before the indexing below, which has no bounds check of its own.
    if (parent >= nodes_.size()) return fail(WriteError::unknown_object(parent));
    const auto* group = std::get_if<GroupBody>(&nodes_[parent].body);
    if (!group) return fail(WriteError::not_a_group(parent));
    if (names_[parent].links.contains(std::string(name))) return fail(WriteError::duplicate(std::string(name)));
    if (group->links.size() >= 65535) {
      return fail(WriteError::too_large(fmt::format("more than {} links in one group", 65535)));
    }
    return {};
  });
}

namespace {

// Room for one more element with geometric growth, so that a later push_back cannot throw.
template <class T>
void room_for_one(std::vector<T>& v) {
  // Capacity runs 0, 8, 16, 32. Reserving just one more place could reallocate on each addition,
  // which gets slow for long lists.
  if (v.size() == v.capacity()) v.reserve(v.empty() ? 8 : 2 * v.size());
}

}  // namespace

Result<ObjectId, WriteError> Writer::link(ObjectId parent, std::string_view name, Node node) {
  const ObjectId id = nodes_.size();
  // False for an unknown parent or a dataset; the node is then appended without a link to it.
  const bool group = parent < nodes_.size() && nodes_[parent].is_group();
  try {
    // Everything that can run out of memory happens before the first change, except the name
    // set insert, which is undone when it fails.
    Names names;
    // A node may arrive with attributes or links already in it, so its name sets are filled from
    // them.
    for (const auto& a : node.attrs) names.attrs.insert(a.name);
    if (const auto* g = std::get_if<GroupBody>(&node.body)) {
      for (const auto& l : g->links) names.links.insert(l.first);
    }
    std::string owned(name);
    room_for_one(nodes_);
    room_for_one(names_);
    if (group) {
      // The parent is looked up by index again, because growing nodes_ may have moved it and a
      // reference taken earlier would dangle.
      room_for_one(std::get<GroupBody>(nodes_[parent].body).links);
      names_[parent].links.insert(std::string(name));
    }
    // From here on values are only moved into places reserved above, so the two lists and the link
    // stay in step.
    nodes_.push_back(std::move(node));
    names_.push_back(std::move(names));
    if (group) std::get<GroupBody>(nodes_[parent].body).links.emplace_back(std::move(owned), id);
    return id;
  } catch (const std::bad_alloc&) {
    // An unchanged size means the node was not appended. check_link has already ruled out an older
    // link of this name, so the erase can only remove what this call inserted.
    if (group && nodes_.size() == id) names_[parent].links.erase(std::string(name));
    return fail(WriteError::out_of_memory("the node list"));
  }
}

Result<ObjectId, WriteError> Writer::add_group(ObjectId parent, std::string_view name) {
  return guard_alloc("a group", [&]() -> Result<ObjectId, WriteError> {
    MIRVOK_TRY(check_link(parent, name));
    return link(parent, name, Node::group());
  });
}

Result<ObjectId, WriteError> Writer::add_dataset(ObjectId parent, std::string_view name, NewDataset dataset) {
  return guard_alloc("a dataset", [&]() -> Result<ObjectId, WriteError> {
    MIRVOK_TRY(check_link(parent, name));
    const std::string context = fmt::format("dataset {}", name);
    const Value& value = dataset.value;
    if (dataset.storage.kind == StorageRequest::Kind::Unallocated) {
      // check_value is skipped here because it would compare counts: a shape of 1,000 with no
      // elements is what this kind of storage takes.
      if (value.data.element_count() != 0) {
        return fail(WriteError::invalid(fmt::format("{}: an unallocated dataset takes no elements", context)));
      }
      if (!value.shape.element_count()) {
        return fail(WriteError::too_large(fmt::format("{}: element count", context)));
      }
    } else {
      MIRVOK_TRY(check_value(value, context));
      if (dataset.storage.kind == StorageRequest::Kind::Chunked) {
        if (value.shape.kind != Shape::Kind::Simple) {
          return fail(WriteError::invalid(fmt::format("{}: only simple dataspaces can be chunked", context)));
        }
        const auto& chunk = dataset.storage.chunk;
        bool fits = !chunk.empty() && chunk.size() == value.shape.dims.size();
        // A chunk may be larger than its dimension, so 1,000 fits a dimension of 10, while 0 and
        // 4,294,967,296 do not fit.
        for (std::uint64_t c : chunk) fits = fits && c >= 1 && c <= 4294967295ULL;
        if (!fits) {
          return fail(WriteError::invalid(fmt::format("{}: chunk {} does not fit dimensions {}", context,
                                                      bracketed(chunk), bracketed(value.shape.dims))));
        }
        if (value.data.is_addressed()) {
          return fail(WriteError::unsupported(fmt::format("{}: chunked variable-length or reference data", context)));
        }
        if (dataset.deflate && *dataset.deflate > 9) {
          return fail(WriteError::invalid(fmt::format("{}: deflate level above 9", context)));
        }
      }
    }
    if (dataset.fill_value) {
      const Data& fill = *dataset.fill_value;
      // The index alone cannot tell fixed strings of width 4 from those of width 8; the element
      // size does. That size does not depend on the count, so the test works for unallocated
      // datasets too.
      if (fill.element_count() != 1 || fill.v.index() != value.data.v.index() ||
          fill.element_size() != value.data.element_size() || fill.is_addressed()) {
        return fail(WriteError::invalid(fmt::format("{}: the fill value must be one element of the dataset's type",
                                                    context)));
      }
    }
    return link(parent, name, Node{{}, std::move(dataset)});
  });
}

Status<WriteError> Writer::add_attribute(ObjectId object, std::string_view name, Value value) {
  return guard_alloc("an attribute", [&]() -> Status<WriteError> {
    if (name.empty() || name.find('\0') != std::string_view::npos) {
      return fail(WriteError::invalid_attribute_name(std::string(name)));
    }
    // Runs before the object lookup, so a bad value on an unknown object is reported as a bad
    // value.
    MIRVOK_TRY(check_value(value, fmt::format("attribute {}", name)));
    if (object >= nodes_.size()) return fail(WriteError::unknown_object(object));
    auto& attrs = nodes_[object].attrs;
    auto& names = names_[object].attrs;
    if (names.contains(std::string(name))) return fail(WriteError::duplicate(std::string(name)));
    if (attrs.size() >= 65535) {
      return fail(WriteError::too_large(fmt::format("more than {} attributes on one object", 65535)));
    }
    try {
      std::string owned(name);
      room_for_one(attrs);
      // The list already has room, so the insert into the set is the last step expected to
      // allocate. If it throws, neither the set nor the list has gained an entry.
      names.emplace(name);
      attrs.push_back(Attr{std::move(owned), std::move(value)});
    } catch (const std::bad_alloc&) {
      return fail(WriteError::out_of_memory("an attribute list"));
    }
    return {};
  });
}

}  // namespace mirvok_radar_hdf5::write
