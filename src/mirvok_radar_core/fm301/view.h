// The FM301 (CfRadial 2) view of a volume: a tree of groups, dimensions, variables and attributes
// that borrows the volume's arrays, field storage and texts instead of copying them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/fm301/extra_attrs.h"
#include "mirvok_radar_core/model/values.h"

namespace mirvok_radar_core::model {
struct Volume;
}

namespace mirvok_radar_core::fm301 {

// A text of the tree: either borrowed (a constant, or text owned by the volume) or owned. Readers
// see the same characters either way; borrowing only saves copies.
class TreeText {
 public:
  TreeText() = default;
  // Borrowed: the characters must outlive the tree (literals, or texts of the volume).
  static TreeText borrowed(std::string_view text) {
    TreeText t;
    t.view_ = text;
    return t;
  }
  static TreeText owned(std::string text) {
    TreeText t;
    t.owned_ = std::move(text);
    t.is_owned_ = true;
    return t;
  }
  // String literals borrow (only arrays bind here, so a pointer into a temporary cannot).
  template <std::size_t N>
  TreeText(const char (&literal)[N]) : view_(literal, N - 1) {}  // NOLINT: implicit for literals

  [[nodiscard]] std::string_view view() const { return is_owned_ ? std::string_view(owned_) : view_; }
  [[nodiscard]] bool is_owned() const { return is_owned_; }
  friend bool operator==(const TreeText& a, const TreeText& b) { return a.view() == b.view(); }
  friend bool operator==(const TreeText& a, std::string_view b) { return a.view() == b; }
  template <std::size_t N>
  friend bool operator==(const TreeText& a, const char (&b)[N]) {
    return a.view() == std::string_view(b, N - 1);
  }

 private:
  std::string_view view_;
  std::string owned_;
  bool is_owned_ = false;
};

// Element kinds of a borrowed array, in the order of the field storage types.
enum class ArrayKind : uint8_t { U8, U16, I8, I16, I32, F32, F64 };

template <class T>
inline constexpr bool is_array_element_v =
    std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, int8_t> ||
    std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, float> ||
    std::is_same_v<T, double>;

template <class T>
constexpr ArrayKind array_kind_of() {
  static_assert(is_array_element_v<T>);
  if constexpr (std::is_same_v<T, uint8_t>) return ArrayKind::U8;
  else if constexpr (std::is_same_v<T, uint16_t>) return ArrayKind::U16;
  else if constexpr (std::is_same_v<T, int8_t>) return ArrayKind::I8;
  else if constexpr (std::is_same_v<T, int16_t>) return ArrayKind::I16;
  else if constexpr (std::is_same_v<T, int32_t>) return ArrayKind::I32;
  else if constexpr (std::is_same_v<T, float>) return ArrayKind::F32;
  else return ArrayKind::F64;
}

// A borrowed, read-only typed array held by the volume.
class ArrayRef {
 public:
  ArrayRef() = default;
  template <class T>
  explicit ArrayRef(std::span<const T> elements)
      : kind_(array_kind_of<T>()), data_(elements.data()), size_(elements.size()) {}

  [[nodiscard]] ArrayKind kind() const { return kind_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] const void* data() const { return data_; }
  // The elements as T; empty when T is not the array's kind.
  template <class T>
  [[nodiscard]] std::span<const T> as() const {
    if (kind_ != array_kind_of<T>()) return {};
    return {static_cast<const T*>(data_), size_};
  }
  // An owned copy with the same element type.
  [[nodiscard]] model::ArrayBuf to_array() const;

 private:
  ArrayKind kind_ = ArrayKind::U8;
  const void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Calls `fn(std::span<const T>)` with the array's elements in their own type.
template <class Fn>
decltype(auto) visit_array(const ArrayRef& a, Fn&& fn) {
  switch (a.kind()) {
    case ArrayKind::U8: return fn(a.as<uint8_t>());
    case ArrayKind::U16: return fn(a.as<uint16_t>());
    case ArrayKind::I8: return fn(a.as<int8_t>());
    case ArrayKind::I16: return fn(a.as<int16_t>());
    case ArrayKind::I32: return fn(a.as<int32_t>());
    case ArrayKind::F32: return fn(a.as<float>());
    case ArrayKind::F64: break;
  }
  return fn(a.as<double>());
}

// The identity of a field of the volume: sweep index and field index in that sweep.
struct FieldSource {
  uint32_t sweep = 0;
  uint32_t field = 0;
  friend bool operator==(const FieldSource&, const FieldSource&) = default;
};

// A sweep's view ray order: output row i is stored row (*order)[i]. Immutable once made, shared
// (atomic reference count) by the sweep's mapped fields and every layout made from the view.
using RayOrder = std::shared_ptr<const std::vector<uint32_t>>;

// How a field's stored rows and gates are laid out on a variable of shape [nrays, out_gates].
struct FieldMapping {
  model::ScalarValue fill;  // kind = the storage's element type
  FieldSource source;
  std::size_t nrays = 0;
  std::size_t native_gates = 0;
  uint32_t start = 0;
  uint32_t stride = 1;  // 0 counts as 1
  std::size_t out_gates = 0;
  RayOrder order;  // null: stored order
};

// Values of a variable.
struct RefValues {
  ArrayRef array;
};
struct MappedValues {
  ArrayRef storage;
  FieldMapping mapping;
};
using Values = std::variant<RefValues, MappedValues, model::ArrayBuf, model::ScalarValue, TreeText>;

struct Attr {
  TreeText name;
  model::AttrValue value;
};
using AttrList = std::vector<Attr>;

struct Variable {
  Values values;
  std::vector<TreeText> dims;  // outermost first; empty for a scalar
  AttrList attrs;
  TreeText name;
  std::optional<FieldSource> source;  // only on variables holding a field of the volume
};

struct Dim {
  TreeText name;
  uint64_t size = 0;
};

struct Group {
  std::vector<Dim> dims;
  std::vector<Variable> variables;
  AttrList attrs;
  std::vector<Group> groups;
  TreeText name;
};

// A condition that does not stop the view.
struct ViewWarning {
  enum class Kind : uint8_t {
    // The sweep's ray times are not strictly increasing in the view's ray order.
    RayTimesNotIncreasing,
    // An extra variable's dimension has another size than the dimension of that name already
    // declared in its group; the variable was put on its own dimension `renamed` instead.
    DimensionSize,
  };
  Kind kind = Kind::RayTimesNotIncreasing;
  uint32_t sweep = 0;  // the sweep index (RayTimesNotIncreasing; DimensionSize in a sweep group)
  std::string group;       // DimensionSize: "" for the root, else "sweep_{}"
  std::string variable;    // DimensionSize: the extra variable
  std::string dimension;   // DimensionSize: the dimension name as the variable gave it
  uint64_t declared = 0;   // DimensionSize: size already declared
  uint64_t size = 0;       // DimensionSize: the variable's size
  std::string renamed;     // DimensionSize: the dimension the variable now uses

  static ViewWarning ray_times(uint32_t sweep) {
    ViewWarning w;
    w.sweep = sweep;
    return w;
  }
  // The user-facing text.
  [[nodiscard]] std::string message() const;
  friend bool operator==(const ViewWarning&, const ViewWarning&) = default;
};

// The error of building a view: an integer value that does not fit a narrower variable type.
struct ViewError {
  enum class Kind : uint8_t { OutOfRange };
  Kind kind = Kind::OutOfRange;
  std::string path;       // "group/variable"
  std::string_view attr;  // a constant: the attribute (or variable) name
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const ViewError&, const ViewError&) = default;
};

// The three options of a view.
struct ViewOptions {
  bool wmo = false;              // "wmo" when true, "xradar" when false
  bool first_dim_auto = true;    // "auto" when true, "time" when false
  bool passthrough_all = false;  // "all" when true, "flavor" when false
};

struct VolumeLayout;

// The FM301 view of a volume. It borrows from the volume (per-ray arrays, field storage, extra
// variable values, names and texts): the volume must outlive the view and must not change while
// the view exists. The view is neither copyable nor assignable, so a copy cannot outlive its
// meaning by accident; it may be moved (the borrowed data do not move).
class VolumeView {
 public:
  // Running out of memory ends the process (noexcept): the only error is ViewError.
  static mirvok_radar_base::Result<VolumeView, ViewError> build(const model::Volume& volume,
                                                               const ViewOptions& options,
                                                               const ExtraAttrs* extra) noexcept;
  // A view of a temporary volume would dangle at once.
  static mirvok_radar_base::Result<VolumeView, ViewError> build(model::Volume&& volume,
                                                               const ViewOptions& options,
                                                               const ExtraAttrs* extra) = delete;
  VolumeView(const VolumeView&) = delete;
  VolumeView& operator=(const VolumeView&) = delete;
  VolumeView(VolumeView&&) = default;
  VolumeView& operator=(VolumeView&&) = delete;

  [[nodiscard]] const Group& root() const { return root_; }
  [[nodiscard]] const std::vector<ViewWarning>& warnings() const { return warnings_; }
  [[nodiscard]] const model::Volume& volume() const { return *volume_; }

  // The export layout: an owned copy of the tree with field storage described by mappings.
  [[nodiscard]] VolumeLayout layout() const noexcept;

 private:
  VolumeView(Group root, std::vector<ViewWarning> warnings, const model::Volume& volume)
      : root_(std::move(root)), warnings_(std::move(warnings)), volume_(&volume) {}
  Group root_;
  std::vector<ViewWarning> warnings_;
  const model::Volume* volume_;
};

}  // namespace mirvok_radar_core::fm301

template <>
struct std::hash<mirvok_radar_core::fm301::FieldSource> {
  std::size_t operator()(const mirvok_radar_core::fm301::FieldSource& s) const noexcept {
    return std::hash<uint64_t>{}((uint64_t{s.sweep} << 32) | s.field);
  }
};
