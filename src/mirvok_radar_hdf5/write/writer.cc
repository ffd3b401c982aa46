#include "mirvok_radar_hdf5/write/writer.h"

#include <new>

#include <fmt/format.h>

namespace mirvok_radar_hdf5::write {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_base::Status;

Writer::Writer() { nodes_.push_back(Node::group()); }

Status<WriteError> Writer::check_link(ObjectId parent, std::string_view name) const {
  if (name.empty() || name == "." || name == "/" || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return fail(WriteError::invalid_name(std::string(name)));
  }
  if (parent >= nodes_.size()) return fail(WriteError::unknown_object(parent));
  const auto* group = std::get_if<GroupBody>(&nodes_[parent].body);
  if (!group) return fail(WriteError::not_a_group(parent));
  for (const auto& link : group->links) {
    if (link.first == name) return fail(WriteError::duplicate(std::string(name)));
  }
  if (group->links.size() >= 65535) {
    return fail(WriteError::too_large(fmt::format("more than {} links in one group", 65535)));
  }
  return {};
}

Result<ObjectId, WriteError> Writer::link(ObjectId parent, std::string_view name, Node node) {
  try {
    const ObjectId id = nodes_.size();
    GroupBody* group = parent < nodes_.size() ? std::get_if<GroupBody>(&nodes_[parent].body) : nullptr;
    // Make room in both lists first, so that running out of memory changes nothing.
    if (group) group->links.reserve(group->links.size() + 1);
    std::string owned(name);
    nodes_.push_back(std::move(node));
    if (group) {
      group = std::get_if<GroupBody>(&nodes_[parent].body);  // the push may have moved it
      group->links.emplace_back(std::move(owned), id);
    }
    return id;
  } catch (const std::bad_alloc&) {
    return fail(WriteError::out_of_memory("the node list"));
  }
}

Result<ObjectId, WriteError> Writer::add_group(ObjectId parent, std::string_view name) {
  MIRVOK_TRY(check_link(parent, name));
  return link(parent, name, Node::group());
}

Result<ObjectId, WriteError> Writer::add_dataset(ObjectId parent, std::string_view name, NewDataset dataset) {
  MIRVOK_TRY(check_link(parent, name));
  const std::string context = fmt::format("dataset {}", name);
  const Value& value = dataset.value;
  if (dataset.storage.kind == StorageRequest::Kind::Unallocated) {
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
    if (fill.element_count() != 1 || fill.v.index() != value.data.v.index() ||
        fill.element_size() != value.data.element_size() || fill.is_addressed()) {
      return fail(WriteError::invalid(fmt::format("{}: the fill value must be one element of the dataset's type",
                                                  context)));
    }
  }
  return link(parent, name, Node{{}, std::move(dataset)});
}

Status<WriteError> Writer::add_attribute(ObjectId object, std::string_view name, Value value) {
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return fail(WriteError::invalid_attribute_name(std::string(name)));
  }
  MIRVOK_TRY(check_value(value, fmt::format("attribute {}", name)));
  if (object >= nodes_.size()) return fail(WriteError::unknown_object(object));
  auto& attrs = nodes_[object].attrs;
  for (const auto& a : attrs) {
    if (a.name == name) return fail(WriteError::duplicate(std::string(name)));
  }
  if (attrs.size() >= 65535) {
    return fail(WriteError::too_large(fmt::format("more than {} attributes on one object", 65535)));
  }
  try {
    attrs.push_back(Attr{std::string(name), std::move(value)});
  } catch (const std::bad_alloc&) {
    return fail(WriteError::out_of_memory("an attribute list"));
  }
  return {};
}

}  // namespace mirvok_radar_hdf5::write
