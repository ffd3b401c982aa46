// The records of the info, dump, render, validate, bench and serve commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_cli/cmdline/option_groups.h"

namespace mirvok_radar_cli {

// Holds the typed arguments of one command per struct, so command code works on plain members
// instead of looking values up by string id. Each struct pairs two static functions: declare takes
// a command description and hands back a CommandSpec, and from_matches turns a parse result into
// the record or an ArgError. Four of the records share the station selection through an InputArgs
// member, while BenchArgs and ServeArgs have none. Equality is defaulted, so a newly added member
// takes part in comparisons without further code.
struct InfoArgs {
  std::vector<std::filesystem::path> files;
  bool json = false;
  bool merge = false;
  InputArgs input;

  static CommandSpec declare(CommandSpec command);
  static ArgResult<InfoArgs> from_matches(Matches& m);
  bool operator==(const InfoArgs&) const = default;
};

struct DumpArgs {
  std::filesystem::path file;
  bool json = false;
  // Empty and 0 are different states, because sweep indices start at 0; test for presence before
  // using the number.
  std::optional<std::size_t> sweep;
  std::vector<std::string> field;
  bool data = false;
  bool rays = false;
  bool fm301 = false;
  Fm301Flavor flavor = Fm301Flavor::Xradar;
  InputArgs input;

  static CommandSpec declare(CommandSpec command);
  static ArgResult<DumpArgs> from_matches(Matches& m);
  bool operator==(const DumpArgs&) const = default;
};

struct RenderArgs {
  std::filesystem::path file;
  std::filesystem::path output;
  std::optional<std::size_t> sweep;
  std::optional<std::string> field;
  uint32_t size = 1024;
  // uint8_t is a character type to iostreams, which would print 94 as ^, so widen it before
  // streaming it.
  uint8_t range_fraction = 94;
  bool dealias = false;
  std::optional<std::filesystem::path> palette;
  bool all_sweeps = false;
  InputArgs input;

  static CommandSpec declare(CommandSpec command);
  static ArgResult<RenderArgs> from_matches(Matches& m);
  bool operator==(const RenderArgs&) const = default;
};

struct ValidateArgs {
  std::vector<std::filesystem::path> paths;
  bool recursive = false;
  bool json = false;
  bool strict = false;
  InputArgs input;

  static CommandSpec declare(CommandSpec command);
  static ArgResult<ValidateArgs> from_matches(Matches& m);
  bool operator==(const ValidateArgs&) const = default;
};

struct BenchArgs {
  std::vector<std::filesystem::path> files;
  uint32_t iterations = 5;
  uint32_t warmup = 1;
  std::optional<uint32_t> threads;
  bool metadata = false;
  bool json = false;

  static CommandSpec declare(CommandSpec command);
  static ArgResult<BenchArgs> from_matches(Matches& m);
  bool operator==(const BenchArgs&) const = default;
};

struct ServeArgs {
  std::filesystem::path dir;
  std::string bind = "127.0.0.1:8080";  // loopback only unless asked
  uint32_t max_connections = 32;
  std::optional<uint64_t> max_requests;

  static CommandSpec declare(CommandSpec command);
  static ArgResult<ServeArgs> from_matches(Matches& m);
  bool operator==(const ServeArgs&) const = default;
};

}  // namespace mirvok_radar_cli
