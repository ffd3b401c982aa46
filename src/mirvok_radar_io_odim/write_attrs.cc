// Attribute machinery of the ODIM writer: values, text arrays, the placement of kept attributes
// back into what/where/how, and the creation of the groups that hold them.
#include <fmt/format.h>

#include <algorithm>

#include "mirvok_radar_base/quoted.h"
#include "mirvok_radar_io_odim/standard_names.h"
#include "mirvok_radar_io_odim/write.h"

namespace mirvok_radar_io_odim::write {

namespace m = mirvok_radar_core::model;
using mirvok_radar_base::fail;

// Collects the attributes of one output object and creates the HDF5 groups that hold them. Attrs
// keeps one list per target: derived values fill free names, kept source attributes replace them,
// and forced values override both. place_all decides where each kept attribute belongs, using its
// prefix, the standard names and its position among the others. Attrs::write comes last and
// consumes the lists; attributes without a valid place are reported to the caller there instead of
// failing the write.
std::string OdimWriteError::message() const {
  switch (kind) {
    case Kind::Hdf5: return hdf5.message();
    case Kind::Unrepresentable: return fmt::format("ODIM_H5 cannot represent {}", text);
    case Kind::TooLarge: return fmt::format("too large for ODIM_H5 readers: {}", text);
  }
  return text;
}

// Seconds are capped at 59, so a leap second numbered 60 is written as 59 and the text stays a
// valid time of day.
std::pair<std::string, std::string> date_time(const m::Instant& t) {
  const auto ymd = t.date();
  return {fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day())),
          fmt::format("{:02}{:02}{:02}", t.hour(), t.minute(), std::min(t.second(), 59u))};
}

hw::Value f64_value(double x) { return hw::Value{hw::Shape::scalar(), hw::Data(std::vector<double>{x})}; }
hw::Value i64_value(int64_t x) { return hw::Value{hw::Shape::scalar(), hw::Data(std::vector<int64_t>{x})}; }

Result<hw::Value> text_array(const std::vector<std::string>& texts) {
  uint64_t longest = 0;
  bool utf8 = false;
  for (const auto& t : texts) {
    longest = std::max<uint64_t>(longest, t.size());
    utf8 = utf8 || std::any_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) > 127; });
  }
  // One byte more than the longest text, so that each slot ends in a NUL. {"ab", "c"} gives width
  // 3 and 6 bytes: "ab", NUL, "c", NUL, NUL. The limit below is tested by division because the
  // product itself could overflow.
  const uint64_t width = longest + 1;
  // Bound the padded size before allocating: one long text among many short ones multiplies.
  if (texts.size() > 0 && width > MAX_TEXT_ARRAY_BYTES / texts.size())
    return fail(OdimWriteError::too_large(fmt::format("a text array of {} texts {} bytes wide (at most {} bytes)",
                                                      texts.size(), width, MAX_TEXT_ARRAY_BYTES)));
  hw::FixedString fs;
  fs.width = width;
  fs.charset = utf8 ? hw::CharSet::utf8() : hw::CharSet::ascii();
  fs.padding = hw::StringPadding::null_terminate();
  fs.bytes.assign(texts.size() * width, '\0');
  for (size_t i = 0; i < texts.size(); ++i) std::copy(texts[i].begin(), texts[i].end(), fs.bytes.begin() + static_cast<std::ptrdiff_t>(i * width));
  return hw::Value::vector(hw::Data(std::move(fs)));
}

namespace {

int rank(const Target& t) {
  switch (t.kind) {
    case Target::Kind::What: return 0;
    case Target::Kind::Where: return 1;
    case Target::Kind::How: return 2;
    default: return 3;
  }
}
// A how subgroup counts as how: once the sequence has reached either, what and where are closed.
int floor_of(const Target& t) { return std::min(rank(t), 2); }

Target by_rank(int r) { return r == 0 ? Target::what() : r == 1 ? Target::where() : Target::how(); }

template <class T>
hw::Value scalar(T x) {
  return hw::Value{hw::Shape::scalar(), hw::Data(std::vector<T>{x})};
}

// The array access at the end relies on text, bool and scalar having been ruled out before it.
// Only a text array can fail, when its padded size is too large.
Result<hw::Value> to_value(const m::AttrValue& v) {
  if (const auto* t = v.as_text()) return hw::Value::text_nul(*t);
  if (const auto* b = v.as_bool()) return hw::Value{hw::Shape::scalar(), hw::Data(hw::Bool{{*b}})};
  if (const auto* s = v.as_scalar()) return std::visit([](auto x) { return scalar(x); }, *s);
  const auto& a = *v.as_array();
  if (const auto* texts = std::get_if<std::vector<std::string>>(&a.base())) return text_array(*texts);
  return std::visit(
      [](const auto& list) -> Result<hw::Value> {
        using L = std::decay_t<decltype(list)>;
        // Text arrays have already returned above; the branch exists because visit must compile
        // for every alternative of the variant.
        if constexpr (std::is_same_v<L, std::vector<std::string>>) {
          return hw::Value{};
        } else {
          return hw::Value::vector(hw::Data(L(list)));
        }
      },
      a.base());
}

}  // namespace

std::vector<std::pair<std::optional<Target>, std::string>> place_all(const m::Attrs& attributes, uint8_t level) {
  struct Placed {
    std::optional<Target> target;
    std::string name;
    bool explicit_ = false;
  };
  const StandardNames k = standard_names(level);
  std::vector<Placed> first;
  first.reserve(attributes.size());
  for (const auto& [full, value] : attributes) {
    const size_t dot = full.find('.');
    // Only the first dot splits, so "how.a.b" is attribute "a.b" of how. A name that ends at its
    // first dot has nothing after the prefix and is treated as a plain name.
    if (dot != std::string::npos && dot + 1 < full.size()) {
      const std::string prefix = full.substr(0, dot);
      Target t;
      if (prefix == "what") {
        t = Target::what();
      } else if (prefix == "how") {
        t = Target::how();
      } else if (prefix == "where" && level <= 1) {
        t = Target::where();
      } else if (prefix == "data" && level == 2) {
        t = Target::plane_dataset();
      } else {
        // Any other prefix names a how subgroup. That includes "where" at level 2, since where is
        // a target only up to level 1.
        t = Target::how_group(prefix);
      }
      first.push_back({t, full.substr(dot + 1), true});
      continue;
    }
    if (k.in_what(full)) {
      first.push_back({Target::what(), full, false});
    } else if (level <= 1 && k.in_where(full)) {
      first.push_back({Target::where(), full, false});
    } else {
      first.push_back({std::nullopt, full, false});
    }
  }
  const size_t n = first.size();
  // suffix[i] is the lowest rank among the standard names from i onwards, or 2 if there are none.
  // The extra entry lets the last attribute look at suffix[i + 1].
  std::vector<int> suffix(n + 1, 2);
  for (size_t i = n; i-- > 0;) {
    suffix[i] = suffix[i + 1];
    if (first[i].target && !first[i].explicit_) suffix[i] = std::min(suffix[i], std::min(rank(*first[i].target), 2));
  }
  // Kept attributes come in file order: the group's own, then what, where and how. An explicit
  // name ahead of the first what or where name that its group would push out of theirs is one
  // of the group's own attributes that only looks like a path: the file has no place for it.
  size_t first_by_name = n;
  for (size_t i = 0; i < n && first_by_name == n; ++i)
    if (first[i].target && !first[i].explicit_) first_by_name = i;
  std::vector<std::pair<std::optional<Target>, std::string>> out;
  out.reserve(n);
  // The group reached so far: 0 for what, 1 for where, 2 for how. It never goes down, which keeps
  // the attributes in file order.
  int f = 0;
  for (size_t i = 0; i < n; ++i) {
    Target t;
    if (first[i].explicit_) {
      // Example at level 1: "where.x" has rank 1, and a standard what name follows, so suffix[i +
      // 1] is 0. Accepting it would raise f to 1 and push that what name into where.
      if (i < first_by_name && floor_of(*first[i].target) > suffix[i + 1]) {
        out.emplace_back(std::nullopt, attributes[i].first);
        continue;
      }
      t = *first[i].target;
    } else if (first[i].target) {
      // A standard name whose own group has already been passed goes to the current one: a what
      // name met when f is 1 lands in where.
      t = rank(*first[i].target) >= f ? *first[i].target : (f == 1 ? Target::where() : Target::how());
    } else {
      // An unknown name takes the earliest group that is still open and fits what follows. With f
      // at 0 and a where name next it goes to where; with no standard name after it, to how.
      t = by_rank(std::max(f, suffix[i + 1]));
    }
    f = std::max(f, floor_of(t));
    out.emplace_back(std::move(t), std::move(first[i].name));
  }
  return out;
}

void Attrs::derived(const Target& target, std::string name, hw::Value value) {
  auto& list = lists_[target];
  for (const auto& [n, v] : list)
    if (n == name) return;
  list.emplace_back(std::move(name), std::move(value));
}

void Attrs::force(const Target& target, std::string name, hw::Value value) {
  auto& list = lists_[target];
  // Overwriting in place keeps the position in the list, unlike kept(), which removes the old
  // entry and appends.
  for (auto& [n, v] : list)
    if (n == name) {
      v = std::move(value);
      return;
    }
  list.emplace_back(std::move(name), std::move(value));
}

mirvok_radar_base::Status<OdimWriteError> Attrs::kept(const m::Attrs& attributes, uint8_t level) {
  // The result has one entry per attribute in the same order, which the shared index below depends
  // on.
  auto placed = place_all(attributes, level);
  for (size_t i = 0; i < attributes.size(); ++i) {
    auto& [target, name] = placed[i];
    if (name.find('\0') != std::string::npos) continue;
    if (!target) {
      unplaced_.emplace_back(attributes[i].first, "ahead of the group's what and where attributes, which its group prefix would move");
      continue;
    }
    if (name.empty()) {
      unplaced_.emplace_back(attributes[i].first, "no attribute name after its group");
      continue;
    }
    // Converted before the list is touched, so a failed conversion leaves an existing value of
    // that name in place.
    MIRVOK_TRY_ASSIGN(auto value, to_value(attributes[i].second));
    auto& list = lists_[*target];
    // Of two kept attributes that end up with the same target and name, the later one stays.
    std::erase_if(list, [&](const auto& p) { return p.first == name; });
    list.emplace_back(std::move(name), std::move(value));
  }
  return {};
}

namespace {

// The rule of HDF5 link names (the writer's own check, without the parent's state).
bool valid_group_name(std::string_view name) {
  return !name.empty() && name != "." && name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

Result<AttrList> Attrs::write(hw::Writer& writer, hw::ObjectId parent, bool root, std::vector<std::string>& left_out,
                              std::string_view location) && {
  for (const auto& [full, why] : unplaced_)
    left_out.push_back(fmt::format("{}: attribute {} ({})", location, mirvok_radar_base::quoted(full), why));
  for (auto& [t, list] : lists_) {
    if (t.kind != Target::Kind::HowGroup || valid_group_name(t.name)) continue;
    for (const auto& [n, value] : list)
      left_out.push_back(fmt::format("{}: attribute {} of the how subgroup {} (not a valid HDF5 group name)", location,
                                     mirvok_radar_base::quoted(n), mirvok_radar_base::quoted(t.name)));
    // Emptied before the how check below, so a root whose only how content was in refused
    // subgroups still gets its how group.
    list.clear();
  }
  auto group = [&](hw::ObjectId under, std::string_view name) -> Result<hw::ObjectId> {
    if (auto s = writer.check_link(under, name); !s) return fail(OdimWriteError::from(s.error()));
    auto id = writer.link(under, name, hw::Node::group());
    if (!id) return fail(OdimWriteError::from(id.error()));
    return *id;
  };
  // The values are moved out of the lists, which is why write() can be called only on an Attrs
  // that is given up.
  auto add_all = [&](hw::ObjectId id, AttrList& list) -> mirvok_radar_base::Status<OdimWriteError> {
    for (auto& [n, v] : list)
      if (auto s = writer.add_attribute(id, n, std::move(v)); !s) return fail(OdimWriteError::from(s.error()));
    return {};
  };
  std::optional<hw::ObjectId> how;
  if (root) {
    bool any_how = false;
    for (const auto& [t, list] : lists_)
      if ((t.kind == Target::Kind::How || t.kind == Target::Kind::HowGroup) && !list.empty()) any_how = true;
    // The root gets a how group even without attributes. Its how lists are all empty at this
    // point, so the loop below does not create the group a second time.
    if (!any_how) {
      lists_.erase(Target::how());
      MIRVOK_TRY_ASSIGN(how, group(parent, "how"));
    }
  }
  AttrList plane;
  // The map is sorted by target, so how is created before its subgroups, and the subgroups follow
  // in name order.
  for (auto& [t, list] : lists_) {
    if (list.empty()) continue;
    switch (t.kind) {
      case Target::Kind::What:
      case Target::Kind::Where:
      case Target::Kind::How: {
        const std::string_view name = t.kind == Target::Kind::What ? "what" : t.kind == Target::Kind::Where ? "where" : "how";
        MIRVOK_TRY_ASSIGN(auto id, group(parent, name));
        if (t.kind == Target::Kind::How) how = id;
        MIRVOK_TRY(add_all(id, list));
        break;
      }
      case Target::Kind::HowGroup: {
        // Reached when there are subgroups but no attribute for how itself; the first subgroup
        // creates the parent and later ones reuse it.
        if (!how) {
          MIRVOK_TRY_ASSIGN(how, group(parent, "how"));
        }
        MIRVOK_TRY_ASSIGN(auto id, group(*how, t.name));
        MIRVOK_TRY(add_all(id, list));
        break;
      }
      // These belong on the plane's dataset and not in a group under parent, so they are handed
      // back unwritten.
      case Target::Kind::PlaneDataset: plane = std::move(list); break;
    }
  }
  return plane;
}

}  // namespace mirvok_radar_io_odim::write
