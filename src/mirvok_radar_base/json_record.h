// Strict JSON records: a text read straight into typed C++ records through nlohmann's SAX
// interface, with no document tree in between. A record names its fields in a table; a field
// given twice, a required field missing, an unknown field (unless the record skips them), a
// value of the wrong type or range and any text after the value refuse the document. A record
// may also be written as an array of its values in declaration order. Messages follow the
// wording that JSON readers written in Rust (serde) use, since documents and their users share
// it: "missing field `x`", "invalid type: string \"a\", expected f32", "trailing characters",
// each with the line and column where reading stopped.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "mirvok_radar_base/result.h"

namespace mirvok_radar_base::json_record {

struct ReadError {
  std::string message;
  // 1-based line; 0 when no position is known. The column counts the bytes read on that line.
  uint64_t line = 0;
  uint64_t column = 0;
  // "{message} at line {line} column {column}", or the message alone without a position.
  [[nodiscard]] std::string display() const;
};

// What the text held where a value of another type was expected, for messages:
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"", "null", "map",
// "sequence".
[[nodiscard]] std::string unexpected_bool(bool v);
[[nodiscard]] std::string unexpected_integer(int64_t v);
[[nodiscard]] std::string unexpected_unsigned(uint64_t v);
[[nodiscard]] std::string unexpected_float(double v);
[[nodiscard]] std::string unexpected_string(std::string_view v);
// "invalid type: {found}, expected {expected}".
[[nodiscard]] std::string invalid_type(std::string_view found, std::string_view expected);

// Receives the events of one value. The reader calls exactly one of the scalar members, or
// `begin_object` / `begin_array`, then `key` before each member value (or `element` before
// each array value), then `end`. Every member returns an empty text on success or the message
// that refuses the document. The defaults refuse with "invalid type: …, expected {expecting}".
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual std::string expecting() const = 0;
  virtual std::string on_null() { return invalid_type("null", expecting()); }
  virtual std::string on_bool(bool v) { return invalid_type(unexpected_bool(v), expecting()); }
  virtual std::string on_integer(int64_t v) { return invalid_type(unexpected_integer(v), expecting()); }
  virtual std::string on_unsigned(uint64_t v) { return invalid_type(unexpected_unsigned(v), expecting()); }
  virtual std::string on_float(double v) { return invalid_type(unexpected_float(v), expecting()); }
  virtual std::string on_string(std::string&& v) { return invalid_type(unexpected_string(v), expecting()); }
  virtual std::string begin_object() { return invalid_type("map", expecting()); }
  virtual std::string begin_array() { return invalid_type("sequence", expecting()); }
  // A value written as NaN, Infinity or -Infinity (as some writers put a float that is not
  // finite), which no JSON value is: `written` is the word as it stands, `member` the name of
  // the nearest enclosing record field (empty when there is none), `nested` whether the value
  // is an element inside that field's value rather than the value itself. The default refuses
  // it as a float of the wrong type; a float refuses it in the member's own words.
  virtual std::string on_non_finite(std::string_view written, std::string_view member, bool nested);
  // The record field whose value is being read, for the messages of `on_non_finite`.
  [[nodiscard]] virtual std::string_view member() const { return {}; }
  // The sink of the next member's value (owned by this sink and valid until the next call),
  // or a message.
  virtual Result<Sink*, std::string> key(std::string&& name);
  virtual Result<Sink*, std::string> element();
  virtual std::string end() { return {}; }
};

// Accepts any value and keeps nothing.
class SkipSink final : public Sink {
 public:
  [[nodiscard]] std::string expecting() const override { return "any value"; }
  std::string on_null() override { return {}; }
  std::string on_bool(bool) override { return {}; }
  std::string on_integer(int64_t) override { return {}; }
  std::string on_unsigned(uint64_t) override { return {}; }
  std::string on_float(double) override { return {}; }
  std::string on_string(std::string&&) override { return {}; }
  std::string begin_object() override { return {}; }
  std::string begin_array() override { return {}; }
  // No JSON value, as for any other reader of JSON.
  std::string on_non_finite(std::string_view, std::string_view, bool) override { return "expected value"; }
  Result<Sink*, std::string> key(std::string&&) override { return this; }
  Result<Sink*, std::string> element() override { return this; }
};

// Reads `text` as one JSON value into `root`. Nesting deeper than 128 levels is refused with
// "recursion limit exceeded".
[[nodiscard]] Status<ReadError> read_into(std::string_view text, Sink& root);

enum class Unknown { refuse, skip };
inline constexpr bool required = true;

template <class R>
struct Field {
  std::string key;
  bool required = false;
  std::function<std::unique_ptr<Sink>(R&)> make;
  // Other keys read as this one; giving two of them in one object is a duplicate of `key`.
  std::vector<std::string> aliases = {};
  [[nodiscard]] bool named(std::string_view name) const {
    return key == name || std::find(aliases.begin(), aliases.end(), name) != aliases.end();
  }
};

template <class R>
struct Spec {
  std::string name;  // the record's name in messages: "struct {name}"
  Unknown unknown = Unknown::refuse;
  std::vector<Field<R>> fields;
};

template <class R>
[[nodiscard]] Spec<R> spec(std::string name, Unknown unknown, std::vector<Field<R>> fields) {
  return Spec<R>{std::move(name), unknown, std::move(fields)};
}

// A type that declares `static const Spec<T>& json_spec()` is read as a record.
template <class T>
concept HasSpec = requires {
  { T::json_spec() } -> std::convertible_to<const Spec<T>&>;
};

namespace detail {

// "unknown field `x`, expected one of `a`, `b`", or the forms for none, one or two fields.
[[nodiscard]] std::string unknown_field(std::string_view name, const std::vector<std::string_view>& keys);
[[nodiscard]] std::string invalid_length(size_t count, std::string_view expected);
[[nodiscard]] std::string invalid_value_integer(std::string_view found, std::string_view expected);
[[nodiscard]] std::string record_expecting(std::string_view name, size_t fields);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <class T>
std::unique_ptr<Sink> make_sink(T& target, std::string_view name = {});

class BoolSink final : public Sink {
 public:
  explicit BoolSink(bool& t) : t_(t) {}
  [[nodiscard]] std::string expecting() const override { return "a boolean"; }
  std::string on_bool(bool v) override {
    t_ = v;
    return {};
  }

 private:
  bool& t_;
};

class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& t) : t_(t) {}
  [[nodiscard]] std::string expecting() const override { return "a string"; }
  std::string on_string(std::string&& v) override {
    t_ = std::move(v);
    return {};
  }

 private:
  std::string& t_;
};

template <class T>
class FloatSink final : public Sink {
 public:
  explicit FloatSink(T& t) : t_(t) {}
  [[nodiscard]] std::string expecting() const override { return sizeof(T) == 4 ? "f32" : "f64"; }
  std::string on_integer(int64_t v) override { return set(static_cast<double>(v)); }
  std::string on_unsigned(uint64_t v) override { return set(static_cast<double>(v)); }
  std::string on_float(double v) override { return set(v); }
  std::string on_non_finite(std::string_view written, std::string_view member, bool nested) override {
    if (member.empty()) return "expected a finite number, not " + std::string(written);
    return std::string(member) + (nested ? " must hold finite numbers, not " : " must be a finite number, not ") +
           std::string(written);
  }

 private:
  std::string set(double v) {
    t_ = static_cast<T>(v);
    return {};
  }
  T& t_;
};

template <class T>
class IntSink final : public Sink {
 public:
  IntSink(T& t, std::string_view name) : t_(t), name_(name) {}
  [[nodiscard]] std::string expecting() const override {
    if (!name_.empty()) return std::string(name_);
    return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
  }
  std::string on_integer(int64_t v) override {
    if constexpr (std::is_signed_v<T>) {
      if (v >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
          v <= static_cast<int64_t>(std::numeric_limits<T>::max())) {
        t_ = static_cast<T>(v);
        return {};
      }
    }
    return invalid_value_integer(unexpected_integer(v), expecting());
  }
  std::string on_unsigned(uint64_t v) override {
    if (v <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      t_ = static_cast<T>(v);
      return {};
    }
    return invalid_value_integer(unexpected_unsigned(v), expecting());
  }

 private:
  T& t_;
  std::string_view name_;
};

// null gives none; any other value fills the optional through the inner type's sink.
template <class T>
class OptionalSink final : public Sink {
 public:
  OptionalSink(std::optional<T>& t, std::string_view name) : t_(t), name_(name) {}
  [[nodiscard]] std::string expecting() const override {
    T probe{};
    return make_sink(probe, name_)->expecting();
  }
  std::string on_null() override {
    t_.reset();
    return {};
  }
  std::string on_bool(bool v) override { return inner().on_bool(v); }
  std::string on_integer(int64_t v) override { return inner().on_integer(v); }
  std::string on_unsigned(uint64_t v) override { return inner().on_unsigned(v); }
  std::string on_float(double v) override { return inner().on_float(v); }
  std::string on_string(std::string&& v) override { return inner().on_string(std::move(v)); }
  std::string begin_object() override { return inner().begin_object(); }
  std::string begin_array() override { return inner().begin_array(); }
  std::string on_non_finite(std::string_view written, std::string_view member, bool nested) override {
    return inner().on_non_finite(written, member, nested);
  }
  [[nodiscard]] std::string_view member() const override { return inner_ ? inner_->member() : std::string_view(); }
  Result<Sink*, std::string> key(std::string&& name) override { return inner_->key(std::move(name)); }
  Result<Sink*, std::string> element() override { return inner_->element(); }
  std::string end() override { return inner_->end(); }

 private:
  Sink& inner() {
    t_.emplace();
    inner_ = make_sink(*t_, name_);
    return *inner_;
  }
  std::optional<T>& t_;
  std::string_view name_;
  std::unique_ptr<Sink> inner_;
};

template <class T>
class VectorSink final : public Sink {
 public:
  VectorSink(std::vector<T>& t, std::string_view name) : t_(t), name_(name) {}
  [[nodiscard]] std::string expecting() const override { return "a sequence"; }
  std::string begin_array() override {
    t_.clear();
    return {};
  }
  Result<Sink*, std::string> element() override {
    child_ = make_sink(t_.emplace_back(), name_);
    return child_.get();
  }

 private:
  std::vector<T>& t_;
  std::string_view name_;
  std::unique_ptr<Sink> child_;
};

template <class T, size_t N>
class ArraySink final : public Sink {
 public:
  ArraySink(std::array<T, N>& t, std::string_view name) : t_(t), name_(name) {}
  [[nodiscard]] std::string expecting() const override {
    return "an array of length " + std::to_string(N);
  }
  std::string begin_array() override {
    count_ = 0;
    return {};
  }
  Result<Sink*, std::string> element() override {
    if (count_ >= N) return fail(std::string("trailing characters"));
    child_ = make_sink(t_[count_++], name_);
    return child_.get();
  }
  std::string end() override { return count_ < N ? invalid_length(count_, expecting()) : std::string(); }

 private:
  std::array<T, N>& t_;
  std::string_view name_;
  size_t count_ = 0;
  std::unique_ptr<Sink> child_;
};

template <class A, class B>
class PairSink final : public Sink {
 public:
  explicit PairSink(std::pair<A, B>& t) : t_(t) {}
  [[nodiscard]] std::string expecting() const override { return "a tuple of size 2"; }
  std::string begin_array() override {
    count_ = 0;
    return {};
  }
  Result<Sink*, std::string> element() override {
    if (count_ >= 2) return fail(std::string("trailing characters"));
    child_ = count_++ == 0 ? make_sink(t_.first) : make_sink(t_.second);
    return child_.get();
  }
  std::string end() override { return count_ < 2 ? invalid_length(count_, expecting()) : std::string(); }

 private:
  std::pair<A, B>& t_;
  size_t count_ = 0;
  std::unique_ptr<Sink> child_;
};

template <class R>
class RecordSink final : public Sink {
 public:
  RecordSink(R& t, const Spec<R>& spec) : t_(t), spec_(spec), seen_(spec.fields.size(), false) {}
  [[nodiscard]] std::string expecting() const override { return "struct " + spec_.name; }
  std::string begin_object() override {
    array_ = false;
    return {};
  }
  std::string begin_array() override {
    array_ = true;
    return {};
  }
  Result<Sink*, std::string> key(std::string&& name) override {
    for (size_t i = 0; i < spec_.fields.size(); ++i) {
      if (!spec_.fields[i].named(name)) continue;
      if (seen_[i]) return fail("duplicate field `" + spec_.fields[i].key + "`");
      seen_[i] = true;
      current_ = i;
      child_ = spec_.fields[i].make(t_);
      return child_.get();
    }
    if (spec_.unknown == Unknown::skip) return &skip_;
    std::vector<std::string_view> keys;
    keys.reserve(spec_.fields.size());
    for (const auto& f : spec_.fields) keys.push_back(f.key);
    return fail(unknown_field(name, keys));
  }
  Result<Sink*, std::string> element() override {
    if (count_ >= spec_.fields.size()) return fail(std::string("trailing characters"));
    seen_[count_] = true;
    current_ = count_;
    child_ = spec_.fields[count_++].make(t_);
    return child_.get();
  }
  [[nodiscard]] std::string_view member() const override {
    return current_ < spec_.fields.size() ? std::string_view(spec_.fields[current_].key) : std::string_view();
  }
  std::string end() override {
    for (size_t i = 0; i < spec_.fields.size(); ++i) {
      if (seen_[i] || !spec_.fields[i].required) continue;
      if (array_) return invalid_length(i, record_expecting(spec_.name, spec_.fields.size()));
      return "missing field `" + spec_.fields[i].key + "`";
    }
    return {};
  }

 private:
  R& t_;
  const Spec<R>& spec_;
  std::vector<bool> seen_;
  size_t count_ = 0;
  size_t current_ = static_cast<size_t>(-1);
  bool array_ = false;
  std::unique_ptr<Sink> child_;
  SkipSink skip_;
};

template <class T>
std::unique_ptr<Sink> make_sink(T& target, std::string_view name) {
  if constexpr (std::is_same_v<T, bool>) {
    return std::make_unique<BoolSink>(target);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::make_unique<StringSink>(target);
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::make_unique<FloatSink<T>>(target);
  } else if constexpr (std::is_integral_v<T>) {
    return std::make_unique<IntSink<T>>(target, name);
  } else if constexpr (IsOptional<T>::value) {
    return std::make_unique<OptionalSink<typename T::value_type>>(target, name);
  } else if constexpr (IsVector<T>::value) {
    return std::make_unique<VectorSink<typename T::value_type>>(target, name);
  } else if constexpr (IsArray<T>::value) {
    return std::make_unique<ArraySink<typename T::value_type, std::tuple_size_v<T>>>(target, name);
  } else if constexpr (IsPair<T>::value) {
    return std::make_unique<PairSink<typename T::first_type, typename T::second_type>>(target);
  } else {
    static_assert(HasSpec<T>, "a record read from JSON declares static json_spec()");
    return std::make_unique<RecordSink<T>>(target, T::json_spec());
  }
}

}  // namespace detail

// A field of record R stored in `member`. `required` fields must be present; the others keep
// the record's initial value when absent. `integer_name` renames an integer type in messages
// (a count read into size_t is a "usize"; by default it is "u64").
template <class R, class M>
[[nodiscard]] Field<R> field(std::string key, M R::*member, bool is_required = false,
                             std::string_view integer_name = {}) {
  return Field<R>{std::move(key), is_required, [member, integer_name](R& r) {
                    return detail::make_sink(r.*member, integer_name);
                  }};
}

// The field, also read under the key `alias`.
template <class R>
[[nodiscard]] Field<R> alias(Field<R> f, std::string alias) {
  f.aliases.push_back(std::move(alias));
  return f;
}

// A field read by a sink of the caller's own.
template <class R>
[[nodiscard]] Field<R> custom_field(std::string key, bool is_required,
                                    std::function<std::unique_ptr<Sink>(R&)> make) {
  return Field<R>{std::move(key), is_required, std::move(make)};
}

// Reads `text` as a T (a record, or any supported value type) starting from `initial`.
template <class T>
[[nodiscard]] Result<T, ReadError> read(std::string_view text, T initial = {}) {
  T value = std::move(initial);
  auto sink = detail::make_sink(value);
  MIRVOK_TRY(read_into(text, *sink));
  return value;
}

}  // namespace mirvok_radar_base::json_record
