/*
 * Turns the group model into HDF5 objects through one low-level writer, then serialises them.
 * Layout first orders the groups and numbers their dimensions, then creates each group's scales,
 * variables and attributes. DIMENSION_LIST and REFERENCE_LIST hold object ids, so they are added
 * only once all groups are laid out. Maps keyed by group index and dimension name carry ids
 * between these stages. The first error ends the run, so no partial file is returned.
 */
#include "mirvok_radar_hdf5/write/netcdf4.h"

#include <map>
#include <new>

#include <fmt/format.h>

#include "mirvok_radar_hdf5/write/writer.h"

namespace mirvok_radar_hdf5::write::netcdf4 {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_base::Status;

bool is_valid_name(std::string_view name) {
  if (name.empty()) return false;
  // Plain char may be signed, in which case bytes from 0x80 up would compare as negative; the cast
  // keeps the range tests right.
  const auto first = static_cast<unsigned char>(name.front());
  const bool first_ok = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
                        (first >= '0' && first <= '9') || first == '_' || first >= 0x80;
  if (!first_ok) return false;
  // Starts at 0 again because the first-byte test accepts 0xC2, which may begin an encoded control
  // character.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are encoded as C2 80 .. C2 9F.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return name.back() != ' ';
}

Status<WriteError> check_attr(std::string_view name, const NcAttrs& existing) {
  // The return type is spelled out because the branches return fail(...) and {}, which share no
  // deducible type.
  return guard_alloc("an attribute check", [&]() -> Status<WriteError> {
  if (!is_valid_name(name)) return fail(WriteError::invalid_attribute_name(std::string(name)));
  static constexpr std::string_view kReserved[] = {"NAME",           "CLASS",         "_nc3_strict",
                                                   "_Netcdf4Dimid",  "_NCProperties", "REFERENCE_LIST",
                                                   "DIMENSION_LIST", "_Netcdf4Coordinates"};
  for (std::string_view r : kReserved) {
    if (name == r) return fail(WriteError::invalid_attribute_name(fmt::format("{} (reserved by netCDF-4)", name)));
  }
  for (const auto& e : existing) {
    if (e.first == name) return fail(WriteError::duplicate(std::string(name)));
  }
  return {};
  });
}

namespace {

// A single byte of 0x80 or above marks the whole text as UTF-8; the encoding itself is not
// validated.
Value text_value(std::string_view text) {
  bool high = false;
  for (char c : text) high = high || static_cast<unsigned char>(c) >= 0x80;
  FixedString s;
  s.charset = high ? CharSet::utf8() : CharSet::ascii();
  s.padding = StringPadding::null_terminate();
  if (text.empty()) {
    // An HDF5 string type cannot have size 0, so empty text becomes a null dataspace with a
    // one-byte type.
    s.width = 1;
    return Value{Shape::null(), Data(std::move(s))};
  }
  s.bytes.assign(text);
  // The width counts bytes, not characters, and adds none for a terminator.
  s.width = text.size();
  return Value{Shape::scalar(), Data(std::move(s))};
}

}  // namespace

Result<Value, WriteError> attr_value(const NcAttr& attr) {
  return guard_alloc("an attribute value", [&]() -> Result<Value, WriteError> {
  if (const auto* t = std::get_if<NcAttr::Text>(&attr.v)) return text_value(t->text);
  if (const auto* s = std::get_if<NcAttr::Strings>(&attr.v)) {
    return Value::vector(Data(VarString{s->texts, CharSet::utf8()}));
  }
  // The other two alternatives have returned by now, so this get cannot throw. The data is copied
  // below, since the attribute is const.
  const Data& data = std::get<NcAttr::Array>(attr.v).data;
  if (!data.is_numeric()) return fail(WriteError::invalid("numeric attribute holds non-numeric data"));
  if (data.element_count() == 0) return fail(WriteError::invalid("numeric attribute without values"));
  return Value::vector(data);
  });
}

namespace {

// A variable whose DIMENSION_LIST is still owed. The pointer goes into the model's variable list,
// which must not be resized before run has used it; the layout moves out only the values, so name
// and dims stay readable.
struct Remembered {
  std::size_t group = 0;
  ObjectId dataset = 0;
  const NcVariable* variable = nullptr;
};

class Layout {
 public:
  explicit Layout(NcWriter& model) : model_(model) {}

  // Can run once per object: it moves the writer and the variables' values away.
  Result<std::vector<std::uint8_t>, WriteError> run() {
    const auto& groups = model_.groups;
    if (groups.empty()) return fail(WriteError::invalid("netCDF-4 model without a root group"));
    MIRVOK_TRY(order_groups());
    // Object 0 is the root group here, the same id lay_out_group uses for group 0.
    MIRVOK_TRY(writer_.add_attribute(0, "_NCProperties", text_value(model_.properties)));
    // Dimension ids over the groups in layout order.
    std::int32_t next_id = 0;
    // One counter runs across all groups, so ids are unique in the file: with x in the root and y
    // in a child, x gets 0 and y gets 1.
    for (std::size_t g : order_) {
      for (const auto& d : groups[g].dims) dim_ids_[{g, d.first}] = next_id++;
    }
    // An empty entry means the group is not laid out yet, which lay_out_group checks for parents.
    hdf_group_.assign(groups.size(), std::nullopt);
    for (std::size_t g : order_) MIRVOK_TRY(lay_out_group(g));
    // Dimension lists.
    for (const Remembered& r : remembered_) {
      ReferenceSequence list;
      const auto& dims = r.variable->dims;
      for (std::size_t i = 0; i < dims.size(); ++i) {
        const auto scale = find_scale(r.group, dims[i]);
        if (!scale) {
          return fail(WriteError::invalid(
              fmt::format("variable {}: no scale for dimension {}", r.variable->name, dims[i])));
        }
        // Each dimension gets its own one-element sequence. For v(y, x) the list is {y}, {x},
        // while y's references gain (v, 0) and x's gain (v, 1).
        list.sequences.push_back({*scale});
        references_[*scale].emplace_back(r.dataset, static_cast<std::int32_t>(i));
      }
      MIRVOK_TRY(writer_.add_attribute(r.dataset, "DIMENSION_LIST", Value::vector(Data(std::move(list)))));
    }
    // Reference lists, scales in increasing id order (std::map keeps them sorted).
    for (auto& [scale, pairs] : references_) {
      // A scale that no remembered variable uses has no entry in the map and so gets no
      // REFERENCE_LIST.
      MIRVOK_TRY(writer_.add_attribute(scale, "REFERENCE_LIST", Value::vector(Data(ReferenceList{std::move(pairs)}))));
    }
    return std::move(writer_).finish();
  }

 private:
  // Depth first from the root, each group before its children. A group is visited once, so a
  // children list that loops back cannot make the walk endless.
  Status<WriteError> order_groups() {
    const auto& groups = model_.groups;
    std::vector<bool> seen(groups.size(), false);
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
      const std::size_t g = stack.back();
      stack.pop_back();
      // Must come before the lookup in seen, as child indexes are taken from the model unchecked.
      if (g >= groups.size()) return fail(WriteError::invalid(fmt::format("group {} does not exist", g)));
      if (seen[g]) continue;
      seen[g] = true;
      order_.push_back(g);
      const auto& children = groups[g].children;
      // Pushed in reverse so that the first child is popped first: children {1, 2} give 1 with its
      // whole subtree, then 2.
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
    return {};
  }

  // The parent used for lookups: the recorded parent, or the root for a group without one.
  std::optional<std::size_t> parent_of(std::size_t g) const {
    if (g == 0) return std::nullopt;
    const auto& p = model_.groups[g].parent;
    // An out-of-range parent also falls back to the root, so lookups never index past the groups.
    return p && *p < model_.groups.size() ? *p : 0;
  }

  // The length of a dimension from the group or its nearest ancestor declaring it; 0 if none.
  std::uint64_t dim_length(std::size_t g, const std::string& name) const {
    std::optional<std::size_t> cur = g;
    // Recorded parents can form a loop. A chain without one visits at most groups.size() groups,
    // so the cap never cuts a valid lookup short.
    for (std::size_t steps = 0; cur && steps <= model_.groups.size(); ++steps) {
      for (const auto& d : model_.groups[*cur].dims) {
        if (d.first == name) return d.second;
      }
      cur = parent_of(*cur);
    }
    // An undeclared name is not reported here; it surfaces later, as an element count mismatch or
    // as a missing scale in run.
    return 0;
  }

  // Complete only after all groups are laid out, since a coordinate variable may follow the
  // variables that use its dimension.
  std::optional<ObjectId> find_scale(std::size_t g, const std::string& name) const {
    std::optional<std::size_t> cur = g;
    for (std::size_t steps = 0; cur && steps <= model_.groups.size(); ++steps) {
      auto it = scales_.find({*cur, name});
      if (it != scales_.end()) return it->second;
      cur = parent_of(*cur);
    }
    return std::nullopt;
  }

  // The dimension must be declared in the variable's own group: x(x) in a child group that
  // inherits x is an ordinary variable.
  static bool is_coordinate(const NcVariable& v, const Group& group) {
    if (v.dims.size() != 1 || v.dims.front() != v.name) return false;
    for (const auto& d : group.dims) {
      if (d.first == v.name) return true;
    }
    return false;
  }

  Status<WriteError> scale_attributes(ObjectId id, std::string name_text, std::int32_t dim_id) {
    MIRVOK_TRY(writer_.add_attribute(id, "CLASS", Value::text_nul("DIMENSION_SCALE")));
    MIRVOK_TRY(writer_.add_attribute(id, "NAME", Value::text_nul(name_text)));
    MIRVOK_TRY(writer_.add_attribute(id, "_Netcdf4Dimid", Value{Shape::scalar(), Data(std::vector<std::int32_t>{dim_id})}));
    return {};
  }

  // Callers pass dimensions declared in group g, which run has already numbered, so -1 does not
  // arise for them.
  std::int32_t dim_id(std::size_t g, const std::string& name) const {
    auto it = dim_ids_.find({g, name});
    return it == dim_ids_.end() ? -1 : it->second;
  }

  Status<WriteError> lay_out_group(std::size_t g) {
    Group& group = model_.groups[g];
    ObjectId hid = 0;
    if (g != 0) {
      // Placement follows the recorded parent, while the walk follows the children lists; where
      // the two disagree, the parent may not exist yet.
      const std::size_t parent = parent_of(g).value_or(0);
      if (!hdf_group_[parent]) return fail(WriteError::invalid("group laid out before its parent"));
      MIRVOK_TRY(writer_.check_link(*hdf_group_[parent], group.name));
      MIRVOK_TRY_ASSIGN(hid, writer_.link(*hdf_group_[parent], group.name, Node::group()));
    }
    hdf_group_[g] = hid;
    // Dimension-only scales.
    for (const auto& [name, length] : group.dims) {
      bool has_coordinate = false;
      for (const auto& v : group.variables) {
        // Same condition as is_coordinate: such a variable becomes the scale itself, and a second
        // dataset of that name would clash.
        has_coordinate = has_coordinate || (v.name == name && v.dims.size() == 1 && v.dims.front() == name);
      }
      if (has_coordinate) continue;
      NewDataset ds{Value{Shape::simple({length}), Data(std::vector<float>{})}, StorageRequest::unallocated(),
                    std::nullopt, false, std::nullopt};
      MIRVOK_TRY_ASSIGN(const ObjectId id, writer_.add_dataset(hid, name, std::move(ds)));
      // The length is right-aligned in ten columns, so 3 is preceded by nine blanks; longer
      // numbers widen the field.
      MIRVOK_TRY(scale_attributes(
          id, fmt::format("This is a netCDF dimension but not a netCDF variable.{:>10}", length), dim_id(g, name)));
      scales_[{g, name}] = id;
    }
    // Variables.
    for (NcVariable& v : group.variables) {
      const bool coordinate = is_coordinate(v, group);
      bool clashes = false;
      for (const auto& d : group.dims) clashes = clashes || d.first == v.name;
      // With a dimension x in this group, a variable x(y) would collide with the scale named x, so
      // it is stored as _nc4_non_coord_x.
      const std::string dataset_name = !coordinate && clashes ? "_nc4_non_coord_" + v.name : v.name;
      Shape shape = Shape::scalar();
      if (!v.dims.empty()) {
        std::vector<std::uint64_t> lengths;
        for (const auto& d : v.dims) lengths.push_back(dim_length(g, d));
        shape = Shape::simple(std::move(lengths));
      }
      // Takes the values out of the model; from here on the data must be read through ds.
      NewDataset ds{Value{std::move(shape), std::move(v.values)}, StorageRequest::contiguous(), std::nullopt, false, std::nullopt};
      if (v.chunking) {
        ds.storage = StorageRequest::chunked(v.chunking->chunk);
        ds.deflate = v.chunking->deflate;
        ds.shuffle = v.chunking->shuffle;
      }
      for (const auto& [name, attr] : v.attrs) {
        if (name != "_FillValue") continue;
        if (const auto* a = std::get_if<NcAttr::Array>(&attr.v)) {
          // The fill value must be one element of the same type as the data. A double fill on a
          // float variable is not set on the dataset, but is still written as an attribute below.
          if (a->data.element_count() == 1 && a->data.v.index() == ds.value.data.v.index()) ds.fill_value = a->data;
        }
        break;
      }
      MIRVOK_TRY_ASSIGN(const ObjectId id, writer_.add_dataset(hid, dataset_name, std::move(ds)));
      if (coordinate) {
        MIRVOK_TRY(scale_attributes(id, v.name, dim_id(g, v.name)));
        scales_[{g, v.name}] = id;
      } else if (!v.dims.empty()) {
        // Scalars have no dimensions to list, and coordinate variables are scales themselves, so
        // neither is remembered.
        remembered_.push_back(Remembered{g, id, &v});
      }
      for (const auto& [name, attr] : v.attrs) {
        MIRVOK_TRY_ASSIGN(Value value, attr_value(attr));
        MIRVOK_TRY(writer_.add_attribute(id, name, std::move(value)));
      }
    }
    for (const auto& [name, attr] : group.attrs) {
      MIRVOK_TRY_ASSIGN(Value value, attr_value(attr));
      MIRVOK_TRY(writer_.add_attribute(hid, name, std::move(value)));
    }
    return {};
  }

  NcWriter& model_;  // its values are moved into the datasets
  Writer writer_;
  std::vector<std::size_t> order_;
  std::vector<std::optional<ObjectId>> hdf_group_;
  std::map<std::pair<std::size_t, std::string>, std::int32_t> dim_ids_;
  std::map<std::pair<std::size_t, std::string>, ObjectId> scales_;
  std::vector<Remembered> remembered_;
  // Keyed by scale; each pair is a dataset using it and the position of that dimension in the
  // dataset.
  std::map<ObjectId, std::vector<std::pair<ObjectId, std::int32_t>>> references_;
};

}  // namespace

Result<std::vector<std::uint8_t>, WriteError> NcWriter::finish() && {
  // Also covers allocations made by Layout itself, such as its maps, so running out of memory is
  // returned rather than thrown.
  try {
    return Layout(*this).run();
  } catch (const std::bad_alloc&) {
    return fail(WriteError::out_of_memory("the netCDF-4 file"));
  }
}

}  // namespace mirvok_radar_hdf5::write::netcdf4
