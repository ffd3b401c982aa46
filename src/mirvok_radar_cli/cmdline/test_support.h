// Test helper: parse an argv on a bare command carrying one record's declaration and read the
// record back, or give the refusal's message (the line after "error: ", up to the usage).
#pragma once

#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "mirvok_radar_cli/cmdline/parser.h"

namespace mirvok_radar_cli::cmdline::testing {

inline std::string message_of(const Printed& p) {
  std::string t = p.text;
  if (t.starts_with("error: ")) t.erase(0, 7);
  if (const auto at = t.find("\n\nUsage: "); at != std::string::npos) t.resize(at);
  return t;
}

template <class R>
CommandSpec bare_command() {
  CommandSpec c;
  c.name = "test";
  return R::declare(std::move(c));
}

template <class R>
std::variant<R, std::string> parse_record(std::vector<std::string> argv) {
  const CommandSpec command = bare_command<R>();
  auto outcome = parse_command_line(command, argv);
  if (auto* p = std::get_if<Printed>(&outcome)) return message_of(*p);
  auto record = R::from_matches(std::get<Parsed>(outcome).matches);
  if (!record) return record.error().message;
  return std::move(*record);
}

}  // namespace mirvok_radar_cli::cmdline::testing
