/*
 * Builds the argument descriptions and the value readers they carry. positional, option and flag
 * derive the displayed names from the id, and the builder steps in the header then adjust the
 * result. A reader returns its value in a std::any, so whoever takes it out must ask for exactly
 * the type stored here.
 */
#include "mirvok_radar_cli/cmdline/arg_table.h"

#include <algorithm>

#include "mirvok_radar_cli/cmdline/matches.h"

namespace mirvok_radar_cli::cmdline {

namespace {

std::string hyphenated(std::string id) {
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

// Changes ASCII letters alone, independent of locale: "sweep_index" becomes "SWEEP_INDEX", with
// the underscore kept.
std::string upper(std::string id) {
  std::transform(id.begin(), id.end(), id.begin(), [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return id;
}

}  // namespace

ArgError ArgError::missing(std::string_view id) {
  return {Kind::MissingRequired, "the following required argument was not provided: " + std::string(id)};
}

// Dots mark a repeatable positional; a repeatable option looks the same as a single one.
std::string ArgSpec::display() const {
  switch (kind) {
    case ArgKind::Positional: return "<" + value_name + ">" + (multiple ? "..." : "");
    case ArgKind::Flag: return "--" + long_name;
    case ArgKind::Option: break;
  }
  return "--" + long_name + " <" + value_name + ">";
}

ArgSpec positional(std::string id, std::string help, ValueParser parse) {
  ArgSpec s;
  s.kind = ArgKind::Positional;
  // Derived before the id is moved from on the next line; swapping the two would lose the name.
  s.value_name = upper(id);
  s.id = std::move(id);
  s.help = std::move(help);
  s.parse = std::move(parse);
  return s;
}

ArgSpec option(std::string id, std::string help, ValueParser parse) {
  ArgSpec s;
  s.kind = ArgKind::Option;
  s.long_name = hyphenated(id);
  s.value_name = upper(id);
  s.id = std::move(id);
  s.help = std::move(help);
  s.parse = std::move(parse);
  return s;
}

ArgSpec flag(std::string id, std::string help) {
  ArgSpec s;
  s.kind = ArgKind::Flag;
  s.long_name = hyphenated(id);
  s.id = std::move(id);
  s.help = std::move(help);
  return s;
}

// The pointer refers into args, so adding an argument may invalidate it. An unknown id gives null.
const ArgSpec* CommandSpec::find(std::string_view id) const {
  for (const auto& a : args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

const CommandSpec* CommandSpec::find_subcommand(std::string_view n) const {
  for (const auto& s : subcommands) {
    if (s.name == n) return &s;
  }
  return nullptr;
}

ValueParser text_value() {
  return [](std::string_view text) -> Result<std::any, std::string> { return std::any(std::string(text)); };
}

Result<std::any, std::string> PathReader::operator()(std::string_view text) const {
  MIRVOK_TRY_ASSIGN(auto p, parse_path(text));
  return std::any(std::move(p));
}

ValueParser path_value() { return PathReader{}; }

// Recognises the reader by its stored type. A path reader wrapped in a lambda would no longer
// match, and its argument would be treated as text.
bool ArgSpec::takes_bytes() const { return parse.target<PathReader>() != nullptr; }

ValueParser sweep_index_value() {
  return [](std::string_view text) -> Result<std::any, std::string> {
    MIRVOK_TRY_ASSIGN(const std::size_t v, parse_sweep_index(text));
    return std::any(v);
  };
}

ValueParser float32_value() {
  return [](std::string_view text) -> Result<std::any, std::string> {
    MIRVOK_TRY_ASSIGN(const float v, parse_float32(text));
    return std::any(v);
  };
}

ArgSpec text_choice_option(std::string id, std::string help, std::span<const Choice> choices) {
  ArgSpec spec = option(std::move(id), std::move(help), {});
  spec.choices.assign(choices.begin(), choices.end());
  // The lambda keeps the span, not a copy, so the array behind choices must outlive the spec. An
  // alias yields the name of its entry, so later code sees one spelling per value.
  spec.parse = [choices](std::string_view text) -> Result<std::any, std::string> {
    if (auto i = find_choice(choices, text)) return std::any(std::string(choices[*i].name));
    return mirvok_radar_base::fail(std::string{});
  };
  return spec;
}

}  // namespace mirvok_radar_cli::cmdline
