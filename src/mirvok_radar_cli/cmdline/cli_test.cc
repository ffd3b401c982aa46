// Argv tables through the whole definition: each row is a command line, and the command it
// parses into or the refusal's message; then the texts of help, version and empty lines.
#include "mirvok_radar_cli/cmdline/cli.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "mirvok_radar_cli/cmdline/test_support.h"

namespace mirvok_radar_cli {
namespace {

using cmdline::Printed;
using Strings = std::vector<std::string>;

// `parse_cli` drops the first word as the program name, so one is put in front here; without it
// the command name itself would be lost. The list is taken by value, which leaves the caller's row
// unchanged.
std::variant<Cli, Printed> parse(Strings args) {
  args.insert(args.begin(), "mirvok-radar");
  return parse_cli(args);
}

// One command line and its outcome. The alternative held by `expect` decides which checks run: a
// `Command` means the line must parse, a string means it must be refused. `name` serves to
// identify the row in failure output.
struct Row {
  const char* name;
  Strings args;
  std::variant<Command, std::string> expect;  // the command, or the refusal's message
};

// Runs the rows in order. A row of the wrong kind stops the rest of the table, because the ASSERT
// lines return from this function before `std::get` could throw on the other alternative. A wrong
// message, stream, status or record is recorded by an EXPECT, and the following rows still run.
void check(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    auto got = parse(row.args);
    if (const auto* message = std::get_if<std::string>(&row.expect)) {
      ASSERT_EQ(got.index(), 1u) << row.name << ": accepted";
      const Printed& p = std::get<1>(got);
      EXPECT_TRUE(p.to_stderr) << row.name;
      EXPECT_EQ(p.status, 2) << row.name;
      // Compares the message alone, without the `error: ` prefix and the usage lines around it, so
      // a row does not depend on the usage text of its command. The full layout is checked once in
      // `EmptyLinesAndVersion`.
      EXPECT_EQ(cmdline::testing::message_of(p), *message) << row.name;
    } else {
      ASSERT_EQ(got.index(), 0u) << row.name << ": " << std::get<1>(got).text;
      // The comparison covers the alternative and the whole record, so an option that also changes
      // a field it should not touch fails its row.
      EXPECT_TRUE(std::get<0>(got).chosen == std::get<0>(row.expect)) << row.name;
    }
  }
}

// Takes a baseline record by value, lets `f` edit the copy and wraps it. The const baselines of
// the tests stay as they are, and a row spells out just the fields its options change.
template <class R, class F>
Command cmd(R r, F&& f) {
  f(r);
  return Command{std::move(r)};
}
template <class R>
Command cmd(R r) {
  return Command{std::move(r)};
}
// The same for download sources, which sit two layers deeper: the record goes into a
// `FetchSource`, that into `FetchArgs`, and that into the `Command`.
template <class R, class F>
Command fetch(R r, F&& f) {
  f(r);
  return Command{FetchArgs{FetchSource{std::move(r)}}};
}
template <class R>
Command fetch(R r) {
  return Command{FetchArgs{FetchSource{std::move(r)}}};
}
// Copies the first list and appends the second, so a prefix can be reused for several command
// lines. The order of the arguments is the order of the words on the line.
Strings plus_words(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CommandTree, InfoValidateBenchServe) {
  // The baselines are filled by position. Reordering members of the same type in a record, such as
  // the two flags of `InfoArgs`, still compiles here but changes what the rows expect. The flags
  // are `json` and then `merge`, as the row for `--station= --json` shows with its `true, false`.
  const InfoArgs info{{"a.ar2v", "b.h5"}, false, false, {}};
  // The three flags are `recursive`, `strict` and `json` in that order. This baseline has the
  // first one set because it stands for `validate -r dir`, not for the defaults.
  const ValidateArgs validate{{"dir"}, true, false, false, {}};
  // Holds the defaults of `bench`: 5 iterations, 1 warmup and no thread count. An absent
  // `--threads` stays `nullopt`, distinct from an explicit 1.
  const BenchArgs bench{{"f"}, 5, 1, std::nullopt, false, false};
  // 32 is the default for connections, and the request limit is empty by default. A given
  // `--max-requests 0` is kept as 0, which differs from no limit given.
  const ServeArgs serve{"d", "127.0.0.1:8080", 32, std::nullopt};
  // Ranges are probed on both sides of their ends: 1024 connections pass and 1025 are refused, and
  // 4294967295 threads pass while 0 is refused. Attached and separate values differ for negative
  // numbers: `--max-requests=-1` reaches the range check because the value is part of the same
  // word. `--station= --json` gives an empty station and still sets the flag, so an empty attached
  // value does not swallow the next word. Paths may hold bytes that are not UTF-8, while text
  // values, option names and command names may not.
  check({
      {"info two files", {"info", "a.ar2v", "b.h5"}, cmd(info)},
      {"info flags and station", {"info", "a.ar2v", "b.h5", "--json", "--merge", "--station", "ITOK"},
       cmd(info, [](auto& r) {
         // The station belongs to the nested `input` record that carries the input selection.
         // `bench` has no such record, which is why it refuses `--station` as unexpected.
         r.json = r.merge = true;
         r.input.station = "ITOK";
       })},
      {"info without file", {"info"}, "<FILE> is required"},
      {"info station conflict", {"info", "a", "--all-stations", "--station", "X"}, "--station excludes --all-stations"},
      {"info a file named like a command", {"info", "a", "dump"}, cmd(InfoArgs{{"a", "dump"}, false, false, {}})},
      {"info json twice", {"info", "a", "--json", "--json"}, "the argument '--json' cannot be used multiple times"},
      {"validate -r", {"validate", "-r", "dir"}, cmd(validate)},
      {"validate --recursive", {"validate", "--recursive", "dir"}, cmd(validate)},
      {"validate -r twice", {"validate", "-r", "--recursive", "dir"}, "the argument '--recursive' cannot be used multiple times"},
      {"validate no other short", {"validate", "-j", "dir"}, "unexpected argument '-j' found"},
      {"validate strict json", {"validate", "--strict", "--json", "p1", "p2"},
       cmd(ValidateArgs{{"p1", "p2"}, false, true, true, {}})},
      {"bench defaults", {"bench", "f"}, cmd(bench)},
      {"bench -n 0", {"bench", "f", "-n", "0"}, "invalid value '0' for '--iterations <ITERATIONS>': 0 is not in 1..=4294967295"},
      {"bench -n3", {"bench", "f", "-n3"}, cmd(bench, [](auto& r) { r.iterations = 3; })},
      {"bench warmup 0", {"bench", "f", "--warmup", "0"}, cmd(bench, [](auto& r) { r.warmup = 0; })},
      {"bench threads 1", {"bench", "f", "--threads", "1"}, cmd(bench, [](auto& r) { r.threads = 1u; })},
      {"bench threads max", {"bench", "f", "--threads", "4294967295"}, cmd(bench, [](auto& r) { r.threads = 4294967295u; })},
      {"bench threads 0", {"bench", "f", "--threads", "0"}, "invalid value '0' for '--threads <N>': 0 is not in 1..=4294967295"},
      {"bench metadata json", {"bench", "--metadata", "--json", "f", "g"}, cmd(bench, [](auto& r) {
         r.files = {"f", "g"};
         r.metadata = r.json = true;
       })},
      {"bench octal", {"bench", "f", "--warmup", "010"},
       "invalid value '010' for '--warmup <WARMUP>': `010` is not a decimal integer (digits with an optional sign, no "
       "leading zero)"},
      {"bench no input selection", {"bench", "f", "--station", "X"}, "unexpected argument '--station' found"},
      {"serve defaults", {"serve", "d"}, cmd(serve)},
      {"serve bind", {"serve", "d", "--bind", "0.0.0.0:0"}, cmd(serve, [](auto& r) { r.bind = "0.0.0.0:0"; })},
      {"serve 1024 connections", {"serve", "d", "--max-connections", "1024"},
       cmd(serve, [](auto& r) { r.max_connections = 1024; })},
      {"serve 1025 connections", {"serve", "d", "--max-connections", "1025"},
       "invalid value '1025' for '--max-connections <MAX_CONNECTIONS>': 1025 is not in 1..=1024"},
      {"serve 0 connections", {"serve", "d", "--max-connections", "0"},
       "invalid value '0' for '--max-connections <MAX_CONNECTIONS>': 0 is not in 1..=1024"},
      {"serve max requests 0", {"serve", "d", "--max-requests", "0"}, cmd(serve, [](auto& r) { r.max_requests = uint64_t{0}; })},
      {"serve max requests largest", {"serve", "d", "--max-requests", "18446744073709551615"},
       cmd(serve, [](auto& r) { r.max_requests = UINT64_MAX; })},
      {"serve negative max requests", {"serve", "d", "--max-requests=-1"},
       "invalid value '-1' for '--max-requests <N>': -1 is not in 0..=18446744073709551615"},
      {"serve two dirs", {"serve", "d", "e"}, "unexpected argument 'e' found"},
      {"serve empty dir", {"serve", ""}, "invalid value '' for '<DIR>': an empty path names no file"},
      {"products", {"products"}, cmd(ProductsArgs{})},
      {"products takes nothing", {"products", "x"}, "unexpected argument 'x' found"},
      {"section", {"section", "a", "--options", "s.json", "-o", "o"}, cmd(SectionArgs{{{"a"}, "s.json", "o", false}})},
      {"grid", {"grid", "a", "b", "--options", "g.json", "-o", "o", "--force"}, cmd(GridArgs{{{"a", "b"}, "g.json", "o", true}})},
      {"publish", {"publish", "x.ar2v", "--dir", "polldir"}, cmd(PublishArgs{{"x.ar2v"}, "polldir", {}, 30, false, {}, {}, {}, false, {}})},
      {"publish without dir", {"publish", "x.ar2v"}, "--dir is required"},
      {"root option before a command", {"--json", "info", "x"}, "unexpected argument '--json' found"},
      {"unknown command", {"frob"}, "unrecognized subcommand 'frob'"},
      {"version below the root", {"info", "x", "--version"}, "unexpected argument '--version' found"},
      {"words after -- are files", {"info", "--", "-x", "--json"}, cmd(InfoArgs{{"-x", "--json"}, false, false, {}})},
      {"paths are bytes in every form", {"section", "a\xff", "--options=s\xff.json", "-oo\xff"},
       cmd(SectionArgs{{{"a\xff"}, "s\xff.json", "o\xff", false}})},
      {"file names are bytes", {"info", "bad-\xff", "d/\xfe"}, cmd(InfoArgs{{"bad-\xff", "d/\xfe"}, false, false, {}})},
      {"a text value is UTF-8", {"info", "a", "--station", "\xff"}, "invalid UTF-8 was detected in one or more arguments"},
      {"an attached text value is UTF-8", {"info", "a", "--station=\xff"}, "invalid UTF-8 was detected in one or more arguments"},
      {"an option name is UTF-8", {"info", "a", "--\xff"}, "invalid UTF-8 was detected in one or more arguments"},
      {"a command name is UTF-8", {"\xff"}, "invalid UTF-8 was detected in one or more arguments"},
      {"empty value does not take the next word", {"info", "a", "--station=", "--json"},
       cmd(InfoArgs{{"a"}, true, false, {std::string{}, false}})},
  });
}

TEST(CommandTree, DumpAndRender) {
  // The flavor is `Xradar` even when `--fm301` is absent. The refusal of `--flavor` without
  // `--fm301` must therefore depend on the option having been given, not on its value: `--flavor
  // xradar` alone is refused although it would leave the record as it is here.
  const DumpArgs dump{"x", false, std::nullopt, {}, false, false, false, Fm301Flavor::Xradar, {}};
  // 1024 is the default image size and 94 the default range fraction, in that order. The output
  // has no default, so the baseline carries the `out.png` that its rows pass with `-o`.
  const RenderArgs render{"x", "out.png", std::nullopt, std::nullopt, 1024, 94, false, std::nullopt, false, {}};
  // Excluding pairs are given in both orders and must yield the same message, so the check cannot
  // depend on which option came first. `--sweep -1` as two words fails for a missing value, since
  // a word that starts with a dash is not taken as one. The fraction 300 guards against narrowing
  // before the range check: cut to eight bits it would be 300 - 256 = 44, which lies within
  // 1..=100 and would be accepted.
  check({
      {"dump defaults", {"dump", "x"}, cmd(dump)},
      {"dump fields keep order and case", {"dump", "x", "--field", "DBZH", "--field", "vradh"},
       cmd(dump, [](auto& r) { r.field = {"DBZH", "vradh"}; })},
      {"dump comma stays", {"dump", "x", "--field", "DBZH,VRADH"}, cmd(dump, [](auto& r) { r.field = {"DBZH,VRADH"}; })},
      {"dump fm301 wmo", {"dump", "x", "--fm301", "--flavor", "wmo"}, cmd(dump, [](auto& r) {
         r.fm301 = true;
         r.flavor = Fm301Flavor::Wmo;
       })},
      {"dump fm301 gives xradar", {"dump", "x", "--fm301"}, cmd(dump, [](auto& r) { r.fm301 = true; })},
      {"dump flavor without fm301", {"dump", "x", "--flavor", "wmo"}, "--flavor requires --fm301"},
      {"dump default flavor without fm301", {"dump", "x", "--flavor", "xradar"}, "--flavor requires --fm301"},
      {"dump flavor case", {"dump", "x", "--fm301", "--flavor", "WMO"},
       "invalid value 'WMO' for '--flavor <FLAVOR>'\n  [possible values: xradar, wmo]"},
      {"dump fm301 data", {"dump", "x", "--fm301", "--data"}, "--data excludes --fm301"},
      {"dump data fm301", {"dump", "x", "--data", "--fm301"}, "--data excludes --fm301"},
      {"dump rays fm301", {"dump", "x", "--rays", "--fm301"}, "--rays excludes --fm301"},
      {"dump fm301 rays", {"dump", "x", "--fm301", "--rays"}, "--rays excludes --fm301"},
      {"dump fm301 with json sweep field", {"dump", "x", "--fm301", "--json", "--sweep", "0", "--field", "DBZH"},
       cmd(dump, [](auto& r) {
         // `--fm301` excludes the ray and gate data options but goes together with JSON output, a
         // sweep and field names, so the three are combined in one row.
         r.fm301 = r.json = true;
         // Index 0 has to arrive as a present value. Code that tested the index for zero would mix
         // it up with the empty default.
         r.sweep = std::size_t{0};
         r.field = {"DBZH"};
       })},
      {"dump sweep -1", {"dump", "x", "--sweep", "-1"}, "a value is required for '--sweep <N>' but none was supplied"},
      {"dump sweep x", {"dump", "x", "--sweep", "x"},
       "invalid value 'x' for '--sweep <N>': `x` is not a sweep index (digits such as 0 or 12)"},
      {"dump sweep twice", {"dump", "x", "--sweep", "1", "--sweep", "2"}, "the argument '--sweep <N>' cannot be used multiple times"},
      {"dump without file", {"dump"}, "<FILE> is required"},
      {"render defaults", {"render", "x", "-o", "out.png"}, cmd(render)},
      {"render without output", {"render", "x"}, "--output is required"},
      {"render size 64", {"render", "x", "-o", "out.png", "--size", "64"}, cmd(render, [](auto& r) { r.size = 64; })},
      {"render size 8192", {"render", "x", "-o", "out.png", "--size", "8192"}, cmd(render, [](auto& r) { r.size = 8192; })},
      {"render size 63", {"render", "x", "-o", "o", "--size", "63"}, "invalid value '63' for '--size <SIZE>': 63 is not in 64..=8192"},
      {"render size 8193", {"render", "x", "-o", "o", "--size", "8193"},
       "invalid value '8193' for '--size <SIZE>': 8193 is not in 64..=8192"},
      {"render size 0", {"render", "x", "-o", "o", "--size", "0"}, "invalid value '0' for '--size <SIZE>': 0 is not in 64..=8192"},
      {"render fraction 1", {"render", "x", "-o", "out.png", "--range-fraction", "1"},
       cmd(render, [](auto& r) { r.range_fraction = 1; })},
      {"render fraction 100", {"render", "x", "-o", "out.png", "--range-fraction", "100"},
       cmd(render, [](auto& r) { r.range_fraction = 100; })},
      {"render fraction 0", {"render", "x", "-o", "o", "--range-fraction", "0"},
       "invalid value '0' for '--range-fraction <RANGE_FRACTION>': 0 is not in 1..=100"},
      {"render fraction 101", {"render", "x", "-o", "o", "--range-fraction", "101"},
       "invalid value '101' for '--range-fraction <RANGE_FRACTION>': 101 is not in 1..=100"},
      {"render fraction 300 never wraps", {"render", "x", "-o", "o", "--range-fraction", "300"},
       "invalid value '300' for '--range-fraction <RANGE_FRACTION>': 300 is not in 1..=100"},
      {"render all sweeps", {"render", "x", "-o", "dir", "--all-sweeps"}, cmd(render, [](auto& r) {
         r.output = "dir";
         r.all_sweeps = true;
       })},
      {"render all sweeps then sweep", {"render", "x", "-o", "d", "--all-sweeps", "--sweep", "0"}, "--sweep excludes --all-sweeps"},
      {"render sweep then all sweeps", {"render", "x", "-o", "d", "--sweep", "0", "--all-sweeps"}, "--sweep excludes --all-sweeps"},
      {"render velocity dealiased", {"render", "x", "-o", "out.png", "--field", "velocity", "--dealias", "--palette", "vel.pal"},
       cmd(render, [](auto& r) {
         r.field = "velocity";
         r.dealias = true;
         r.palette = "vel.pal";
       })},
  });
}

TEST(CommandTree, FetchSources) {
  using namespace std::chrono;
  // After the site come the empty date and time, a count of 1, no listing and the current
  // directory as output. `level3` below has the same layout with a product after the site.
  const Level2FetchArgs level2{"KTLX", {}, {}, 1, false, "."};
  const Level3FetchArgs level3{"KTLX", "N0B", {}, {}, 1, false, "."};
  // Value initialization alone must match what a bare `fetch intl` gives, so the defaults written
  // in the record and those declared for the options have to agree.
  const IntlFetchArgs intl{};
  // The defaults are a count of 1 and an interval of 1000 ms. Polling takes counts up to 100,
  // where `level2` and `level3` take up to 1000, so the rows test a different upper end.
  const PollingFetchArgs polling{"https://h/l2", {}, 1, false, 1000, "."};
  // 2024 is divisible by 4 and not by 100, so this day exists. The refusals for 2023-02-29 and
  // 2024-02-30 are its counterparts.
  const auto leap_day = year_month_day(year(2024), February, day(29));
  // A date can fail in two ways with separate messages: `29.02.2024` has the wrong form, while
  // `2023-02-29` has the right form but names no day. Dependencies form a chain for `intl`: a time
  // needs a date, a date needs a site, and `--online` needs `--list-sites`. Since a site excludes
  // `--list-sites`, the sites listing and a dated download cannot be combined. As with the other
  // commands, the exclusion is tried with the flag before and after the site.
  check({
      {"level2 site only", {"fetch", "level2", "KTLX"}, fetch(level2)},
      {"level2 time without date", {"fetch", "level2", "KTLX", "--time", "12:00"}, "--time requires --date"},
      {"level2 date and time", {"fetch", "level2", "KTLX", "--date", "2024-05-06", "--time", "12:00"}, fetch(level2, [](auto& r) {
         r.date = year_month_day(year(2024), May, day(6));
         // `12:00` has no seconds, and the parts that were not given read as 0.
         r.time = TimeOfDay{12, 0, 0, 0};
       })},
      {"level2 count 0", {"fetch", "level2", "KTLX", "--count", "0"}, "invalid value '0' for '--count <COUNT>': 0 is not in 1..=1000"},
      {"level2 count 1001", {"fetch", "level2", "KTLX", "--count", "1001"},
       "invalid value '1001' for '--count <COUNT>': 1001 is not in 1..=1000"},
      {"level2 count 1000", {"fetch", "level2", "KTLX", "--count", "1000"}, fetch(level2, [](auto& r) { r.count = 1000; })},
      {"level2 -n 5", {"fetch", "level2", "KTLX", "-n", "5"}, fetch(level2, [](auto& r) { r.count = 5; })},
      {"level2 --count 5", {"fetch", "level2", "KTLX", "--count", "5"}, fetch(level2, [](auto& r) { r.count = 5; })},
      {"level2 leap day", {"fetch", "level2", "KTLX", "--date", "2024-02-29"}, fetch(level2, [&](auto& r) { r.date = leap_day; })},
      {"level2 no such day", {"fetch", "level2", "KTLX", "--date", "2024-02-30"},
       "invalid value '2024-02-30' for '--date <DATE>': `2024-02-30` is not a day of the calendar"},
      {"level2 bad time", {"fetch", "level2", "K", "--date", "2024-05-06", "--time", "24:00"},
       "invalid value '24:00' for '--time <TIME>': `24:00` is not a time (HH:MM or HH:MM:SS)"},
      {"level2 empty output", {"fetch", "level2", "KTLX", "-o", ""},
       "invalid value '' for '--output <DIR>': an empty path names no file"},
      {"level2 list and output", {"fetch", "level2", "KTLX", "--list", "-o", "dl"}, fetch(level2, [](auto& r) {
         r.list = true;
         r.output = "dl";
       })},
      {"level3 no product", {"fetch", "level3", "KTLX"}, "<PRODUCT> is required"},
      {"level3 site and product", {"fetch", "level3", "KTLX", "N0B"}, fetch(level3)},
      {"level3 kept as given", {"fetch", "level3", "tlx", "n0b"}, fetch(level3, [](auto& r) {
         // The parser stores site and product as typed, with no change of case and no prefix
         // added, so `tlx` and `n0b` must come back unchanged.
         r.site = "tlx";
         r.product = "n0b";
       })},
      {"level3 count 1001", {"fetch", "level3", "KTLX", "N0B", "-n", "1001"},
       "invalid value '1001' for '--count <COUNT>': 1001 is not in 1..=1000"},
      {"chunks both flags", {"fetch", "chunks", "KTLX", "--keep-chunks", "--list", "-o", "x"},
       fetch(ChunksFetchArgs{"KTLX", "x", true, true})},
      {"chunks output long", {"fetch", "chunks", "KTLX", "--output", "x"}, fetch(ChunksFetchArgs{"KTLX", "x", false, false})},
      {"polling url only", {"fetch", "polling", "https://h/l2"}, fetch(polling)},
      {"polling site", {"fetch", "polling", "https://h/l2", "KTLX"}, fetch(polling, [](auto& r) { r.site = "KTLX"; })},
      {"polling count 100", {"fetch", "polling", "https://h/l2", "-n", "100"}, fetch(polling, [](auto& r) { r.count = 100; })},
      {"polling count 101", {"fetch", "polling", "https://h/l2", "-n", "101"},
       "invalid value '101' for '--count <COUNT>': 101 is not in 1..=100"},
      {"polling interval 249", {"fetch", "polling", "https://h/l2", "--interval-ms", "249"},
       "invalid value '249' for '--interval-ms <INTERVAL_MS>': 249 is not in 250..=18446744073709551615"},
      {"polling interval 250", {"fetch", "polling", "https://h/l2", "--interval-ms", "250"},
       fetch(polling, [](auto& r) { r.interval_ms = 250; })},
      {"polling interval a day", {"fetch", "polling", "https://h/l2", "--interval-ms", "86400000"},
       fetch(polling, [](auto& r) { r.interval_ms = 86400000; })},
      {"polling interval largest", {"fetch", "polling", "https://h/l2", "--interval-ms", "18446744073709551615"},
       fetch(polling, [](auto& r) { r.interval_ms = UINT64_MAX; })},
      {"intl nothing", {"fetch", "intl"}, fetch(intl)},
      {"intl provider", {"fetch", "intl", "smhi"}, fetch(intl, [](auto& r) { r.provider = "smhi"; })},
      {"intl provider site", {"fetch", "intl", "smhi", "se-kir"}, fetch(intl, [](auto& r) {
         r.provider = "smhi";
         r.site = "se-kir";
       })},
      {"intl third positional", {"fetch", "intl", "smhi", "se-kir", "extra"}, "unexpected argument 'extra' found"},
      {"intl list sites", {"fetch", "intl", "smhi", "--list-sites"}, fetch(intl, [](auto& r) {
         r.provider = "smhi";
         r.list_sites = true;
       })},
      {"intl list sites online", {"fetch", "intl", "smhi", "--list-sites", "--online"}, fetch(intl, [](auto& r) {
         r.provider = "smhi";
         // `--online` is accepted just together with `--list-sites`, so both flags are set in this
         // record.
         r.list_sites = r.online = true;
       })},
      {"intl list sites without provider", {"fetch", "intl", "--list-sites"}, "--list-sites requires <PROVIDER>"},
      {"intl list sites with site", {"fetch", "intl", "smhi", "s", "--list-sites"}, "<SITE> excludes --list-sites"},
      {"intl list sites before site", {"fetch", "intl", "--list-sites", "smhi", "s"}, "<SITE> excludes --list-sites"},
      {"intl online without list sites", {"fetch", "intl", "smhi", "--online"}, "--online requires --list-sites"},
      {"intl leap day", {"fetch", "intl", "smhi", "s", "--date", "2024-02-29"}, fetch(intl, [&](auto& r) {
         r.provider = "smhi";
         r.site = "s";
         r.date = leap_day;
       })},
      {"intl 2023-02-29", {"fetch", "intl", "smhi", "s", "--date", "2023-02-29"},
       "invalid value '2023-02-29' for '--date <DATE>': `2023-02-29` is not a day of the calendar"},
      {"intl dotted date", {"fetch", "intl", "smhi", "s", "--date", "29.02.2024"},
       "invalid value '29.02.2024' for '--date <DATE>': `29.02.2024` is not a date (YYYY-MM-DD)"},
      {"intl date without site", {"fetch", "intl", "smhi", "--date", "2024-02-29"}, "--date requires <SITE>"},
      {"intl date and time", {"fetch", "intl", "smhi", "s", "--date", "2024-02-29", "--time", "12:30"}, fetch(intl, [&](auto& r) {
         r.provider = "smhi";
         r.site = "s";
         r.date = leap_day;
         r.time = TimeOfDay{12, 30, 0, 0};
       })},
      {"intl time without date", {"fetch", "intl", "smhi", "s", "--time", "12:30"}, "--time requires --date"},
      {"intl count 100", {"fetch", "intl", "smhi", "s", "-n", "100"}, fetch(intl, [](auto& r) {
         r.provider = "smhi";
         r.site = "s";
         r.count = 100;
       })},
      {"intl count 101", {"fetch", "intl", "smhi", "s", "-n", "101"}, "invalid value '101' for '--count <COUNT>': 101 is not in 1..=100"},
      {"intl count 0", {"fetch", "intl", "smhi", "s", "-n", "0"}, "invalid value '0' for '--count <COUNT>': 0 is not in 1..=100"},
      {"intl -n 1 is the default", {"fetch", "intl", "smhi", "s", "-n", "1"}, fetch(intl, [](auto& r) {
         // No count is set here on purpose of the check: `-n 1` has to give the same record as
         // leaving the option out.
         r.provider = "smhi";
         r.site = "s";
       })},
      {"intl list alone and with date", {"fetch", "intl", "smhi", "s", "--list", "--date", "2024-02-29"}, fetch(intl, [&](auto& r) {
         r.provider = "smhi";
         r.site = "s";
         // `--list` without a date is not refused for `intl`; here it is combined with one to show
         // that listing and date selection do not exclude each other.
         r.list = true;
         r.date = leap_day;
       })},
      {"sites", {"fetch", "sites"}, fetch(SitesFetchArgs{false})},
      {"sites json", {"fetch", "sites", "--json"}, fetch(SitesFetchArgs{true})},
      {"sites json twice", {"fetch", "sites", "--json", "--json"}, "the argument '--json' cannot be used multiple times"},
      {"fetch unknown source", {"fetch", "ftp"}, "unrecognized subcommand 'ftp'"},
      {"fetch option without source", {"fetch", "--list"}, "unexpected argument '--list' found"},
      {"fetch source after --", {"fetch", "--", "level2"}, "unexpected argument 'level2' found"},
  });
}

// The help page of a path, checked as printed: standard output, status 0.
std::string help_of(const Strings& args) {
  auto got = parse(args);
  // This function returns a string, and the ASSERT macros need a void function, so the kind is
  // checked with an EXPECT. Should a command come back instead, `std::get` on the next line throws
  // and ends the test with a failure.
  EXPECT_EQ(got.index(), 1u);
  const Printed& p = std::get<1>(got);
  EXPECT_FALSE(p.to_stderr);
  EXPECT_EQ(p.status, 0);
  return p.text;
}

// A second copy of the root's footer, to be changed together with the one in `Cli::command`. The
// definition has no closing line break; the printed page adds it, hence the one at the end here.
const char* const FOOTER =
    "Exit status: 0 success, 1 failure, 2 invalid arguments, 3 not available in this build.\nGuide: docs/guide/cli.md\n";

// Pins the root page in its short and long forms. The command texts are repeated here rather than
// taken from the tree, so a changed about text or a moved command has to be changed in both
// places.
TEST(CommandTreeHelp, RootListsTheCommandsInOrderAndEndsWithTheFooter) {
  const std::string short_help = help_of({"-h"});
  const std::string long_help = help_of({"--help"});
  EXPECT_TRUE(short_help.starts_with("Inspect, validate, render, fetch, convert and publish weather radar files\n"));
  EXPECT_TRUE(short_help.ends_with(FOOTER));
  EXPECT_TRUE(long_help.ends_with(FOOTER));
  EXPECT_EQ(std::string_view(FOOTER).size(), 112u);  // 111 characters and the closing line break
  // The expected text comes from the definition itself, so comparing the page with it would accept
  // whatever wording stands there. The fixed length is what notices an edit, and it has to be
  // updated along with the text.
  const std::string long_about = Cli::command().long_about;
  EXPECT_EQ(long_about.size(), 391u);
  EXPECT_TRUE(long_help.starts_with(long_about + "\n"));
  // `-h` shows the one-line about; the paragraph on formats belongs to `--help`.
  EXPECT_EQ(short_help.find("Reads NEXRAD Level II"), std::string::npos);
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"info", "Summarize radar files: format, site, time, scan, sweeps and fields"},
      {"dump", "Print every decoded value of a file: metadata, sweeps, fields, and optionally gate data"},
      {"render", "Render one field of one sweep to a PNG image"},
      {"process", "Compute products and write the augmented volume"},
      {"products", "List product IDs available to process in the CLI and Python"},
      {"section", "Reconstruct a vertical cross section or sample a native RHI (JSON options)"},
      {"grid", "Grid one or more radar volumes (JSON options)"},
      {"fetch", "Download radar data: AWS Level II, real-time chunks, Level III, international feeds, polling servers"},
      {"validate", "Decode files and check them; exits 1 when any file fails"},
      {"bench", "Time the decoding of files"},
      {"convert", "Convert a file to NEXRAD Level II, CfRadial 1, ODIM_H5 or FM301"},
      {"publish", "Write volumes into a GR2Analyst polling directory (site folders with dir.list)"},
      {"serve", "Serve a directory, such as a polling directory, over HTTP"}};
  // Search position that moves forward from row to row. A command listed before its predecessor is
  // not found from here, so the loop checks the order as well as the text.
  std::size_t at = 0;
  for (const auto& [name, about] : commands) {
    // Names are padded to a column of 10, the longest name of 8 characters plus two spaces: `info`
    // gets 6 spaces and `validate` gets 2. A name longer than 10 would wrap the unsigned
    // subtraction and make the string constructor throw, so a longer command needs a wider column
    // here.
    const auto line = short_help.find("\n  " + name + std::string(10 - name.size(), ' ') + about + "\n", at);
    ASSERT_NE(line, std::string::npos) << name;
    // Steps past the leading line break alone. The break that closes this row also opens the next
    // one in the search pattern, so skipping the whole match would miss the following command.
    at = line + 1;
  }
  EXPECT_EQ(help_of({"help"}), long_help);
}

// Samples the pages below the root: `help <path>` against the command's own help options, then
// texts, defaults and usage lines of single commands.
TEST(CommandTreeHelp, CommandPages) {
  EXPECT_EQ(help_of({"help", "dump"}), help_of({"dump", "--help"}));
  EXPECT_EQ(help_of({"help", "fetch", "level2"}), help_of({"fetch", "level2", "-h"}));
  const std::string serve = help_of({"serve", "--help"});
  EXPECT_NE(serve.find("--bind <ADDR>"), std::string::npos);
  EXPECT_NE(serve.find("[default: 127.0.0.1:8080]"), std::string::npos);
  EXPECT_NE(serve.find("--max-connections <MAX_CONNECTIONS>"), std::string::npos);
  // The option is accepted on the command line, as the `serve max requests` rows show, yet it must
  // stay out of the help page.
  EXPECT_EQ(serve.find("max-requests"), std::string::npos);
  EXPECT_EQ(serve.find("Exit status"), std::string::npos);  // the footer is the root's alone
  const std::string dump = help_of({"dump", "-h"});
  EXPECT_NE(dump.find("- xradar: xradar 0.12 names and attributes, azimuth-sorted rays (what `xradar.open_*` returns)"),
            std::string::npos);
  // The value texts are aligned to the longest name: `xradar:` is followed by one space and `wmo:`
  // by four, so both texts start in the same column. A longer flavor name would shift the spacing
  // expected here.
  EXPECT_NE(dump.find("- wmo:    The FM301-2022 text, rays in acquisition order"), std::string::npos);
  const std::string convert = help_of({"convert", "--help"});
  // The same alignment with `cfradial1` as the longest value: `odim:` takes six spaces to reach
  // the column that `cfradial1:` reaches with one.
  for (const std::string value : {"- level2:    NEXRAD Archive II (AR2V0006) with Message 31 radials",
                                  "- cfradial1: CfRadial 1.x in classic netCDF", "- odim:      ODIM_H5 polar volume (PVOL) in HDF5",
                                  "- fm301:     WMO FM301 (CfRadial 2) in netCDF-4"}) {
    EXPECT_NE(convert.find(value), std::string::npos) << value;
  }
  const std::string level3 = help_of({"fetch", "level3", "--help"});
  EXPECT_TRUE(level3.starts_with("NEXRAD Level III products from the unidata-nexrad-level3 bucket on AWS\n"));
  // The usage line carries the whole path from the program name down, and positionals stand in the
  // order in which they must be typed.
  EXPECT_NE(level3.find("Usage: mirvok-radar fetch level3 [OPTIONS] <SITE> <PRODUCT>"), std::string::npos);
  const std::string polling = help_of({"fetch", "polling", "--help"});
  EXPECT_NE(polling.find("such as `https://mesonet-nexrad.agron.iastate.edu/level2/raw`"), std::string::npos);
  // Help wins over a missing required argument.
  EXPECT_NE(help_of({"publish", "-h"}).find("Usage: mirvok-radar publish [OPTIONS] --dir <DIR> <FILE>..."), std::string::npos);
}

// Covers the printed outcomes that no table row holds: help shown as a refusal, the version line
// and the full layout of an error.
TEST(CommandTreeHelp, EmptyLinesAndVersion) {
  const std::string root_help = help_of({"-h"});
  auto empty = parse({});
  ASSERT_EQ(empty.index(), 1u);
  EXPECT_TRUE(std::get<1>(empty).to_stderr);
  EXPECT_EQ(std::get<1>(empty).status, 2);
  // An empty line prints the same text as `-h`. The difference lies in the stream and the status,
  // so a script that forgot its arguments sees a failure.
  EXPECT_EQ(std::get<1>(empty).text, root_help);

  auto bare_fetch = parse({"fetch"});
  ASSERT_EQ(bare_fetch.index(), 1u);
  EXPECT_TRUE(std::get<1>(bare_fetch).to_stderr);
  EXPECT_EQ(std::get<1>(bare_fetch).status, 2);
  // `fetch` has its own help on empty, so the page is that of `fetch` and not the root's.
  EXPECT_EQ(std::get<1>(bare_fetch).text, help_of({"fetch", "--help"}));

  EXPECT_EQ(help_of({"--version"}), "mirvok-radar 0.1.0\n");
  EXPECT_EQ(help_of({"-V"}), "mirvok-radar 0.1.0\n");

  auto refused = parse({"info"});
  ASSERT_EQ(refused.index(), 1u);
  // The usage line is that of the command that was reached, here `info`, which tells the user what
  // was missing. This is the one place where prefix, blank lines and closing hint are compared
  // literally.
  EXPECT_EQ(std::get<1>(refused).text,
            "error: <FILE> is required\n\nUsage: mirvok-radar info [OPTIONS] <FILE>...\n\nFor more information, try "
            "'--help'.\n");
  EXPECT_EQ(cmdline::testing::message_of(std::get<1>(parse({"help", "frob"}))), "unrecognized subcommand 'frob'");
}

// Every command of the tree with the words that make its required arguments.
struct Leaf {
  Strings path;
  // Points into the tree that was passed to `leaves`, so that tree has to outlive the list. The
  // tests keep it in a local `root`; calling `leaves(Cli::command())` in a loop head could leave
  // the pointer dangling.
  const cmdline::CommandSpec* spec;
  Strings required;
};

// Walks the tree depth first and collects the commands that have no subcommands of their own.
// `fetch` itself is not collected, but its sources are, with paths such as `fetch level2`.
std::vector<Leaf> leaves(const cmdline::CommandSpec& c, Strings path = {}) {
  std::vector<Leaf> out;
  if (c.subcommands.empty()) {
    Strings required;
    for (const auto& a : c.args) {
      // Optional arguments are left out, so path plus `required` is the shortest line that names
      // each required argument.
      if (!a.required) continue;
      if (a.kind == cmdline::ArgKind::Positional) {
        required.push_back("x");
      } else {
        required.push_back("--" + a.long_name);
        // An option with a closed list of values would refuse `x`, so its first choice is used.
        required.push_back(a.choices.empty() ? "x" : std::string(a.choices[0].name));
      }
    }
    out.push_back({path, &c, required});
  }
  for (const auto& s : c.subcommands) {
    Strings p = path;
    p.push_back(s.name);
    // The nested list is a temporary, so its entries can be moved out. Their `spec` pointers stay
    // valid because they refer to the tree and not to that list.
    for (auto& l : leaves(s, p)) out.push_back(std::move(l));
  }
  return out;
}

// Derives its cases from the tree, so a newly declared option is covered without a new row. One
// that may be repeated has to be named in the condition below, or the test fails.
TEST(CommandTree, NoOptionOrFlagRepeatsUnlessItAccumulates) {
  const auto root = Cli::command();
  std::size_t checked = 0;
  for (const auto& leaf : leaves(root)) {
    for (const auto& a : leaf.spec->args) {
      // Repeating a positional is a different matter: a second word is another file or an
      // unexpected argument, not a repeat.
      if (a.kind == cmdline::ArgKind::Positional) continue;
      // The required words come first so that a missing argument cannot be what gets refused. If
      // the option under test is itself required, it stands on the line three times, which must
      // give the same message.
      Strings once = plus_words(leaf.path, leaf.required);
      Strings given = {"--" + a.long_name};
      // The value need not suit the option. `--date 1 --date 1` has no valid date, and the repeat
      // still has to be what is reported.
      if (a.kind == cmdline::ArgKind::Option) given.push_back(a.choices.empty() ? "1" : std::string(a.choices[0].name));
      Strings args = plus_words(plus_words(once, given), given);
      auto got = parse(args);
      const bool accumulates = a.multiple;
      // States which options may accumulate: `products` wherever it occurs, `field` in `dump` and
      // `sweeps` in `process`. The command matters, because `field` in `render` names a single
      // field. Comparing with `a.multiple` catches both an option that wrongly accumulates and a
      // listed one that no longer does.
      EXPECT_EQ(accumulates, a.id == "products" || (a.id == "field" && leaf.path[0] == "dump") || (a.id == "sweeps" && leaf.path[0] == "process"))
          << a.id;
      if (accumulates) continue;
      ASSERT_EQ(got.index(), 1u) << leaf.path[0] << " " << a.id;
      EXPECT_EQ(cmdline::testing::message_of(std::get<1>(got)),
                "the argument '" + a.display() + "' cannot be used multiple times")
          << leaf.path[0] << " " << a.id;
      ++checked;
    }
  }
  // Guards the loops themselves: if the walk returned few or no commands, the checks above would
  // pass without testing much.
  EXPECT_GT(checked, 100u);
}

// Feeds the same malformed numbers to the integer options in the tree, so they cannot drift apart
// in what they accept as a number.
TEST(CommandTree, EveryIntegerOptionRefusesNonDecimalForms) {
  // Sweep indices follow their own rule (below).
  const std::set<std::string> integers = {"size",  "range-fraction", "iterations", "warmup", "threads",
                                          "max-connections", "max-requests", "count", "interval-ms", "keep", "volume"};
  const auto root = Cli::command();
  std::size_t checked = 0;
  for (const auto& leaf : leaves(root)) {
    for (const auto& a : leaf.spec->args) {
      if (a.kind != cmdline::ArgKind::Option || !integers.contains(a.long_name)) continue;
      // The forms are a leading zero, hexadecimal, a leading space, a value below zero and 2^64,
      // which is one more than the largest unsigned 64-bit number. The last would turn into 0 if
      // the reader let it wrap.
      for (const std::string bad : {"010", "0x10", " 5", "-1", "18446744073709551616"}) {
        // The value is attached with `=`. As a separate word, `-1` would be taken for an option
        // and fail for a missing value, so the number reader would not be reached.
        auto got = parse(plus_words(plus_words(leaf.path, leaf.required), {"--" + a.long_name + "=" + bad}));
        ASSERT_EQ(got.index(), 1u) << a.long_name << " " << bad;
        // Compares the start of the message alone, because the reason after it differs: `010` is
        // refused for its form and `-1` for its range.
        EXPECT_TRUE(cmdline::testing::message_of(std::get<1>(got)).starts_with("invalid value '" + bad + "' for '--" + a.long_name))
            << cmdline::testing::message_of(std::get<1>(got));
      }
      ++checked;
    }
  }
  // Counts options per command, not names: `count` occurs under four `fetch` sources and adds 4.
  // An exact number also notices a name in the set that no longer matches an option.
  EXPECT_EQ(checked, 16u);
}

// Every option that takes sweep indices reads them by one rule: an optional '+' and digits,
// leading zeros allowed, so a number means the same sweep in dump, render, process and in a
// convert or publish sweep list.
TEST(CommandTree, SweepIndicesReadAlikeInEveryOption) {
  // One value and the index it must give. The same cases run against each option in the table
  // below.
  struct Case {
    const char* value;
    std::optional<std::size_t> index;  // none: refused
  };
  // `010` must read as 10, not as octal 8, and this is where sweep indices differ from the integer
  // options, which refuse it. The two long numbers are 2^64 - 1, the largest index in a 64-bit
  // `size_t`, and 2^64, which no longer fits. A lone `+` has no digits and is refused like the
  // empty value.
  const std::vector<Case> cases = {
      {"0", 0},       {"10", 10},         {"010", 10},       {"007", 7},  {"+3", 3},
      {"18446744073709551615", SIZE_MAX}, {"18446744073709551616", {}},   {"0x10", {}},
      {"-1", {}},        {"", {}},    {"+", {}},  {"1e3", {}},
  };
  // How to reach one command's sweep option: the words before the value, a reader for the parsed
  // record, and the refusal.
  struct Option {
    const char* name;
    Strings args;  // the value goes after these
    // Brings the differing record layouts to one optional index. `std::get` throws if the line
    // parsed into another command.
    std::function<std::optional<std::size_t>(const Command&)> read;
    const char* refusal;  // with the value in place of {}
  };
  // Turns an absent or empty list into no index, so a lost value shows up as a failed comparison
  // instead of a call to `front()` on an empty list.
  const auto first = [](const auto& list) -> std::optional<std::size_t> {
    if (!list || list->empty()) return std::nullopt;
    return list->front();
  };
  // The last word of each entry ends in `=`, so that the empty value and `-1` reach the option as
  // its value. `convert` and `publish` read a whole list with ranges such as `5-9`; their refusal
  // therefore speaks of a list, although the values tried here are single indices.
  const std::vector<Option> options = {
      {"dump", {"dump", "x", "--sweep="}, [](const Command& c) { return std::get<DumpArgs>(c.args).sweep; },
       "invalid value '{}' for '--sweep <N>': `{}` is not a sweep index (digits such as 0 or 12)"},
      {"render", {"render", "x", "-o", "o.png", "--sweep="}, [](const Command& c) { return std::get<RenderArgs>(c.args).sweep; },
       "invalid value '{}' for '--sweep <N>': `{}` is not a sweep index (digits such as 0 or 12)"},
      {"process", {"process", "x", "--products", "CREF", "-o", "o.nc", "--sweeps="},
       [&](const Command& c) { return first(std::get<process::ProcessArgs>(c.args).sweeps); },
       "invalid value '{}' for '--sweeps <SWEEPS>': `{}` is not a sweep index (digits such as 0 or 12)"},
      {"convert", {"convert", "x", "--to", "odim", "-o", "o.h5", "--sweeps="},
       [&](const Command& c) -> std::optional<std::size_t> {
         const auto& s = std::get<ConvertArgs>(c.args).edit.sweeps;
         // A single index on the command line is a list of one, so its first entry is the value to
         // compare.
         return s ? std::optional(s->indices.front()) : std::nullopt;
       },
       "invalid value '{}' for '--sweeps <LIST>': `{}` is not a list of sweep indices such as 0,2,5-9"},
      {"publish", {"publish", "x", "--dir", "d", "--sweeps="},
       [&](const Command& c) -> std::optional<std::size_t> {
         const auto& s = std::get<PublishArgs>(c.args).edit.sweeps;
         return s ? std::optional(s->indices.front()) : std::nullopt;
       },
       "invalid value '{}' for '--sweeps <LIST>': `{}` is not a list of sweep indices such as 0,2,5-9"},
  };
  for (const Option& o : options) {
    // Runs 5 options against 12 values, which makes 60 command lines.
    for (const Case& c : cases) {
      Strings args = o.args;
      // Joins the value to the option, as in `--sweep=` and `007` giving `--sweep=007`. `args` is
      // a fresh copy for each case, otherwise the values would pile up on one word.
      args.back() += c.value;
      auto got = parse(args);
      if (c.index) {
        ASSERT_EQ(got.index(), 0u) << o.name << " '" << c.value << "': " << std::get<1>(got).text;
        EXPECT_EQ(o.read(std::get<0>(got).chosen), c.index) << o.name << " '" << c.value << "'";
        continue;
      }
      ASSERT_EQ(got.index(), 1u) << o.name << " '" << c.value << "' accepted";
      // The pattern is chosen at run time, so it needs `fmt::runtime` to get past the compile-time
      // format check. The value goes in twice, once as given and once in the reason.
      EXPECT_EQ(cmdline::testing::message_of(std::get<1>(got)), fmt::format(fmt::runtime(o.refusal), c.value, c.value))
          << o.name;
    }
  }
}

// Definitions built on several threads at once share the default texts and parse alike.
TEST(CommandTree, ParsesOnSeveralThreads) {
  std::vector<std::thread> threads;
  // Atomic because the threads count into it together. The workers make no assertions of their
  // own; the result is judged after they have ended.
  std::atomic<int> accepted{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto got = parse({"process", "in", "--products", "CREF", "-o", "out"});
        // `--threshold-dbz` is not on the line, so this value has to come from the declared
        // default. The exact comparison works because the text 18.3 and the literal `18.3f` round
        // to the same float. A default damaged by another thread would lower the count.
        if (got.index() == 0 && std::get<process::ProcessArgs>(std::get<0>(got).chosen.args).threshold_dbz == 18.3f) ++accepted;
      }
    });
  }
  // Joining comes before the total is read, and a thread still joinable at its destruction would
  // end the program.
  for (auto& t : threads) t.join();
  // 4 threads with 20 lines each give 80 when no parse fails.
  EXPECT_EQ(accepted.load(), 80);
}

// Fills `Matches` by hand to reach the read-back refusals. On a real command line the parser
// answers first, with its own wording: `frob` gives `unrecognized subcommand` there and `wasn't
// recognized` here.
TEST(CommandTreeReadBack, HandMadeResults) {
  using cmdline::Matches;
  {
    Matches m;
    EXPECT_EQ(Cli::from_matches(m).error().message, "a subcommand is required but one was not provided");
  }
  {
    Matches m;
    m.subcommand_name = "frob";
    m.subcommand = std::make_unique<Matches>();
    EXPECT_EQ(Cli::from_matches(m).error().message, "the subcommand 'frob' wasn't recognized");
  }
  {
    Matches fetch;
    // `FetchSource` repeats the checks of `Command` one level down, with the same two messages for
    // a missing and an unknown name.
    EXPECT_EQ(FetchSource::from_matches(fetch).error().message, "a subcommand is required but one was not provided");
    fetch.subcommand_name = "ftp";
    fetch.subcommand = std::make_unique<Matches>();
    EXPECT_EQ(FetchSource::from_matches(fetch).error().message, "the subcommand 'ftp' wasn't recognized");
  }
  {
    // A declared name carrying the mark of an undeclared subcommand is not the declared one.
    Matches fetch;
    fetch.subcommand_name = "sites";
    fetch.subcommand = std::make_unique<Matches>();
    fetch.subcommand->put("", std::string("x"));
    // `json` is supplied so that the record would be complete; the refusal can then be due to
    // nothing but the mark.
    fetch.subcommand->put("json", true);
    EXPECT_EQ(FetchSource::from_matches(fetch).error().message, "the subcommand 'sites' wasn't recognized");
  }
  {
    Matches fetch;
    fetch.subcommand_name = "chunks";
    fetch.subcommand = std::make_unique<Matches>();
    fetch.subcommand->put("site", std::string("KTLX"));
    fetch.subcommand->put("output", std::filesystem::path("."));
    // Flags must have an entry even when they were not given, so a missing one is an error and not
    // false. The message names the entry with an underscore, `keep_chunks`, and not the option
    // `--keep-chunks`.
    EXPECT_EQ(FetchSource::from_matches(fetch).error().message,
              "the following required argument was not provided: keep_chunks");
  }
  {
    Matches m;
    m.subcommand_name = "dump";
    m.subcommand = std::make_unique<Matches>();
    m.subcommand->put("file", std::filesystem::path("x"));
    // The error comes from `DumpArgs` and has to pass through `Command` and `Cli` with its text
    // unchanged.
    EXPECT_EQ(Cli::from_matches(m).error().message, "the following required argument was not provided: json");
  }
  {
    Matches m;
    m.put("dir", std::filesystem::path("d"));
    m.put("bind", std::string("127.0.0.1:8080"));
    // The option has a default of 32, yet the missing entry is refused: defaults are filled in
    // while parsing and not during read-back. The record is read directly here, so the entries sit
    // in `m` itself without a subcommand.
    EXPECT_EQ(ServeArgs::from_matches(m).error().message,
              "the following required argument was not provided: max_connections");
  }
}

}  // namespace
}  // namespace mirvok_radar_cli
