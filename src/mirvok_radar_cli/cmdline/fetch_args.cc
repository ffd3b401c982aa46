/*
 * Declares the arguments of the fetch command's six data sources and turns the parsed matches into
 * typed records. Data passes through twice: FetchSource::declare builds the subcommands before
 * parsing, and FetchSource::from_matches later takes the chosen subcommand, picks a reader by its
 * name and wraps the record in the source variant. Nothing but the id strings and value types
 * joins the two halves, so an id, a type or a subcommand name changed on one side must be changed
 * on the other. The small option builders at the top keep options shared by several sources, such
 * as date, count and output, alike.
 */
#include "mirvok_radar_cli/cmdline/fetch_args.h"

#include <fmt/format.h>

#include "mirvok_radar_cli/cmdline/endpoints.h"

namespace mirvok_radar_cli {

using namespace cmdline;

namespace {

// The value is type-erased into std::any, so the readers must ask for exactly Date, as
// m.optional<Date>("date") does. A failed parse passes on parse_date's message.
ValueParser date_value() {
  return [](std::string_view text) -> Result<std::any, std::string> {
    MIRVOK_TRY_ASSIGN(const Date d, parse_date(text));
    return std::any(d);
  };
}

// Stores a TimeOfDay, the type every reader names when it asks for "time".
ValueParser time_value() {
  return [](std::string_view text) -> Result<std::any, std::string> {
    MIRVOK_TRY_ASSIGN(const TimeOfDay t, parse_time(text));
    return std::any(t);
  };
}

// The static gives the string a lifetime up to program exit, so a default that refers to it
// instead of copying it cannot dangle.
const std::string& current_directory() {
  static const std::string text = ".";
  return text;
}

ArgSpec site_positional(std::string help) { return positional("site", std::move(help), text_value()).req(); }
ArgSpec date_option(std::string help) { return option("date", std::move(help), date_value()); }
// A time alone does not say which day it belongs to, so every source that takes time must also
// declare date.
ArgSpec time_option(std::string help) { return option("time", std::move(help), time_value()).requires_arg("date"); }
// The lower bound of 1 rules out a count of zero. The upper bound differs by source: 1000 for
// level2 and level3, 100 for intl and polling. The default of 1 equals the count initializer in
// the records.
ArgSpec count_option(std::string help, unsigned high) {
  return option("count", std::move(help), integer_value<uint32_t>(1, high)).short_letter('n').defaults(decimal_default<1>());
}
ArgSpec list_flag(std::string help) { return flag("list", std::move(help)); }
// Every source but sites adds this option, and its default matches the "." that the records start
// with.
ArgSpec output_option() {
  return option("output", "Output directory", path_value()).short_letter('o').value("DIR").defaults(current_directory());
}

// Ids come back in declaration order. Only arguments already added to the command are seen, which
// is why with_group has to run after the last arg call.
std::vector<std::string> ids_of(const CommandSpec& c) {
  std::vector<std::string> ids;
  for (const auto& a : c.args) ids.push_back(a.id);
  return ids;
}

// A source's arguments, then its group listing all of them.
CommandSpec with_group(CommandSpec c, std::string group) {
  // For level2 the list becomes site, date, time, count, list, output. The group goes in front of
  // any the command already has.
  auto ids = ids_of(c);
  c.groups.insert(c.groups.begin(), ArgGroup{std::move(group), std::move(ids)});
  return c;
}

// The name given here is the string FetchSource::from_matches compares against, so renaming a
// source takes an edit in both places.
CommandSpec source_command(std::string name) {
  CommandSpec c;
  c.name = std::move(name);
  return c;
}

// The whole arg chain is evaluated before with_group sees it, so a new argument belongs inside the
// chain to be listed in the group. The about text can follow, since it adds no ids.
CommandSpec level2_source() {
  return with_group(source_command("level2")
                        .arg(site_positional("Radar id, such as KTLX"))
                        .arg(date_option("UTC date (YYYY-MM-DD). Default: the newest volumes"))
                        .arg(time_option("UTC time (HH:MM or HH:MM:SS) to pick the nearest volumes of --date"))
                        .arg(count_option("Number of volumes", 1000))
                        .arg(list_flag("List the matching volumes without downloading"))
                        .arg(output_option()),
                    "Level2FetchArgs")
      .with_about(fmt::format("NEXRAD Level II volumes from the {} bucket on {}", endpoints::LEVEL2_ARCHIVE_BUCKET,
                              endpoints::OBJECT_STORE));
}

// Takes no date, time or count, because it deals with a single volume, the newest one.
CommandSpec chunks_source() {
  return with_group(source_command("chunks")
                        .arg(site_positional("Radar id, such as KTLX"))
                        .arg(output_option())
                        .arg(flag("keep_chunks", "Also keep each chunk as its own file"))
                        .arg(list_flag("List the chunks without downloading")),
                    "ChunksFetchArgs")
      .with_about(fmt::format("The newest NEXRAD Level II real-time volume, assembled from the {} bucket",
                              endpoints::LEVEL2_CHUNKS_BUCKET));
}

// Positionals are filled in the order they are declared, so `level3 TLX N0B` gives site TLX and
// product N0B. Swapping the two arg calls would swap their meaning for users.
CommandSpec level3_source() {
  return with_group(source_command("level3")
                        .arg(site_positional("Radar id (TLX or KTLX)"))
                        .arg(positional("product", "Product mnemonic, such as N0B, N0G, NST, DVL", text_value()).req())
                        .arg(date_option("UTC date (YYYY-MM-DD). Default: the newest products"))
                        .arg(time_option("UTC time (HH:MM or HH:MM:SS) to pick the nearest products of --date"))
                        .arg(count_option("Number of products", 1000))
                        .arg(list_flag("List the matching products without downloading"))
                        .arg(output_option()),
                    "Level3FetchArgs")
      .with_about(fmt::format("NEXRAD Level III products from the {} bucket on {}", endpoints::LEVEL3_ARCHIVE_BUCKET,
                              endpoints::OBJECT_STORE));
}

// The required url comes before the optional site, so a single positional is always the url and
// leaves site empty. The interval has a floor of 250 and a default of 1000, and it is declared as
// uint64_t, the type polling_from must read.
CommandSpec polling_source() {
  return with_group(
             source_command("polling")
                 .arg(positional("url", fmt::format("Base URL of the polling directory, such as `{}`", endpoints::POLLING_EXAMPLE),
                                 text_value())
                          .req())
                 .arg(positional("site", "Site folder, such as KTLX. Without it, the sites of config.cfg are listed", text_value()))
                 .arg(count_option("Number of volumes, newest first", 100))
                 .arg(list_flag("List the site's dir.list without downloading"))
                 .arg(option("interval_ms", "Minimum time between requests to the server, in milliseconds (at least 250)",
                             integer_value<uint64_t>(250))
                          .defaults(decimal_default<1000>()))
                 .arg(output_option()),
             "PollingFetchArgs")
      .with_about("Volumes from a GR2Analyst polling server (site folders with dir.list)");
}

}  // namespace

// The group's ids are written out by hand here, so a new argument must be added to that list as
// well as to the chain. The constraints link up: online needs list_sites, which needs provider and
// excludes site, while time needs date, which needs site. Together they mean that listing sites
// and picking archived frames cannot be combined in one command.
CommandSpec IntlFetchArgs::declare(CommandSpec command) {
  return std::move(command)
      .group("IntlFetchArgs", {"provider", "site", "list_sites", "online", "date", "time", "count", "list", "output"})
      .arg(positional("provider", "Provider id (see `fetch intl` with no arguments)", text_value()))
      .arg(positional("site", "Site id of the provider (see --list-sites)", text_value()))
      .arg(flag("list_sites", "List the provider's sites").requires_arg("provider").conflicts_with("site"))
      .arg(flag("online", "With --list-sites: ask the provider's catalog instead of the embedded table").requires_arg("list_sites"))
      .arg(date_option("UTC date (YYYY-MM-DD) of archived frames, for providers with an archive (`archive yes` in `fetch "
                       "intl`). Default: the newest frames")
               .requires_arg("site"))
      .arg(time_option("UTC time (HH:MM or HH:MM:SS) to pick the archived frames of --date nearest it"))
      .arg(count_option(
          "Number of frames: the newest (providers without a rolling catalog give 1), the first of --date, or the nearest --time",
          100))
      .arg(list_flag("List the frames and their files without downloading (with --date alone: every frame of the day)"))
      .arg(output_option());
}

// FetchSource::declare sets the about text again on the command returned from here.
CommandSpec SitesFetchArgs::declare(CommandSpec command) {
  return std::move(command).group("SitesFetchArgs", {"json"}).arg(flag("json", "Print JSON instead of text")).with_about("SitesFetchArgs");
}

// A source added here also needs a record in the variant and a branch in from_matches. Without the
// branch, the parser would accept the name and from_matches would still answer with
// InvalidSubcommand.
CommandSpec FetchSource::declare(CommandSpec command) {
  return std::move(command)
      .subcommand(level2_source())
      .subcommand(chunks_source())
      .subcommand(level3_source())
      .subcommand(IntlFetchArgs::declare(source_command("intl"))
                      .with_about("International radar feeds (ODIM_H5, JMA, ...) through the mirvok-radar-data providers"))
      .subcommand(polling_source())
      .subcommand(SitesFetchArgs::declare(source_command("sites")).with_about("List NEXRAD sites (embedded table; no network)"))
      .with_about("A `fetch` data source");
}

// Reads each value under the id and type that chunks_source declared. The first failing read
// returns its error and the partly filled record is dropped.
ArgResult<ChunksFetchArgs> ChunksFetchArgs::from_matches(Matches& m) {
  ChunksFetchArgs r;
  MIRVOK_TRY_ASSIGN(r.site, m.one<std::string>("site"));
  MIRVOK_TRY_ASSIGN(r.output, m.one<std::filesystem::path>("output"));
  MIRVOK_TRY_ASSIGN(r.keep_chunks, m.one<bool>("keep_chunks"));
  MIRVOK_TRY_ASSIGN(r.list, m.one<bool>("list"));
  return r;
}

// Values that are required, defaulted or flags are read with one, whose failure ends the read.
// Date and time have no default and may be absent, so they are read with optional and stay empty
// when not given.
ArgResult<Level3FetchArgs> Level3FetchArgs::from_matches(Matches& m) {
  Level3FetchArgs r;
  MIRVOK_TRY_ASSIGN(r.site, m.one<std::string>("site"));
  MIRVOK_TRY_ASSIGN(r.product, m.one<std::string>("product"));
  r.date = m.optional<Date>("date");
  r.time = m.optional<TimeOfDay>("time");
  MIRVOK_TRY_ASSIGN(r.count, m.one<uint32_t>("count"));
  MIRVOK_TRY_ASSIGN(r.list, m.one<bool>("list"));
  MIRVOK_TRY_ASSIGN(r.output, m.one<std::filesystem::path>("output"));
  return r;
}

namespace {

// Mirrors level2_source. It is a free function because Level2FetchArgs declares no reader of its
// own.
ArgResult<Level2FetchArgs> level2_from(Matches& m) {
  Level2FetchArgs r;
  MIRVOK_TRY_ASSIGN(r.site, m.one<std::string>("site"));
  r.date = m.optional<Date>("date");
  r.time = m.optional<TimeOfDay>("time");
  MIRVOK_TRY_ASSIGN(r.count, m.one<uint32_t>("count"));
  MIRVOK_TRY_ASSIGN(r.list, m.one<bool>("list"));
  MIRVOK_TRY_ASSIGN(r.output, m.one<std::filesystem::path>("output"));
  return r;
}

// Both positionals may be missing: plain `fetch intl` yields empty provider and site, a count of 1
// and the output ".". The links between arguments are declared in IntlFetchArgs::declare and are
// not checked again here.
ArgResult<IntlFetchArgs> intl_from(Matches& m) {
  IntlFetchArgs r;
  r.provider = m.optional<std::string>("provider");
  r.site = m.optional<std::string>("site");
  MIRVOK_TRY_ASSIGN(r.list_sites, m.one<bool>("list_sites"));
  MIRVOK_TRY_ASSIGN(r.online, m.one<bool>("online"));
  r.date = m.optional<Date>("date");
  r.time = m.optional<TimeOfDay>("time");
  MIRVOK_TRY_ASSIGN(r.count, m.one<uint32_t>("count"));
  MIRVOK_TRY_ASSIGN(r.list, m.one<bool>("list"));
  MIRVOK_TRY_ASSIGN(r.output, m.one<std::filesystem::path>("output"));
  return r;
}

// The site stays empty when only a url was given, which the help text describes as a request to
// list the server's sites.
ArgResult<PollingFetchArgs> polling_from(Matches& m) {
  PollingFetchArgs r;
  MIRVOK_TRY_ASSIGN(r.url, m.one<std::string>("url"));
  r.site = m.optional<std::string>("site");
  MIRVOK_TRY_ASSIGN(r.count, m.one<uint32_t>("count"));
  MIRVOK_TRY_ASSIGN(r.list, m.one<bool>("list"));
  MIRVOK_TRY_ASSIGN(r.interval_ms, m.one<uint64_t>("interval_ms"));
  MIRVOK_TRY_ASSIGN(r.output, m.one<std::filesystem::path>("output"));
  return r;
}

ArgResult<SitesFetchArgs> sites_from(Matches& m) {
  SitesFetchArgs r;
  MIRVOK_TRY_ASSIGN(r.json, m.one<bool>("json"));
  return r;
}

// Lets the readers return their own record types while from_matches returns just one. The six
// records are distinct types, so R alone decides which variant alternative is filled.
template <class R>
ArgResult<FetchSource> as_source(ArgResult<R> r) {
  // An error is moved on unchanged, so the caller sees the reader's own ArgError.
  if (!r) return mirvok_radar_base::fail(std::move(r).error());
  return FetchSource{std::move(*r)};
}

}  // namespace

// Two failures start here: no subcommand at all, and a name without a reader. Other errors come
// from the chosen reader by way of as_source.
ArgResult<FetchSource> FetchSource::from_matches(Matches& m) {
  auto chosen = m.take_subcommand();
  if (!chosen) {
    return mirvok_radar_base::fail(
        ArgError{ArgError::Kind::MissingSubcommand, "a subcommand is required but one was not provided"});
  }
  // These are references into chosen, which must therefore live until the reader has finished with
  // sub and the error message below has used name.
  auto& [name, sub] = *chosen;
  // A result holding a value under the empty id is the parser's mark of an undeclared subcommand.
  if (!sub.contains("")) {
    if (name == "level2") return as_source(level2_from(sub));
    if (name == "chunks") return as_source(ChunksFetchArgs::from_matches(sub));
    if (name == "level3") return as_source(Level3FetchArgs::from_matches(sub));
    if (name == "intl") return as_source(intl_from(sub));
    if (name == "polling") return as_source(polling_from(sub));
    if (name == "sites") return as_source(sites_from(sub));
  }
  // Reached for an undeclared subcommand and also for a name that matches no branch above. For
  // example, `fetch foo` reports that the subcommand 'foo' wasn't recognized.
  return mirvok_radar_base::fail(
      ArgError{ArgError::Kind::InvalidSubcommand, fmt::format("the subcommand '{}' wasn't recognized", name)});
}

}  // namespace mirvok_radar_cli
