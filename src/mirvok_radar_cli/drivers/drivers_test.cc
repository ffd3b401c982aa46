// The process, products, section and grid drivers through the parser and the dispatcher: one
// volume per run, profile files refused with their positions, the strict check before any file,
// the writer registry's refusal, atomic outputs, and the documents on standard output.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mirvok_radar_cli/run.h"

namespace mirvok_radar_cli {
namespace {

namespace fs = std::filesystem;
using mirvok_radar_base::StringOut;
using Strings = std::vector<std::string>;

// Builds a path under the shared data directory without checking that it exists, so each test that
// reads from it skips itself when the file is absent.
fs::path shared(const char* rel) { return fs::path(MIRVOK_SHARED_DATA_DIR) / rel; }
// This archive is looked for in the source tree and gets no existence check of its own: a missing
// file makes the test fail instead of skipping it.
const fs::path JMA = fs::path(MIRVOK_SOURCE_DIR) / "testdata" / "jma" / "stations.tar";

// A scratch directory, deleted with its contents when the object goes out of scope. The process id
// keeps parallel test processes apart, but two objects alive in one process would share a
// directory, and the first destroyed would remove it for both.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("mirvok_drivers_test_" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  // The stream is a temporary, so it is flushed and closed before the path is returned and the
  // driver can read the whole text. An existing file of the same name is overwritten.
  fs::path file(const std::string& name, const std::string& text) const {
    std::ofstream(path / name, std::ios::binary) << text;
    return path / name;
  }
};

// What one command line left behind. `error()` is empty on success, so comparing it with "" both
// checks for success and shows the message when a run fails.
struct Outcome {
  mirvok_radar_base::Status<CliError> result;
  std::string out, err;
  [[nodiscard]] std::string error() const { return result ? "" : result.error().text(); }
  [[nodiscard]] int status() const { return result ? 0 : result.error().exit_status(); }
};

// Goes through the real parser and dispatcher with a registry the caller may replace. The first
// argument must be the subcommand, because the program name is put before it here.
Outcome run_line(Strings args, const backend::Backends& backends = backend::Backends::builtin()) {
  args.insert(args.begin(), "mirvok-radar");
  auto parsed = parse_cli(args);
  // A fatal assertion cannot be used in a function that returns a value. After a failed parse this
  // check records the command, and the `std::get` below then throws.
  EXPECT_EQ(parsed.index(), 0u) << args[1];
  StringOut out, err;
  auto r = run(std::move(std::get<Cli>(parsed).chosen), backends, out, err);
  return {std::move(r), out.take(), err.take()};
}

// The steps share the file `out` and depend on their order: the station run creates it, the next
// run must be refused because of it, and the `--force` run replaces it.
TEST(ProcessDriver, OneVolumeProfilesAndWriters) {
  const fs::path ppi = shared("cfradial1/example_cfradial_ppi.nc");
  if (!fs::exists(ppi)) GTEST_SKIP() << "shared data absent";
  TempDir dir;
  const std::string out = (dir.path / "out.nc").string();

  // A JMA tar holds one volume per station: all of them is refused, one station is processed.
  const Outcome all = run_line({"process", JMA.string(), "--products", "CREF", "-o", out, "--all-stations"});
  EXPECT_EQ(all.error(), "process requires one volume; select a station or split the input first");
  EXPECT_EQ(all.status(), 2);
  const Outcome one = run_line({"process", JMA.string(), "--products", "CREF", "-o", out, "--station", "KSN"});
  ASSERT_EQ(one.error(), "");
  // An ordered document keeps the keys as they were printed. The default JSON type would sort them
  // while parsing and hide a wrong order from the check below.
  auto doc = nlohmann::ordered_json::parse(one.out);
  EXPECT_EQ(doc["output"], out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Strings{"left_out", "notes", "output", "processing"}));
  EXPECT_TRUE(one.out.ends_with("}\n") && one.out.find("\n  \"") != std::string::npos);  // two-space pretty JSON
  EXPECT_TRUE(fs::exists(out));

  // Without --force the existing output is refused; with it, replaced.
  const Outcome again = run_line({"process", ppi.string(), "--products", "CREF", "-o", out});
  EXPECT_EQ(again.error(), out + " exists (pass --force to replace it)");
  // The output file is created only after the products are computed and encoded, and the report is
  // printed after the commit, so this refusal leaves standard output empty.
  EXPECT_EQ(again.out, "");
  // The existing file came from the JMA station and the next one comes from the PPI volume, so a
  // changed size shows that the content was replaced.
  const auto before = fs::file_size(out);
  ASSERT_EQ(run_line({"process", ppi.string(), "--products", "CREF", "-o", out, "--force"}).error(), "");
  EXPECT_NE(fs::file_size(out), before);

  // Profile files: the reader's message with its position, as a usage error.
  struct Profile {
    const char* text;
    // Null marks a text that the reader must accept.
    const char* error;
  };
  // Columns count from 1. In the first text the closing brace is character 38; in the second the
  // closing quote of `extra` is character 41; in the third the second object opens at character
  // 35. The last text gives the two fields by position, as an array.
  const Profile profiles[] = {
      {R"({"valid_time": "2016-06-01T15:00:00Z"})",
       "invalid environment profile: missing field `levels` at line 1 column 38"},
      {R"({"valid_time": "x", "levels": [], "extra": 1})",
       "invalid environment profile: unknown field `extra`, expected `valid_time` or `levels` at line 1 column 41"},
      {R"({"valid_time": "x", "levels": []} {})", "invalid environment profile: trailing characters at line 1 column 35"},
      {R"(["x", [[0, 1, 2]]])", nullptr},
  };
  for (const auto& p : profiles) {
    const fs::path profile = dir.file("profile.json", p.text);
    const Outcome o = run_line({"process", ppi.string(), "--products", "VRADDH", "-o", (dir.path / "p.nc").string(),
                                "--dealias-method", "volume", "--environment-profile", profile.string(), "--force"});
    if (p.error == nullptr) {
      // Read; the pipeline then judges the time, which is not RFC 3339.
      EXPECT_TRUE(o.error().starts_with("invalid environment valid_time: ")) << o.error();
      continue;
    }
    EXPECT_EQ(o.error(), p.error) << p.text;
    EXPECT_EQ(o.status(), 2);
  }
  // An unreadable file keeps its own message, without the "invalid environment profile" prefix
  // that parse errors get. `out` already exists and `--force` is not given, yet the profile is
  // what gets reported, because it is read before the output is created.
  const Outcome missing = run_line({"process", ppi.string(), "--products", "VRADDH", "-o", out, "--dealias-method",
                                    "volume", "--environment-profile", "/nonexistent/p.json"});
  EXPECT_EQ(missing.error(), "/nonexistent/p.json: No such file or directory");

  // --strict refuses a product that cannot be made before any file exists, in words; without it
  // the file is written, the report lists the product and standard error says what it needs.
  const std::string strict_out = (dir.path / "strict.nc").string();
  // CREF can be made from this volume and KDP cannot, so the refusal comes from `--strict` and not
  // from the rule against runs that make nothing.
  const Outcome strict = run_line({"process", ppi.string(), "--products", "KDP,CREF", "-o", strict_out, "--strict"});
  EXPECT_EQ(strict.error(), "refused under --strict: KDP not made on sweep 0: it needs --band s, c or x");
  EXPECT_EQ(strict.status(), 1);
  // The strict refusal returns before the loop that prints the unmade lines, so the reason appears
  // once, in the error.
  EXPECT_EQ(strict.err, "");
  EXPECT_FALSE(fs::exists(strict_out));
  // Uses the same output path without `--force`, so it also depends on the strict run having left
  // no file there.
  const Outcome lenient = run_line({"process", ppi.string(), "--products", "KDP,CREF", "-o", strict_out});
  ASSERT_EQ(lenient.error(), "");
  EXPECT_EQ(lenient.err, "KDP not made on sweep 0: it needs --band s, c or x\n");
  // Each entry holds the sweep index, the product id and a reason worded differently from the line
  // on standard error.
  EXPECT_EQ(nlohmann::json::parse(lenient.out)["processing"]["unavailable"],
            nlohmann::json::parse(R"([[0, "KDP", "missing source fields or radar band"]])"));
  EXPECT_TRUE(fs::exists(strict_out));
  // Nothing requested can be made: a failure, and no file.
  const std::string none_out = (dir.path / "none.nc").string();
  // Refused even without `--strict`, since neither product can be made; the error joins the
  // reasons of both.
  const Outcome none = run_line({"process", ppi.string(), "--products", "KDP,SHI", "-o", none_out});
  EXPECT_EQ(none.error(),
            "no requested product can be made, so nothing is written: KDP not made on sweep 0: it needs --band s, c "
            "or x; SHI not made on sweep 0: it needs --freezing-level-m METRES and --minus20c-level-m METRES");
  EXPECT_EQ(none.status(), 1);
  EXPECT_EQ(none.out, "");
  EXPECT_FALSE(fs::exists(none_out));

  // A format whose writer this build lacks: status 3 and no file.
  const auto no_odim = backend::Backends::builtin().with_writer(
      std::make_unique<backend::UnavailableWriter>(backend::OutputFormat::Odim));
  const std::string odim_out = (dir.path / "out.h5").string();
  // The driver asks the writer before it creates the output file, so a writer that fails leaves
  // nothing on disk.
  const Outcome odim = run_line({"process", ppi.string(), "--products", "CREF", "-o", odim_out, "--to", "odim"}, no_odim);
  EXPECT_EQ(odim.error(), "the ODIM_H5 writer is not available in this build");
  EXPECT_EQ(odim.status(), 3);
  EXPECT_FALSE(fs::exists(odim_out));
  // The same command succeeds with the built-in registry, which ties the refusal above to the
  // replaced writer.
  ASSERT_EQ(run_line({"process", ppi.string(), "--products", "CREF", "-o", odim_out, "--to", "odim"}).error(), "");

  // The station settings apply to both inputs. The PPI file still gives one volume under
  // `--all-stations`, while the archive gives several, so only the previous input is refused.
  const Outcome previous = run_line({"process", ppi.string(), "--products", "VRADDH", "-o", out, "--force",
                                     "--dealias-method", "volume", "--previous", JMA.string(), "--all-stations"});
  EXPECT_EQ(previous.error(), "previous input must contain one volume");
}

// A writer of level2 whose report holds one of each line, over a file of one byte.
class ReportingWriter final : public backend::VolumeWriter {
 public:
  // Decides which `--to` value selects this writer.
  backend::OutputFormat format() const override { return backend::OutputFormat::Level2; }
  bool is_available() const override { return true; }
  mirvok_radar_base::Result<backend::WriteReport, backend::BackendError> write(const backend::WriteSource&,
                                                                             const backend::WriteRequest&,
                                                                             backend::Sink& sink) const override {
    // A single byte lets the test recognise the output file by its size.
    const uint8_t byte = 0;
    if (auto w = sink.write_all({&byte, 1}); !w) return mirvok_radar_base::fail(backend::io_failure(w.error()));
    // The three lists are, in order, the left-out lines, the notes and the warnings.
    return backend::WriteReport{{"own left out"}, {"own note"}, {"own warning"}};
  }
  bool supports_chunks() const override { return false; }
  mirvok_radar_base::Result<backend::ChunkedOutput, backend::BackendError> write_chunks(const backend::WriteSource&,
                                                                                      const backend::WriteRequest&) const override {
    // The process driver calls only `write`; this override is here because the interface asks for
    // it.
    return mirvok_radar_base::fail(backend::chunks_unsupported(format()));
  }
};

// The writer's warnings are said on standard error as convert says them, and kept after the notes
// in the report; its left-out lines and notes stay in the report alone.
TEST(ProcessDriver, TheWritersWarningsAreSaidAndKeptWithTheNotes) {
  const fs::path ppi = shared("cfradial1/example_cfradial_ppi.nc");
  if (!fs::exists(ppi)) GTEST_SKIP() << "shared data absent";
  TempDir dir;
  const std::string out = (dir.path / "out.ar2v").string();
  const auto reporting = backend::Backends::builtin().with_writer(std::make_unique<ReportingWriter>());
  const Outcome o = run_line({"process", ppi.string(), "--products", "CREF", "-o", out, "--to", "level2"}, reporting);
  ASSERT_EQ(o.error(), "");
  // Comparing the whole stream also proves that the left-out line and the note were not printed.
  EXPECT_EQ(o.err, "mirvok-radar: note: own warning\n");
  const auto doc = nlohmann::json::parse(o.out);
  EXPECT_EQ(doc["left_out"], nlohmann::json::parse(R"(["own left out"])"));
  EXPECT_EQ(doc["notes"], nlohmann::json::parse(R"(["own note", "own warning"])"));
  EXPECT_EQ(fs::file_size(out), 1u);
}

TEST(ProductsDriver, PrintsTheCatalogue) {
  const Outcome o = run_line({"products"});
  ASSERT_EQ(o.error(), "");
  const auto doc = nlohmann::ordered_json::parse(o.out);
  // Fatal on purpose: the checks below index up to entry 44, the last of 45.
  ASSERT_EQ(doc.size(), 45u);
  for (const auto& entry : doc) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : entry.items()) keys.push_back(k);
    EXPECT_EQ(keys, (Strings{"id", "name", "scope"}));
  }
  EXPECT_EQ(doc[0], nlohmann::ordered_json::parse(R"({"id":"KDP","name":"Specific Differential Phase","scope":"sweep"})"));
  EXPECT_EQ(doc[44]["id"], "LREF");
  // Parsing ignores layout, so the indentation and the final line end are checked on the raw text.
  EXPECT_TRUE(o.out.starts_with("[\n  {\n    \"id\": \"KDP\",") && o.out.ends_with("]\n")) << o.out.substr(0, 40);
}

TEST(MappingDrivers, HandOverToTheMappingCommands) {
  const fs::path ppi = shared("cfradial1/example_cfradial_ppi.nc");
  if (!fs::exists(ppi)) GTEST_SKIP() << "shared data absent";
  TempDir dir;
  const fs::path section_options = dir.file("s.json", R"({"field": "reflectivity_horizontal", "width": 8, "height": 4})");
  const fs::path grid_options = dir.file(
      "g.json", R"({"fields": ["reflectivity_horizontal"], "shape": [2, 3, 3], "limits_m": [[0, 2000], [-5000, 5000], [-5000, 5000]]})");
  const std::string s_out = (dir.path / "s_out.json").string();
  const std::string g_out = (dir.path / "g_out.json").string();
  const Outcome s = run_line({"section", ppi.string(), "--options", section_options.string(), "-o", s_out});
  ASSERT_EQ(s.error(), "");
  EXPECT_EQ(s.out, "wrote " + s_out + "\n");
  // Grid accepts several volumes, here the same file twice, where section refuses the same pair
  // below.
  const Outcome g = run_line({"grid", ppi.string(), ppi.string(), "--options", grid_options.string(), "-o", g_out});
  ASSERT_EQ(g.error(), "");
  EXPECT_EQ(g.out, "wrote " + g_out + "\n");
  const Outcome two = run_line({"section", ppi.string(), ppi.string(), "--options", section_options.string(), "-o", s_out});
  EXPECT_EQ(two.error(), "section requires exactly one volume");
  EXPECT_EQ(two.status(), 2);
}

}  // namespace
}  // namespace mirvok_radar_cli
