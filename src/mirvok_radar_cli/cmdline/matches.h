// The parse result of one command: typed values by argument id and the chosen subcommand.
// Read-back takes each value out as it is read; a value missing under a non-optional id gives
// "the following required argument was not provided: {id}".
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirvok_radar_base/result.h"

namespace mirvok_radar_cli::cmdline {

struct ArgError {
  enum class Kind : uint8_t { MissingRequired, MissingSubcommand, InvalidSubcommand, Usage };
  Kind kind = Kind::Usage;
  std::string message;

  [[nodiscard]] static ArgError missing(std::string_view id);
};

template <class T>
using ArgResult = mirvok_radar_base::Result<T, ArgError>;

struct Matches {
  std::map<std::string, std::vector<std::any>, std::less<>> values;
  std::string subcommand_name;
  std::unique_ptr<Matches> subcommand;  // set with the name when a subcommand was chosen

  Matches() = default;
  Matches(Matches&&) = default;
  Matches& operator=(Matches&&) = default;

  void put(std::string id, std::any value) { values[std::move(id)].push_back(std::move(value)); }
  [[nodiscard]] bool contains(std::string_view id) const {
    const auto it = values.find(id);
    return it != values.end() && !it->second.empty();
  }

  // The one value stored under the id.
  template <class T>
  ArgResult<T> one(std::string_view id) {
    if (auto v = optional<T>(id)) return std::move(*v);
    return mirvok_radar_base::fail(ArgError::missing(id));
  }
  // The first value stored under the id, or nothing.
  template <class T>
  std::optional<T> optional(std::string_view id) {
    auto it = values.find(id);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    std::optional<T> out(std::any_cast<T&&>(std::move(it->second.front())));
    values.erase(it);
    return out;
  }
  // Every value stored under the id, in command-line order.
  template <class T>
  std::vector<T> all(std::string_view id) {
    std::vector<T> out;
    auto it = values.find(id);
    if (it == values.end()) return out;
    for (auto& v : it->second) out.push_back(std::any_cast<T&&>(std::move(v)));
    values.erase(it);
    return out;
  }
  // The chosen subcommand, taken out.
  std::optional<std::pair<std::string, Matches>> take_subcommand() {
    if (!subcommand) return std::nullopt;
    std::pair<std::string, Matches> out{std::move(subcommand_name), std::move(*subcommand)};
    subcommand.reset();
    return out;
  }
};

}  // namespace mirvok_radar_cli::cmdline
