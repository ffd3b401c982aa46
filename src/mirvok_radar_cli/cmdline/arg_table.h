// Command descriptions: one table of argument descriptions per record. A record's declaration
// step appends its arguments to a command; the same table drives the parser, the help page and the
// conversion of parsed words into typed values that the record's read-back takes out by id.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_cli/cmdline/values.h"

namespace mirvok_radar_cli::cmdline {

using mirvok_radar_base::Result;

// Reads one word of the command line into the argument's typed value, or gives the reason.
using ValueParser = std::function<Result<std::any, std::string>(std::string_view)>;

enum class ArgKind : uint8_t { Positional, Option, Flag };

struct ArgSpec {
  std::string id;
  ArgKind kind = ArgKind::Option;
  std::string long_name;   // options and flags; the id with hyphens unless set
  char short_name = 0;
  std::string value_name;  // options and positionals; the id in upper case unless set
  std::string help;
  bool required = false;
  bool multiple = false;      // an option may repeat (values accumulate); a positional takes one or more
  bool split_commas = false;  // each occurrence splits at commas into several values
  bool allow_hyphen = false;  // a separate word beginning with '-' may be the value
  bool hidden = false;
  std::optional<std::string> default_text;  // read through `parse` when the argument is absent
  ValueParser parse;
  std::vector<Choice> choices;  // shown with their help lines; aliases are accepted, never listed
  std::vector<std::string> conflicts;  // ids; conflicts hold both ways
  std::vector<std::string> requires_;  // ids that must be given too

  // Builder steps, each returning the changed argument.
  ArgSpec short_letter(char c) && { short_name = c; return std::move(*this); }
  ArgSpec value(std::string name) && { value_name = std::move(name); return std::move(*this); }
  ArgSpec req() && { required = true; return std::move(*this); }
  ArgSpec many() && { multiple = true; return std::move(*this); }
  ArgSpec split() && { split_commas = true; return std::move(*this); }
  ArgSpec hyphen_values() && { allow_hyphen = true; return std::move(*this); }
  ArgSpec hide() && { hidden = true; return std::move(*this); }
  ArgSpec defaults(std::string text) && { default_text = std::move(text); return std::move(*this); }
  ArgSpec conflicts_with(std::string id) && { conflicts.push_back(std::move(id)); return std::move(*this); }
  ArgSpec requires_arg(std::string id) && { requires_.push_back(std::move(id)); return std::move(*this); }
  ArgSpec long_as(std::string name) && { long_name = std::move(name); return std::move(*this); }

  // How the argument is named in messages: "--size <SIZE>", "--json", "<FILE>...".
  [[nodiscard]] std::string display() const;
  // Whether the value is a path, taken as the bytes it came as (a file name need not be UTF-8);
  // every other value must be UTF-8 text.
  [[nodiscard]] bool takes_bytes() const;
};

[[nodiscard]] ArgSpec positional(std::string id, std::string help, ValueParser parse);
[[nodiscard]] ArgSpec option(std::string id, std::string help, ValueParser parse);
[[nodiscard]] ArgSpec flag(std::string id, std::string help);
// A value set: `parse` gives the enumerator at the matching index.
template <class E>
[[nodiscard]] ArgSpec choice_option(std::string id, std::string help, std::span<const Choice> choices);

// An argument group as the records declare it; it allows several members and requires none,
// so it changes nothing the parser accepts.
struct ArgGroup {
  std::string id;
  std::vector<std::string> members;
};

struct CommandSpec {
  std::string name;
  std::string about;
  std::string long_about;  // shown by --help when set
  std::string footer;
  std::string version;
  std::vector<ArgGroup> groups;
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;
  bool subcommand_required = false;
  bool help_on_empty = false;  // given no arguments at all, the help is the refusal

  CommandSpec arg(ArgSpec spec) && { args.push_back(std::move(spec)); return std::move(*this); }
  CommandSpec group(std::string id, std::vector<std::string> members = {}) && {
    groups.push_back({std::move(id), std::move(members)});
    return std::move(*this);
  }
  CommandSpec subcommand(CommandSpec sub) && { subcommands.push_back(std::move(sub)); return std::move(*this); }
  CommandSpec with_about(std::string text) && { about = std::move(text); long_about.clear(); return std::move(*this); }

  [[nodiscard]] const ArgSpec* find(std::string_view id) const;
  [[nodiscard]] const CommandSpec* find_subcommand(std::string_view name) const;
};

// Value readers of the usual kinds, each returning its value in a std::any.
[[nodiscard]] ValueParser text_value();
// A path: the bytes of the word, unchanged (`parse_path`).
struct PathReader {
  Result<std::any, std::string> operator()(std::string_view text) const;
};
[[nodiscard]] ValueParser path_value();
[[nodiscard]] ValueParser float32_value();
// A 0-based sweep index, read as sweep lists read theirs (`parse_sweep_index`).
[[nodiscard]] ValueParser sweep_index_value();
// Integers read as signed 64-bit (unsigned 64-bit for u64 and size_t targets), range-checked,
// then narrowed to T.
template <class T>
[[nodiscard]] ValueParser integer_value(__int128 low = std::numeric_limits<T>::min(),
                                        __int128 high = std::numeric_limits<T>::max()) {
  return [low, high](std::string_view text) -> Result<std::any, std::string> {
    MIRVOK_TRY_ASSIGN(const __int128 v, parse_integer(text, low, high));
    return std::any(static_cast<T>(v));
  };
}

template <class E>
ArgSpec choice_option(std::string id, std::string help, std::span<const Choice> choices) {
  ArgSpec spec = option(std::move(id), std::move(help), {});
  spec.choices.assign(choices.begin(), choices.end());
  spec.parse = [choices](std::string_view text) -> Result<std::any, std::string> {
    if (auto i = find_choice(choices, text)) return std::any(static_cast<E>(*i));
    return mirvok_radar_base::fail(std::string{});  // the caller lists the possible values
  };
  return spec;
}

// The default text of an integer option, made once per process.
template <unsigned long long V>
const std::string& decimal_default() {
  static const std::string text = std::to_string(V);
  return text;
}

// A value set whose default is its first value; the default text is made once and kept.
template <class E, std::size_t N>
ArgSpec defaulted_choice(std::string id, std::string help, const std::array<Choice, N>& choices) {
  static const std::string first(choices[0].name);
  return choice_option<E>(std::move(id), std::move(help), choices).defaults(first);
}

// A value set read as its value's name (values without help lines of their own).
[[nodiscard]] ArgSpec text_choice_option(std::string id, std::string help, std::span<const Choice> choices);

}  // namespace mirvok_radar_cli::cmdline
