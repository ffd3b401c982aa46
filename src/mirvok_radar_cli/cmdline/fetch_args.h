// The fetch command's record: one of six data sources, each with its own record.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "mirvok_radar_cli/cmdline/matches.h"
#include "mirvok_radar_cli/cmdline/arg_table.h"
#include "mirvok_radar_cli/cmdline/values.h"

namespace mirvok_radar_cli {

using cmdline::ArgResult;
using cmdline::CommandSpec;
using cmdline::Matches;
using Date = std::chrono::year_month_day;

// The initializers repeat the defaults declared in level2_source, so a record built directly with
// just a site equals one parsed from a site alone. Change both together.
struct Level2FetchArgs {
  std::string site;
  std::optional<Date> date;
  // Parsing sets this only along with date; the struct itself does not enforce that.
  std::optional<TimeOfDay> time;
  uint32_t count = 1;
  bool list = false;
  std::filesystem::path output = ".";
  bool operator==(const Level2FetchArgs&) const = default;
};

// Has no count or date, since the source assembles one volume, the newest.
struct ChunksFetchArgs {
  std::string site;
  std::filesystem::path output = ".";
  bool keep_chunks = false;
  bool list = false;

  static ArgResult<ChunksFetchArgs> from_matches(Matches& m);
  bool operator==(const ChunksFetchArgs&) const = default;
};

struct Level3FetchArgs {
  std::string site;
  std::string product;
  std::optional<Date> date;
  std::optional<TimeOfDay> time;
  uint32_t count = 1;
  bool list = false;
  std::filesystem::path output = ".";

  static ArgResult<Level3FetchArgs> from_matches(Matches& m);
  bool operator==(const Level3FetchArgs&) const = default;
};

// In a parsed record, list_sites implies a provider and no site, online implies list_sites, and a
// date implies a site. Code that fills the record by hand must keep these rules itself.
struct IntlFetchArgs {
  std::optional<std::string> provider;
  std::optional<std::string> site;
  bool list_sites = false;
  bool online = false;
  std::optional<Date> date;
  std::optional<TimeOfDay> time;
  uint32_t count = 1;
  bool list = false;
  std::filesystem::path output = ".";

  static CommandSpec declare(CommandSpec command);
  bool operator==(const IntlFetchArgs&) const = default;
};

struct PollingFetchArgs {
  std::string url;
  std::optional<std::string> site;
  uint32_t count = 1;
  bool list = false;
  // Milliseconds. The floor of 250 is applied by the parser, not by this type.
  uint64_t interval_ms = 1000;
  std::filesystem::path output = ".";
  bool operator==(const PollingFetchArgs&) const = default;
};

struct SitesFetchArgs {
  bool json = false;

  static CommandSpec declare(CommandSpec command);
  bool operator==(const SitesFetchArgs&) const = default;
};

struct FetchSource {
  // A default-constructed FetchSource holds the first alternative, a Level2FetchArgs with an empty
  // site. Each type must appear only once, because as_source selects the alternative by type.
  std::variant<Level2FetchArgs, ChunksFetchArgs, Level3FetchArgs, IntlFetchArgs, PollingFetchArgs, SitesFetchArgs> source;

  // Appends the six source subcommands, in variant order.
  static CommandSpec declare(CommandSpec command);
  // Reads the chosen source out of the fetch command's result.
  static ArgResult<FetchSource> from_matches(Matches& m);
  bool operator==(const FetchSource&) const = default;
};

// Equality goes down to the variant, so commands for different sources never compare equal.
struct FetchArgs {
  FetchSource source;
  bool operator==(const FetchArgs&) const = default;
};

}  // namespace mirvok_radar_cli
