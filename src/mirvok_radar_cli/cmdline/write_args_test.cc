// Argv tables for the process, section/grid, convert and publish records and the option groups
// they take in: each row is parsed on a bare command carrying one record and read back.
#include <gtest/gtest.h>

#include "mirvok_radar_cli/cmdline/mapping_args.h"
#include "mirvok_radar_cli/cmdline/process_args.h"
#include "mirvok_radar_cli/cmdline/test_support.h"
#include "mirvok_radar_cli/cmdline/write_args.h"

namespace mirvok_radar_cli {
namespace {

using cmdline::testing::bare_command;
using cmdline::testing::parse_record;
using Strings = std::vector<std::string>;

// One table row. The alternative held by `expect` decides what is checked: a record means the argv
// must parse to exactly that, a string means it must be refused with exactly that text.
template <class R>
struct RecordRow {
  const char* name;
  Strings argv;
  std::variant<R, std::string> expect;  // the record, or the refusal's message
};

// Parses each row and compares the result with the expectation. A row accepted where a refusal was
// due, or the reverse, ends the whole table, because ASSERT returns from this function and the
// std::get that follows would throw on the wrong alternative. A plain mismatch of text or record
// only marks the row, and the next rows still run.
template <class R>
void check(const std::vector<RecordRow<R>>& rows) {
  for (const auto& row : rows) {
    auto got = parse_record<R>(row.argv);
    if (const auto* message = std::get_if<std::string>(&row.expect)) {
      ASSERT_EQ(got.index(), 1u) << row.name << ": accepted";
      EXPECT_EQ(std::get<1>(got), *message) << row.name;
    } else {
      // The streamed std::get<1> is evaluated only when the assertion fails. That is just when the
      // result holds a message, so it cannot throw for an accepted row.
      ASSERT_EQ(got.index(), 0u) << row.name << ": " << std::get<1>(got);
      EXPECT_TRUE(std::get<0>(got) == std::get<0>(row.expect)) << row.name;
    }
  }
}

// Takes the record by value and returns the changed copy, so a shared `base` stays as it was for
// the later rows. A row therefore states only how it differs: `r.chunks = true` expects the base
// record with that one field changed.
template <class R, class F>
R with(R r, F&& f) {
  f(r);
  return r;
}

// The record that PROCESS must parse to. Fields not set here keep the initial values of the
// record, so the "defaults" row fails if a declared option default and the initial value of its
// field drift apart.
process::ProcessArgs process_base() {
  process::ProcessArgs r;
  r.file = "in.ar2v";
  r.products = {"CREF", "VIL"};
  r.output = "out.nc";
  return r;
}

// The shortest argv that holds every required option. It must stay in step with process_base(),
// since rows append to it and expect the rest of the record unchanged.
const Strings PROCESS = {"in.ar2v", "--products", "CREF,VIL", "-o", "out.nc"};

// Copies `a`, so the shared argv constants are not altered. The extra words land after the
// required ones, which is why appending `--output x` to PROCESS tests a repeated option: `-o
// out.nc` is already there.
Strings plus(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `--products` and `--sweeps` may be repeated here and add up in order: `0,2` and then `5` gives
// {0, 2, 5}. Sweeps are single indices in this command, so `0-3` is refused although convert takes
// it. Single-valued options and flags are refused the second time, even with an equal value. A
// word that starts with a dash does not serve as the threshold's value, so -5 has to be attached
// with an equals sign.
TEST(ProcessArgs, ArgvTable) {
  using process::ProcessArgs;
  const auto base = process_base();
  check<ProcessArgs>({
      {"defaults", PROCESS, base},
      {"products accumulate", {"in.ar2v", "--products", "CREF", "--products", "VIL,ET", "-o", "out.nc"},
       with(base, [](auto& r) { r.products = {"CREF", "VIL", "ET"}; })},
      {"products keep repeats", {"in.ar2v", "--products", "CREF,CREF", "-o", "out.nc"},
       with(base, [](auto& r) { r.products = {"CREF", "CREF"}; })},
      {"sweeps accumulate", plus(PROCESS, {"--sweeps", "0,2", "--sweeps", "5"}),
       with(base, [](auto& r) { r.sweeps = std::vector<std::size_t>{0, 2, 5}; })},
      {"sweeps range refused", plus(PROCESS, {"--sweeps", "0-3"}),
       "invalid value '0-3' for '--sweeps <SWEEPS>': `0-3` is not a sweep index (digits such as 0 or 12)"},
      {"sweeps empty item refused", plus(PROCESS, {"--sweeps", "1,,2"}),
       "invalid value '' for '--sweeps <SWEEPS>': `` is not a sweep index (digits such as 0 or 12)"},
      {"to alias", plus(PROCESS, {"--to", "nexrad"}), with(base, [](auto& r) { r.to = backend::OutputFormat::Level2; })},
      {"to cfradial2", plus(PROCESS, {"--to", "cfradial2"}), base},
      {"to case counts", plus(PROCESS, {"--to", "NEXRAD"}),
       "invalid value 'NEXRAD' for '--to <TO>'\n  [possible values: level2, cfradial1, odim, fm301]"},
      {"band", plus(PROCESS, {"--band", "c"}), with(base, [](auto& r) { r.band = "c"; })},
      {"band case counts", plus(PROCESS, {"--band", "S"}), "invalid value 'S' for '--band <BAND>'\n  [possible values: s, c, x]"},
      {"negative threshold as a word", plus(PROCESS, {"--threshold-dbz", "-5"}),
       "a value is required for '--threshold-dbz <THRESHOLD_DBZ>' but none was supplied"},
      {"negative threshold with equals", plus(PROCESS, {"--threshold-dbz=-5"}),
       with(base, [](auto& r) { r.threshold_dbz = -5.0f; })},
      {"levels", plus(PROCESS, {"--freezing-level-m", "4000", "--minus20c-level-m", "7000.5"}),
       with(base, [](auto& r) {
         // Both numbers have an exact float form, so the equality of the records needs no
         // tolerance. Values added to these tables should keep to that.
         r.freezing_level_m = 4000.0f;
         r.minus20c_level_m = 7000.5f;
       })},
      {"float hex refused", plus(PROCESS, {"--height-m", "0x10"}),
       "invalid value '0x10' for '--height-m <HEIGHT_M>': `0x10` is not a decimal number"},
      {"dealias volume with previous", plus(PROCESS, {"--dealias-method", "volume", "--previous", "p.ar2v",
                                                      "--environment-profile", "w.json"}),
       with(base, [](auto& r) {
         // The method and the two paths are independent fields: each keeps its own text, and no
         // file is opened while parsing, so the names need not exist.
         r.dealias_method = "volume";
         r.previous = "p.ar2v";
         r.environment_profile = "w.json";
       })},
      {"flags", plus(PROCESS, {"--overwrite", "--strict", "--force", "--all-stations"}), with(base, [](auto& r) {
         // `all_stations` sits in the nested input group while the other three belong to the
         // record itself, so this row also shows that the group is read back into its place.
         r.overwrite = r.strict = r.force = r.input.all_stations = true;
       })},
      {"no products", {"in.ar2v", "-o", "out.nc"}, "--products is required"},
      {"no output", {"in.ar2v", "--products", "CREF"}, "--output is required"},
      {"no file", {"--products", "CREF", "-o", "out.nc"}, "<FILE> is required"},
      {"second operand", plus(PROCESS, {"other"}), "unexpected argument 'other' found"},
      {"to twice", plus(PROCESS, {"--to", "odim", "--to", "odim"}), "the argument '--to <TO>' cannot be used multiple times"},
      {"output twice", plus(PROCESS, {"--output", "x"}), "the argument '--output <OUTPUT>' cannot be used multiple times"},
      {"overwrite twice", plus(PROCESS, {"--overwrite", "--overwrite"}),
       "the argument '--overwrite' cannot be used multiple times"},
      {"flag with a value", plus(PROCESS, {"--force=false"}),
       "unexpected value 'false' for '--force' found; no more were expected"},
      {"station and all stations", plus(PROCESS, {"--all-stations", "--station", "ITOK"}),
       "--station excludes --all-stations"},
      {"option as a value", {"in.ar2v", "--products", "CREF", "-o", "--force"},
       "a value is required for '--output <OUTPUT>' but none was supplied"},
      {"empty path", {"in.ar2v", "--products", "CREF", "-o", ""},
       "invalid value '' for '--output <OUTPUT>': an empty path names no file"},
  });
}

// The braces fill MappingArgs in field order: the input files, the options file, the output and
// the force flag. Files keep their order and their repeats. How many files suit a section or a
// grid is not the parser's concern, so two files with `s.json` pass. This record does not carry
// the station group, and its options are therefore unknown here rather than merely unused.
TEST(MappingArgs, ArgvTable) {
  using mapping::MappingArgs;
  check<MappingArgs>({
      {"section", {"a.ar2v", "--options", "s.json", "-o", "out.json"}, MappingArgs{{"a.ar2v"}, "s.json", "out.json", false}},
      {"grid three files forced", {"a.h5", "b.h5", "c.h5", "--options", "g.json", "--output", "grid.json", "--force"},
       MappingArgs{{"a.h5", "b.h5", "c.h5"}, "g.json", "grid.json", true}},
      {"duplicate file kept", {"a.h5", "a.h5", "--options", "g.json", "-o", "o"}, MappingArgs{{"a.h5", "a.h5"}, "g.json", "o", false}},
      {"two files pass the parser", {"a.ar2v", "b.ar2v", "--options", "s.json", "-o", "o"},
       MappingArgs{{"a.ar2v", "b.ar2v"}, "s.json", "o", false}},
      {"no file", {"--options", "g.json", "-o", "out.json"}, "<FILES> is required"},
      {"no options", {"a.h5", "-o", "out.json"}, "--options is required"},
      {"options twice", {"a", "--options", "g", "--options", "h", "-o", "o"},
       "the argument '--options <OPTIONS>' cannot be used multiple times"},
      {"force twice", {"a", "--options", "g", "-o", "o", "--force", "--force"},
       "the argument '--force' cannot be used multiple times"},
      {"no station option", {"a", "--options", "g", "-o", "o", "--station", "X"}, "unexpected argument '--station' found"},
      {"no all-stations option", {"a", "--options", "g", "-o", "o", "--all-stations"},
       "unexpected argument '--all-stations' found"},
  });
}

// The record that CONVERT must parse to. Everything not set here, such as the empty optionals and
// the option groups, is expected at its initial value.
ConvertArgs convert_base() {
  ConvertArgs r;
  r.inputs = {"a.ar2v"};
  r.to = backend::OutputFormat::Fm301;
  r.output = "out.nc";
  return r;
}

// `--to` is part of the shortest argv because convert requires it: the "no to" row is refused even
// though the field itself starts as Fm301. The process command differs, as it falls back to fm301.
const Strings CONVERT = {"a.ar2v", "--to", "fm301", "-o", "out.nc"};

// Covers the options that convert declares itself. The refusal of `--chunks` with `--gzip` reads
// the same in either order, and `-f` counts as a use of `--force`, so giving both is a repeat. For
// `--threads` the rows sit on both edges of the range: 1 and 1024 pass, 0 and 1025 do not. Volume
// 0 is a real index and must come back as a set optional, not as an empty one.
TEST(ConvertArgs, ArgvTable) {
  using backend::OutputFormat;
  const auto base = convert_base();
  // Builds the expectation for the alias rows, which differ from `base` in the format alone.
  // Aliases are folded into the enum while parsing, so `nexrad` and `ar2v` both read back as
  // Level2 and later code cannot tell which word was typed.
  const auto to = [&](OutputFormat f) { return with(base, [f](auto& r) { r.to = f; }); };
  check<ConvertArgs>({
      {"defaults", CONVERT, base},
      {"cfradial2", {"a.ar2v", "--to", "cfradial2", "-o", "out.nc"}, base},
      {"nexrad", {"a.ar2v", "--to", "nexrad", "-o", "out.nc"}, to(OutputFormat::Level2)},
      {"ar2v", {"a.ar2v", "--to", "ar2v", "-o", "out.nc"}, to(OutputFormat::Level2)},
      {"odim_h5", {"a.ar2v", "--to", "odim_h5", "-o", "out.nc"}, to(OutputFormat::Odim)},
      {"odim-h5", {"a.ar2v", "--to=odim-h5", "-o", "out.nc"}, to(OutputFormat::Odim)},
      {"cfradial", {"a.ar2v", "--to", "cfradial", "-o", "out.nc"}, to(OutputFormat::CfRadial1)},
      {"ODIM refused", {"a.ar2v", "--to", "ODIM", "-o", "out.nc"},
       "invalid value 'ODIM' for '--to <FORMAT>'\n  [possible values: level2, cfradial1, odim, fm301]"},
      {"merge keeps order", {"b.h5", "a.h5", "--merge", "--to", "odim", "-o", "m.h5"}, with(base, [](auto& r) {
         // The input list is replaced as a whole, with b before a. The order given must survive
         // parsing, and a parser that sorted the names would fail this row.
         r.inputs = {"b.h5", "a.h5"};
         r.merge = true;
         r.to = backend::OutputFormat::Odim;
         r.output = "m.h5";
       })},
      {"chunks", plus(CONVERT, {"--chunks"}), with(base, [](auto& r) { r.chunks = true; })},
      {"chunks then gzip", plus(CONVERT, {"--chunks", "--gzip"}), "--chunks excludes --gzip"},
      {"gzip then chunks", plus(CONVERT, {"--gzip", "--chunks"}), "--chunks excludes --gzip"},
      {"threads 1", plus(CONVERT, {"--threads", "1"}), with(base, [](auto& r) { r.threads = 1u; })},
      {"threads 1024", plus(CONVERT, {"--threads", "1024"}), with(base, [](auto& r) { r.threads = 1024u; })},
      {"threads 0", plus(CONVERT, {"--threads", "0"}), "invalid value '0' for '--threads <N>': 0 is not in 1..=1024"},
      {"threads 1025", plus(CONVERT, {"--threads", "1025"}), "invalid value '1025' for '--threads <N>': 1025 is not in 1..=1024"},
      {"output long", {"a.ar2v", "--to", "fm301", "--output", "out.nc"}, base},
      {"output attached", {"a.ar2v", "--to", "fm301", "-oout.nc"}, base},
      {"force short", plus(CONVERT, {"-f"}), with(base, [](auto& r) { r.force = true; })},
      {"force long", plus(CONVERT, {"--force"}), with(base, [](auto& r) { r.force = true; })},
      {"force twice across forms", plus(CONVERT, {"-f", "--force"}), "the argument '--force' cannot be used multiple times"},
      {"volume 0", plus(CONVERT, {"--volume", "0"}), with(base, [](auto& r) { r.volume = std::size_t{0}; })},
      {"negative volume", plus(CONVERT, {"--volume=-1"}),
       "invalid value '-1' for '--volume <N>': -1 is not in 0..=18446744073709551615"},
      {"site kept", plus(CONVERT, {"--site", "kTlX"}), with(base, [](auto& r) { r.site = "kTlX"; })},
      {"no to", {"a.ar2v", "-o", "out.nc"}, "--to is required"},
      {"no output", {"a.ar2v", "--to", "fm301"}, "--output is required"},
      {"no input", {"--to", "fm301", "-o", "out.nc"}, "<FILE> is required"},
  });
}

// Tests the shared groups through convert as their host. `--sweeps` is a single list here, with
// ranges expanded in place: `0,2,5-7` becomes {0, 2, 5, 6, 7}, while order and repeats are kept. A
// falling range is refused instead of being read as empty. `0-4096` would be 4097 indices and is
// over the cap. In the wrapping row the range alone has 2^64 members, a count that becomes 0 in 64
// bits, so the cap must hold without trusting that sum.
TEST(Level2AndEditGroups, ArgvTable) {
  const auto base = convert_base();
  using backend::Level2Compression;
  using backend::Level2Quantization;
  check<ConvertArgs>({
      {"compression none", plus(CONVERT, {"--level2-compression", "none"}),
       with(base, [](auto& r) { r.level2.level2_compression = Level2Compression::None; })},
      {"quantization standard", plus(CONVERT, {"--quantization", "standard"}),
       with(base, [](auto& r) { r.level2.quantization = Level2Quantization::Standard; })},
      {"compression gzip", plus(CONVERT, {"--level2-compression", "gzip"}),
       "invalid value 'gzip' for '--level2-compression <LEVEL2_COMPRESSION>'\n  [possible values: bzip2, none]"},
      {"quantization case", plus(CONVERT, {"--quantization", "Precise"}),
       "invalid value 'Precise' for '--quantization <QUANTIZATION>'\n  [possible values: precise, compatible, standard]"},
      {"nyquist", plus(CONVERT, {"--nyquist", "26.5", "--unambiguous-range", "466000"}), with(base, [](auto& r) {
         // 26.5 and 466000 are exact as floats, which lets the comparison be plain equality.
         r.level2.nyquist = 26.5f;
         r.level2.unambiguous_range = 466000.0f;
       })},
      {"nyquist word", plus(CONVERT, {"--nyquist", "fast"}), "invalid value 'fast' for '--nyquist <M/S>': `fast` is not a decimal number"},
      {"level2 flags", plus(CONVERT, {"--drop-negative-range-gates", "--strict"}), with(base, [](auto& r) {
         // `strict` here is the field of the Level II group. The process record has a field of the
         // same name of its own, set by the same spelling.
         r.level2.drop_negative_range_gates = r.level2.strict = true;
       })},
      {"sweeps list", plus(CONVERT, {"--sweeps", "0,2,5-7"}),
       with(base, [](auto& r) { r.edit.sweeps = SweepList{{0, 2, 5, 6, 7}}; })},
      {"sweeps order", plus(CONVERT, {"--sweeps", "3,1"}), with(base, [](auto& r) { r.edit.sweeps = SweepList{{3, 1}}; })},
      {"sweeps repeat", plus(CONVERT, {"--sweeps", "4,4"}), with(base, [](auto& r) { r.edit.sweeps = SweepList{{4, 4}}; })},
      {"sweeps range", plus(CONVERT, {"--sweeps", "0-3"}), with(base, [](auto& r) { r.edit.sweeps = SweepList{{0, 1, 2, 3}}; })},
      {"sweeps falling", plus(CONVERT, {"--sweeps", "7-3"}),
       "invalid value '7-3' for '--sweeps <LIST>': `7-3` is not a list of sweep indices such as 0,2,5-9"},
      {"sweeps over cap", plus(CONVERT, {"--sweeps", "0-4096"}),
       "invalid value '0-4096' for '--sweeps <LIST>': `0-4096` is not a list of sweep indices such as 0,2,5-9"},
      {"sweeps wrapping range", plus(CONVERT, {"--sweeps", "5,0-18446744073709551615"}),
       "invalid value '5,0-18446744073709551615' for '--sweeps <LIST>': `5,0-18446744073709551615` is not a list of "
       "sweep indices such as 0,2,5-9"},
      {"sweeps twice", plus(CONVERT, {"--sweeps", "1", "--sweeps", "2"}),
       "the argument '--sweeps <LIST>' cannot be used multiple times"},
      {"edit flags", plus(CONVERT, {"--sweeps-in-time-order", "--split-scan-cycles"}), with(base, [](auto& r) {
         // The two flags are independent fields of the edit group, and setting both in one row
         // shows that the parser does not treat them as excluding each other.
         r.edit.sweeps_in_time_order = r.edit.split_scan_cycles = true;
       })},
      {"southern position as a word", plus(CONVERT, {"--position", "-33.95,151.18,50"}),
       with(base, [](auto& r) { r.edit.position = backend::SitePosition{-33.95, 151.18, 50}; })},
      {"position out of range", plus(CONVERT, {"--position", "91,0,0"}),
       "invalid value '91,0,0' for '--position <LAT,LON,HEIGHT>': `91,0,0`: latitude within 90 degrees, longitude "
       "within 360 and a finite height"},
      {"position two numbers", plus(CONVERT, {"--position", "10,20"}),
       "invalid value '10,20' for '--position <LAT,LON,HEIGHT>': `10,20` is not LAT,LON,HEIGHT (three numbers)"},
      {"position and position-from", plus(CONVERT, {"--position", "1,2,3", "--position-from", "other.ar2v"}),
       "--position excludes --position-from"},
      {"position-from then position", plus(CONVERT, {"--position-from", "other.ar2v", "--position", "1,2,3"}),
       "--position excludes --position-from"},
      {"position-from", plus(CONVERT, {"--position-from", "other.ar2v"}),
       with(base, [](auto& r) { r.edit.position_from = "other.ar2v"; })},
      {"station", plus(CONVERT, {"--station", "ITOK"}), with(base, [](auto& r) { r.input.station = "ITOK"; })},
      {"station number is text", plus(CONVERT, {"--station", "47"}), with(base, [](auto& r) { r.input.station = "47"; })},
      {"station then all", plus(CONVERT, {"--station", "ITOK", "--all-stations"}), "--station excludes --all-stations"},
      {"station without value", plus(CONVERT, {"--station"}), "a value is required for '--station <ID>' but none was supplied"},
  });
}

// `keep` is left alone here, so the "defaults" row holds the parsed default to the field's initial
// value of 30.
PublishArgs publish_base() {
  PublishArgs r;
  r.inputs = {"x.ar2v"};
  r.dir = "polldir";
  return r;
}

// The range of `--keep` is that of a 32-bit unsigned number without zero. 4294967295 is the last
// value accepted. 4294967296 is 2^32 and would turn into 0 if it were narrowed before the range
// check, so the message must still show the full number. `--dir=` counts as an option given with
// an empty value, which is a different refusal from leaving `--dir` out.
TEST(PublishArgs, ArgvTable) {
  const auto base = publish_base();
  const Strings publish = {"x.ar2v", "--dir", "polldir"};
  check<PublishArgs>({
      {"defaults", publish, base},
      {"keep 1", plus(publish, {"--keep", "1"}), with(base, [](auto& r) { r.keep = 1; })},
      {"keep max", plus(publish, {"--keep", "4294967295"}), with(base, [](auto& r) { r.keep = 4294967295u; })},
      {"keep 0", plus(publish, {"--keep", "0"}), "invalid value '0' for '--keep <KEEP>': 0 is not in 1..=4294967295"},
      {"keep above", plus(publish, {"--keep", "4294967296"}),
       "invalid value '4294967296' for '--keep <KEEP>': 4294967296 is not in 1..=4294967295"},
      {"threads 1024", plus(publish, {"--threads", "1024"}), with(base, [](auto& r) { r.threads = 1024u; })},
      {"threads 1025", plus(publish, {"--threads", "1025"}), "invalid value '1025' for '--threads <N>': 1025 is not in 1..=1024"},
      {"site merge no-site-config", plus(publish, {"--site", "KTLX", "--merge", "--no-site-config"}), with(base, [](auto& r) {
         // A site, a merge and the site-config switch together are accepted, as none of the three
         // rules out another.
         r.site = "KTLX";
         r.merge = r.no_site_config = true;
       })},
      {"groups", plus(publish, {"--quantization", "compatible", "--sweeps", "0-1", "--all-stations"}), with(base, [](auto& r) {
         // Takes one option from each of the three shared groups, to show that publish carries
         // them all and reads each back into its own member. The sweep range `0-1` expands to {0,
         // 1} as it does for convert.
         r.level2.quantization = backend::Level2Quantization::Compatible;
         r.edit.sweeps = SweepList{{0, 1}};
         r.input.all_stations = true;
       })},
      {"no dir", {"x.ar2v"}, "--dir is required"},
      {"no input", {"--dir", "polldir"}, "<FILE> is required"},
      {"empty dir", {"x.ar2v", "--dir="}, "invalid value '' for '--dir <DIR>': an empty path names no file"},
      {"keep twice", plus(publish, {"--keep", "3", "--keep", "3"}), "the argument '--keep <KEEP>' cannot be used multiple times"},
  });
}

// Every integer option other than sweep indices refuses octal-looking, hexadecimal, blank-led, negative and 2^64 values.
TEST(IntegerOptions, RefuseEveryNonDecimalForm) {
  // Pairs each option with an argv that is otherwise complete, so the refusal can come only from
  // the bad number and not from a missing required option. A new integer option belongs in one of
  // these two tables.
  const std::vector<std::pair<std::string, Strings>> convert_options = {{"--volume", CONVERT}, {"--threads", CONVERT}};
  const std::vector<std::pair<std::string, Strings>> publish_options = {{"--keep", {"x", "--dir", "d"}},
                                                                        {"--threads", {"x", "--dir", "d"}}};
  // Checks only the start of the message, because the end differs between options with their
  // ranges. An ASSERT in here leaves the lambda alone, so the remaining options are still tried
  // after a failure.
  const auto refused = [](auto parse, const std::string& option, const Strings& base) {
    // These are the forms that looser number readers let through. The C function strtoull with
    // base 0 reads `010` as 8 and `0x10` as 16, skips the blank before 5 and turns -1 into the
    // largest value. The last entry is 2^64, one more than 64 bits can hold.
    for (const std::string bad : {"010", "0x10", " 5", "-1", "18446744073709551616"}) {
      // The value is attached with an equals sign so that -1 reaches the number check. As a word
      // of its own it would be refused earlier, as a missing value.
      auto got = parse(plus(base, {option + "=" + bad}));
      ASSERT_EQ(got.index(), 1u) << option << " " << bad;
      EXPECT_TRUE(std::get<1>(got).starts_with("invalid value '" + bad + "' for '" + option)) << std::get<1>(got);
    }
    // A separate negative word is never taken as the value.
    auto got = parse(plus(base, {option, "-1"}));
    ASSERT_EQ(got.index(), 1u);
    EXPECT_TRUE(std::get<1>(got).starts_with("a value is required for '" + option)) << std::get<1>(got);
  };
  // parse_record is a template and cannot be passed by its bare name, so a small lambda fixes the
  // record type and `refused` can serve both commands.
  for (const auto& [o, b] : convert_options) refused([](Strings a) { return parse_record<ConvertArgs>(a); }, o, b);
  for (const auto& [o, b] : publish_options) refused([](Strings a) { return parse_record<PublishArgs>(a); }, o, b);
}

// Help lists the options in declaration order with value names, defaults and the help line of
// every value; aliases never appear.
TEST(WriteArgsHelp, ListsOptionsInDeclarationOrder) {
  const auto help = cmdline::render_help(bare_command<ConvertArgs>(), {}, false);
  // The groups appear at the places where the command takes them in: the Level II and edit options
  // between `--volume` and `--threads`, the station options at the end. Moving a group in the
  // declaration changes this list.
  const std::vector<std::string> order = {
      "<FILE>...",  "--to <FORMAT>", "-o, --output <PATH>", "--chunks", "--merge", "--volume <N>",
      "--level2-compression <LEVEL2_COMPRESSION>", "--quantization <QUANTIZATION>", "--nyquist <M/S>",
      "--unambiguous-range <M>", "--drop-negative-range-gates", "--strict", "--sweeps <LIST>",
      "--sweeps-in-time-order", "--split-scan-cycles", "--position <LAT,LON,HEIGHT>", "--position-from <FILE>",
      "--threads <N>", "--gzip", "--site <ID>", "-f, --force", "--station <ID>", "--all-stations"};
  // Each search starts at the previous hit, so a name that is printed too early is not found again
  // and the test stops there. Starting at the hit itself cannot match the same place twice, since
  // no name in the list is a prefix of the one before it.
  std::size_t at = 0;
  for (const auto& name : order) {
    const auto found = help.find(name, at);
    ASSERT_NE(found, std::string::npos) << name << " after " << at << "\n" << help;
    at = found;
  }
  // The runs of blanks are part of the expectation: the descriptions line up behind the longest
  // value name. `cfradial1:` has 10 characters and one blank, so `level2:` with 7 gets four. A
  // longer format name would shift every line of that table and break these strings.
  for (const std::string shown :
       {"- level2:    NEXRAD Archive II (AR2V0006) with Message 31 radials", "- fm301:     WMO FM301 (CfRadial 2) in netCDF-4",
        "- bzip2: bzip2-compressed LDM records, as the NWS and most polling servers distribute Level II",
        "- standard:   NOAA's current codings where they hold every value, else as `compatible`",
        "[default: bzip2]", "[default: precise]", "the S, I and E files of the unidata-nexrad-level2-chunks bucket"}) {
    EXPECT_NE(help.find(shown), std::string::npos) << shown;
  }
  // Looks for the two shapes an alias would take, a line of its own in the value table or an entry
  // in a comma-separated list. A search for the bare word would be wrong, because the help for
  // `--chunks` rightly contains `nexrad` within a bucket name.
  for (const std::string alias : {"nexrad", "ar2v", "odim-h5", "odim_h5", "cfradial2"}) {
    EXPECT_EQ(help.find("- " + alias + ":"), std::string::npos) << alias;
    EXPECT_EQ(help.find(alias + ","), std::string::npos) << alias;
  }
  const auto process_help = cmdline::render_help(bare_command<process::ProcessArgs>(), {}, false);
  // Defaults are expected in their short decimal form, 18.3 and 3000 without trailing zeros. The
  // band values stand on one line in brackets, unlike the convert formats, which have a
  // description each.
  for (const std::string shown : {"[default: 18.3]", "[default: 3000]", "[default: fm301]", "[default: region]",
                                  "[possible values: s, c, x]"}) {
    EXPECT_NE(process_help.find(shown), std::string::npos) << shown;
  }
  // The default is matched together with its help sentence, so a 30 printed for some other option
  // could not satisfy it.
  const auto publish_help = cmdline::render_help(bare_command<PublishArgs>(), {}, false);
  EXPECT_NE(publish_help.find("Volumes to keep listed in each site's dir.list [default: 30]"), std::string::npos)
      << publish_help;
}

// Parse results that did not come from the declarations fail the read-back at the first
// non-optional id, in field order.
TEST(WriteArgsReadBack, MissingIdsAreNamed) {
  using cmdline::Matches;
  {
    // With nothing put at all, the message names the flag and not the station, because an absent
    // station is a legal state while a flag must have a value of true or false.
    Matches m;
    EXPECT_EQ(InputArgs::from_matches(m).error().message, "the following required argument was not provided: all_stations");
  }
  {
    // Everything is supplied up to the dealias method, so that is the id named. The products were
    // not put either, yet the message does not mention them.
    Matches m;
    m.put("file", std::filesystem::path("in"));
    m.put("output", std::filesystem::path("o"));
    m.put("to", backend::OutputFormat::Fm301);
    m.put("overwrite", false);
    m.put("threshold_dbz", 18.3f);
    m.put("height_m", 3000.0f);
    EXPECT_EQ(process::ProcessArgs::from_matches(m).error().message,
              "the following required argument was not provided: dealias_method");
  }
  {
    // A single path put under `files` is enough to get past the list of inputs, and the options
    // file is the next id asked for.
    Matches m;
    m.put("files", std::filesystem::path("a"));
    EXPECT_EQ(mapping::MappingArgs::from_matches(m).error().message,
              "the following required argument was not provided: options");
  }
  {
    // The missing id belongs to the nested Level II group, whose compression is present. Its error
    // must come out of ConvertArgs unchanged, with nothing added about the outer record.
    Matches m;
    m.put("to", backend::OutputFormat::Odim);
    m.put("output", std::filesystem::path("o"));
    m.put("chunks", false);
    m.put("merge", false);
    m.put("level2_compression", backend::Level2Compression::Bzip2);
    EXPECT_EQ(ConvertArgs::from_matches(m).error().message,
              "the following required argument was not provided: quantization");
  }
  {
    // The first gap after `dir` is `keep`. Its default normally comes from the declaration, so the
    // read-back does not fall back to the initial 30 of the field.
    Matches m;
    m.put("dir", std::filesystem::path("d"));
    EXPECT_EQ(PublishArgs::from_matches(m).error().message, "the following required argument was not provided: keep");
  }
  {
    // One flag being present does not excuse the other: the read-back passes the first and stops
    // at the second, while the absent sweeps and position options raise no error.
    Matches m;
    m.put("sweeps_in_time_order", true);
    EXPECT_EQ(EditArgs::from_matches(m).error().message,
              "the following required argument was not provided: split_scan_cycles");
  }
}

}  // namespace
}  // namespace mirvok_radar_cli
