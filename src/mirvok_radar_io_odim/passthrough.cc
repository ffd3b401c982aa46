// Kept attributes: the naming rule per level, subtree walks (each object once), how lists and
// the budget charge of every kept entry.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_io_odim/odim.h"
#include "mirvok_radar_io_odim/standard_names.h"

namespace mirvok_radar_io_odim::odim {

using mirvok_radar_core::model::ArrayBuf;
using mirvok_radar_core::model::AttrValue;
using mirvok_radar_core::model::ScalarValue;

namespace {

// The walk starts at depth 0 with the direct children of the start, so depths 0 to 8 give nine
// levels. The limit also bounds the recursion on deeply nested groups.
constexpr int MAX_TREE_DEPTH = 8;

using Sink = std::function<Status(std::string, AttrValue)>;

// Walks the objects below `path` (each object once: links back to an ancestor or repeated hard
// links to one object add nothing), naming entries by their path below the start.
Status walk_tree(const H5File& file, const std::string& path, const std::string& prefix,
                 const std::function<bool(std::string_view)>* skip, int depth, std::unordered_set<size_t>& visited,
                 const Sink& sink) {
  // Objects below the limit are left out with a success status, so a deep file still decodes.
  if (depth > MAX_TREE_DEPTH) return {};
  // An empty path stands for the root. It becomes "/" only for this lookup, because the child
  // paths below add their own slash: "" and "what" must give "/what", not "//what".
  for (const std::string& c : file.child_names(path.empty() ? "/" : path)) {
    // The predicate sees the bare child name and works on the first level only, since the
    // recursion passes null. Skipping "how" drops "how" itself but not "x/how".
    if (skip != nullptr && (*skip)(c)) continue;
    const std::string child_path = fmt::format("{}/{}", path, c);
    const std::string child_prefix = fmt::format("{}{}.", prefix, c);
    const auto index = file.object_index(child_path);
    if (index) {
      // The object is marked before the walk goes below it, so a link from inside its own subtree
      // finds it here and the recursion ends. The `continue` leaves out the repeated object's
      // children as well as its attributes.
      if (!visited.insert(*index).second) continue;
      const auto* o = file.object(child_path);
      for (const auto& a : o->attributes) {
        // One attribute can yield several entries, so each goes to the sink with the same prefix.
        // From the root, attribute "b" of "/extra/sub" becomes "extra.sub.b". The first failing
        // sink call ends the whole walk.
        Entries entries;
        file.push_entries(a.name, a.datatype, a.values, entries);
        for (auto& [n, v] : entries) MIRVOK_TRY(sink(child_prefix + n, std::move(v)));
      }
    }
    MIRVOK_TRY(walk_tree(file, child_path, child_prefix, nullptr, depth + 1, visited, sink));
  }
  return {};
}

// The start object counts as visited from the outset, so a link back to it adds nothing.
// `walk_tree` does not emit the start's own attributes; a caller that wants them reads them
// separately, as `How::read` does.
std::unordered_set<size_t> start_visited(const H5File& file, const std::string& path) {
  std::unordered_set<size_t> visited;
  if (auto i = file.object_index(path.empty() ? "/" : path)) visited.insert(*i);
  return visited;
}

}  // namespace

// The whole remainder must be a number: "dataset+2" gives 2, while "dataset" and "datasetX" give
// none. With the prefix "data", "dataset1" leaves "set1" and also gives none.
std::optional<uint32_t> numbered(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  return h5::parse_u32(name.substr(prefix.size()));
}

// Texts cost their bytes, text arrays 16 more per string, numeric arrays length times element
// size. For example, {"ab", "c"} costs 18 + 17 = 35. Sums and products that overflow become the
// largest value, so they cannot wrap round to a small charge.
uint64_t attr_cost(const AttrValue& value) {
  if (const auto* t = value.as_text()) return t->size();
  if (const auto* a = value.as_array()) {
    if (const auto* texts = std::get_if<std::vector<std::string>>(&a->base())) {
      uint64_t sum = 0;
      for (const auto& s : *texts) sum = mirvok_radar_base::checked_add<uint64_t>(sum, s.size() + 16).value_or(UINT64_MAX);
      return sum;
    }
    return mirvok_radar_base::checked_mul<uint64_t>(a->len(), a->element_size()).value_or(UINT64_MAX);
  }
  // Other values, such as scalars, cost nothing here; `Passthrough::append` adds the size of the
  // entry itself.
  return 0;
}

namespace {
// The size is compared before it is added, so a refused charge leaves `used` unchanged. A size
// equal to the remaining budget still fits.
Status charge_one(mirvok_radar_core::DecodeBudget& budget, uint64_t size) {
  if (size > budget.remaining())
    return mirvok_radar_base::fail(OdimError::limit(fmt::format(
        "{} needs {} more decoded bytes with {} of the {}-byte limit already used", "ODIM_H5 attributes", size,
        budget.used, budget.limit)));
  budget.used += size;
  return {};
}
}  // namespace

// The whole list is charged in one step or not at all. Only the values count here, not the names
// or the entries as in `Passthrough::append`.
Status charge_attrs(mirvok_radar_core::DecodeBudget& budget, const Entries& attributes) {
  uint64_t size = 0;
  for (const auto& [n, v] : attributes) size = mirvok_radar_base::checked_add<uint64_t>(size, attr_cost(v)).value_or(UINT64_MAX);
  return charge_one(budget, size);
}

// A missing group gives an empty list. Nothing is charged to a budget here; `plane_field` pays for
// the entries when it pushes them into its collector.
How How::read(const H5File& file, const std::string& path) {
  How how;
  const auto* o = file.object(path);
  if (o == nullptr) return how;
  for (const auto& a : o->attributes) file.push_entries(a.name, a.datatype, a.values, how.entries);
  auto visited = start_visited(file, path);
  (void)walk_tree(file, path, "", nullptr, 0, visited, [&](std::string n, AttrValue v) -> Status {
    // This sink cannot return a failure, which is why the status of the walk can be dropped.
    how.entries.emplace_back(std::move(n), std::move(v));
    return {};
  });
  return how;
}

// The first entry with the name settles the answer: if it is a text, an array, NaN or infinite,
// the result is none.
std::optional<double> How::number(std::string_view name) const {
  for (const auto& [n, v] : entries) {
    if (n != name) continue;
    const auto* s = v.as_scalar();
    if (s == nullptr) return std::nullopt;
    const double x = mirvok_radar_core::model::scalar_as_f64(*s);
    if (!std::isfinite(x)) return std::nullopt;
    return x;
  }
  return std::nullopt;
}

Entries How::unused(const KeySet& consumed) const {
  Entries out;
  for (const auto& e : entries)
    if (!consumed.contains(e.first)) out.push_back(e);
  return out;
}

Status Passthrough::append(std::string name, AttrValue value) {
  // The entry itself is charged too: numbers cost nothing by value, so without it a file whose
  // groups are reached many times could pile up entries that no charge ever stops.
  MIRVOK_TRY(charge_one(*budget_, sizeof(Entries::value_type) + name.size() + attr_cost(value)));
  // The name is recorded before the next line moves it away. A refused charge has already
  // returned, so both containers stay as they were.
  names_.insert(name);
  entries_.emplace_back(std::move(name), std::move(value));
  return {};
}

// A name stays bare when its group is the expected one and the name is still free; otherwise the
// group is put in front. At the root, "wavelength" in "how" stays bare, but "lat" there becomes
// "how.lat" because it is a standard name, and a non-standard "foo" in "what" becomes "what.foo".
// With an empty group the name is taken as it is, even when already used.
Status Passthrough::push(std::string_view group, std::string_view name, AttrValue value) {
  if (group.empty()) return append(std::string(name), std::move(value));
  const StandardNames names = standard_names(level_);
  std::string_view standard;
  if (names.in_what(name)) {
    standard = "what";
  } else if (names.in_where(name)) {
    standard = "where";
  }
  // Only names already appended count, so the order of the pushes decides which attribute gets the
  // bare name.
  const bool free = !names_.contains(name);
  const bool plain = group == "how" ? (standard.empty() && free) : (standard == group && free);
  if (plain) return append(std::string(name), std::move(value));
  return append(fmt::format("{}.{}", group, name), std::move(value));
}

// `skip` sees the attribute's own name before it is expanded into entries, and an empty function
// skips nothing. A missing object is a success with nothing added.
Status Passthrough::push_object(const H5File& file, const std::string& path, std::string_view group,
                                const std::function<bool(std::string_view)>& skip) {
  const auto* o = file.object(path);
  if (o == nullptr) return {};
  for (const auto& a : o->attributes) {
    if (skip && skip(a.name)) continue;
    Entries entries;
    file.push_entries(a.name, a.datatype, a.values, entries);
    for (auto& [n, v] : entries) MIRVOK_TRY(push(group, n, std::move(v)));
  }
  return {};
}

// Entries go straight to `append`, because their path already sets them apart: "CLASS" on the
// child "data" becomes "data.CLASS". The attributes of `path` itself are not included.
Status Passthrough::push_tree(const H5File& file, const std::string& path,
                              const std::function<bool(std::string_view)>& skip) {
  auto visited = start_visited(file, path);
  return walk_tree(file, path, "", &skip, 0, visited, [&](std::string n, AttrValue v) { return append(std::move(n), std::move(v)); });
}

}  // namespace mirvok_radar_io_odim::odim
