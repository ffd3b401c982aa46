// A JSON value handed over depth first, for walks of records that write their JSON form without
// building it: a value, or an array or object opened, filled and closed; inside an object each
// value follows its key. A sink writes the text, builds a JSON value (`ValueTree`) or makes
// Python objects.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirvok_radar_base {

class ValueSink {
 public:
  virtual ~ValueSink() = default;
  virtual void null() = 0;
  virtual void boolean(bool v) = 0;
  virtual void integer(int64_t v) = 0;
  virtual void unsigned_integer(uint64_t v) = 0;
  virtual void real(double v) = 0;
  virtual void text(std::string_view v) = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
  // A whole array of integers, brackets included; by default element by element.
  virtual void integers(std::span<const uint8_t> v);
  virtual void integers(std::span<const int16_t> v);
  virtual void integers(std::span<const uint16_t> v);
  virtual void integers(std::span<const int32_t> v);
  virtual void integers(std::span<const uint32_t> v);

 private:
  template <class I>
  void each_integer(std::span<const I> v);
};

// Builds the JSON value.
class ValueTree final : public ValueSink {
 public:
  void null() override { put(nullptr); }
  void boolean(bool v) override { put(v); }
  void integer(int64_t v) override { put(v); }
  void unsigned_integer(uint64_t v) override { put(v); }
  void real(double v) override { put(v); }
  void text(std::string_view v) override { put(std::string(v)); }
  void begin_array() override { open(nlohmann::json::array()); }
  void end_array() override { open_.pop_back(); }
  void begin_object() override { open(nlohmann::json::object()); }
  void key(std::string_view k) override { key_.assign(k); }
  void end_object() override { open_.pop_back(); }
  [[nodiscard]] nlohmann::json take() { return std::move(root_); }

 private:
  nlohmann::json& put(nlohmann::json v);
  void open(nlohmann::json empty) { open_.push_back(&put(std::move(empty))); }

  nlohmann::json root_;
  std::vector<nlohmann::json*> open_;  // the containers being filled, innermost last
  std::string key_;
};

}  // namespace mirvok_radar_base
