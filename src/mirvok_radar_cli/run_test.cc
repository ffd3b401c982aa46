// Command lines through the parser and the dispatcher: every command reaches its own driver,
// and the kinds of the results give the tool's exit statuses.
#include "mirvok_radar_cli/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mirvok_radar_cli/output/stdio.h"

namespace mirvok_radar_cli {
namespace {

using mirvok_radar_base::StringOut;
using Strings = std::vector<std::string>;

// Puts the program name in front, as in a real argv, so args[1] is the first word the caller gave;
// callers must pass at least one. The index check does not stop the test: if the parser yields
// another alternative, std::get then throws std::bad_variant_access.
Command parsed(Strings args) {
  args.insert(args.begin(), "mirvok-radar");
  auto p = parse_cli(args);
  EXPECT_EQ(p.index(), 0u) << args[1];
  return std::move(std::get<Cli>(p).chosen);
}

// What one command line left behind. `out` stays empty when the caller supplied its own sink,
// since nothing is then written to the local buffer.
struct Outcome {
  mirvok_radar_base::Status<CliError> result;
  std::string out, err;
};

// Parses and runs one command line against the built-in backends. `sink`, when given, replaces the
// captured standard output and must outlive the call; standard error is captured either way.
Outcome run_line(Strings args, mirvok_radar_base::TextOut* sink = nullptr) {
  const auto backends = backend::Backends::builtin();
  StringOut out, err;
  auto r = run(parsed(std::move(args)), backends, sink ? *sink : out, err);
  return {std::move(r), out.take(), err.take()};
}

// Uses inputs that should not exist, so the commands end in an early error and the test needs no
// radar data.
TEST(Dispatch, EveryCommandReachesItsDriver) {
  const std::string missing = "/nonexistent/in.ar2v";
  struct Row {
    // Labels failure messages, and picks out the bench row in the loop below; it is not passed to
    // the parser.
    const char* name;
    Strings args;
    CliError::Kind kind;
    std::string text;
    int status;
  };
  const std::vector<Row> rows = {
      {"info", {"info", missing}, CliError::Kind::Io, missing + ": No such file or directory", 1},
      {"dump", {"dump", missing}, CliError::Kind::Io, missing + ": No such file or directory", 1},
      {"render", {"render", missing, "-o", "o.png"}, CliError::Kind::Io, missing + ": No such file or directory", 1},
      {"process", {"process", missing, "--products", "CREF", "-o", "o"}, CliError::Kind::Io,
       missing + ": No such file or directory", 1},
      // The options file is read before the inputs are opened.
      {"section", {"section", missing, "--options", "/nonexistent/s.json", "-o", "o"}, CliError::Kind::Io,
       "/nonexistent/s.json: No such file or directory", 1},
      {"grid", {"grid", missing, "--options", "/nonexistent/g.json", "-o", "o"}, CliError::Kind::Io,
       "/nonexistent/g.json: No such file or directory", 1},
      // A polling site is checked before any request.
      {"fetch", {"fetch", "polling", "http://127.0.0.1:9", "a b"}, CliError::Kind::Usage,
       "site `a b` must be letters, digits, `_` or `-`", 2},
      // bench prints its table header before the first file is read.
      {"bench", {"bench", missing}, CliError::Kind::Io, missing + ": No such file or directory", 1},
      {"convert", {"convert", missing, "--to", "fm301", "-o", "/nonexistent/out.nc"}, CliError::Kind::Io,
       missing + ": No such file or directory", 1},
      {"publish", {"publish", missing, "--dir", "/nonexistent/poll"}, CliError::Kind::Io,
       missing + ": No such file or directory", 1},
      {"serve", {"serve", "/nonexistent"}, CliError::Kind::Io, "/nonexistent: No such file or directory", 1},
  };
  for (const auto& row : rows) {
    const Outcome o = run_line(row.args);
    // Must be an ASSERT, because the lines below read error(), which needs a failed result. One
    // row that succeeds therefore ends the whole test and leaves the later rows unchecked.
    ASSERT_FALSE(o.result) << row.name;
    EXPECT_EQ(o.result.error().kind, row.kind) << row.name;
    EXPECT_EQ(o.result.error().text(), row.text) << row.name;
    EXPECT_EQ(o.result.error().exit_status(), row.status) << row.name;
    // The other commands must fail before they write anything, so a header or partial result
    // printed too early shows up here.
    if (std::string_view(row.name) != "bench") {
      EXPECT_EQ(o.out, "") << row.name;
    }
  }
  // validate refuses a path that does not exist before checking anything.
  const Outcome v = run_line({"validate", missing});
  ASSERT_FALSE(v.result);
  EXPECT_EQ(v.result.error().text(), missing + ": No such file or directory");
  EXPECT_EQ(v.out, "");
}

// Pins the mapping from error to exit status: 2 for usage errors, 3 for unsupported requests and
// three of the backend kinds, 1 for other failures, and 0 for a broken pipe.
TEST(Dispatch, ExitStatusOfEveryKind) {
  using K = CliError::Kind;
  using BK = backend::BackendError::Kind;
  // The outer kind alone does not settle the status of a backend error: WriterUnavailable gives 3
  // while Io gives 1, so the nested kind must be set too.
  const auto backend = [](BK k) {
    CliError e;
    e.kind = K::Backend;
    e.backend.kind = k;
    return e;
  };
  // Output errors are split by their error code: a full disk gives 1, a broken pipe 0.
  const auto output = [](std::errc c) {
    CliError e;
    e.kind = K::Output;
    e.io = std::make_error_code(c);
    return e;
  };
  const std::vector<std::pair<CliError, int>> rows = {
      {CliError::io_error("p", std::make_error_code(std::errc::permission_denied)), 1},
      {CliError::file("p", "m"), 1},
      {CliError::of(K::Usage, "m"), 2},
      {backend(BK::WriterUnavailable), 3},
      {backend(BK::PublisherUnavailable), 3},
      {backend(BK::ChunksUnsupported), 3},
      {backend(BK::Unrepresentable), 1},
      {backend(BK::Io), 1},
      {backend(BK::Other), 1},
      {CliError::of(K::Unsupported, "m"), 3},
      {CliError::of(K::Failed, "m"), 1},
      {output(std::errc::no_space_on_device), 1},
      {output(std::errc::broken_pipe), 0},
  };
  for (const auto& [error, status] : rows) EXPECT_EQ(error.exit_status(), status) << error.text();
}

// A standard output whose reader went away after `allowed` writes.
class ClosedPipe final : public mirvok_radar_base::TextOut {
 public:
  explicit ClosedPipe(int allowed) : allowed_(allowed) {}
  mirvok_radar_base::Status<std::error_code> write(std::string_view s) override {
    // The test reads the count before lowering it. With `allowed` 1, the first write sees 1 and
    // passes, the second sees 0 and fails; with 0, the very first write fails. A refused write
    // adds nothing to `text`.
    if (allowed_-- <= 0) return mirvok_radar_base::fail(std::make_error_code(std::errc::broken_pipe));
    text.append(s);
    return {};
  }
  std::string text;

 private:
  int allowed_;
};

// The directory macro must expand to a string literal, because it is joined to the rest of the
// path at compile time.
const std::filesystem::path KLBB = MIRVOK_SHARED_DATA_DIR "/nexrad_l2/KLBB20160601_150025_V06";
const std::filesystem::path MSG1 = MIRVOK_SHARED_DATA_DIR "/nexrad_l2/example_nexrad_archive_msg1.bz2";

TEST(Dispatch, BrokenPipeIsAnOutputWriteFailure) {
  if (!std::filesystem::exists(KLBB)) GTEST_SKIP() << "shared data absent";
  // No write is allowed, so the first piece of output that info sends already meets the broken
  // pipe.
  ClosedPipe pipe(0);
  const Outcome o = run_line({"info", KLBB.string()}, &pipe);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().kind, CliError::Kind::Output);
  EXPECT_TRUE(o.result.error().broken_pipe());
  EXPECT_EQ(o.result.error().exit_status(), 0);
}

// A path that cannot be read does not stop info: its message goes to standard error at once, the
// next path is still handled, and the returned error only sums up. Here the second of three paths
// fails, which gives "1 of 3".
TEST(Dispatch, InfoKeepsWhatItWroteBeforeAFailure) {
  if (!std::filesystem::exists(KLBB) || !std::filesystem::exists(MSG1)) GTEST_SKIP() << "shared data absent";
  const Outcome o = run_line({"info", KLBB.string(), "/nonexistent/x", MSG1.string()});
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().text(), "1 of 3 files did not decode");
  EXPECT_EQ(o.err, "mirvok-radar: /nonexistent/x: No such file or directory\n");
  EXPECT_TRUE(o.out.starts_with(KLBB.string())) << o.out;
  // One blank line before the third file's text (the failed second path shows none).
  EXPECT_NE(o.out.find("\n\n" + MSG1.string()), std::string::npos);
  // Three newlines in a row would mean that the failed path had added a separator of its own.
  EXPECT_EQ(o.out.find("\n\n\n"), std::string::npos);
  const Outcome j = run_line({"info", "--json", KLBB.string(), "/nonexistent/x"});
  EXPECT_EQ(j.err, "mirvok-radar: /nonexistent/x: No such file or directory\n");
  // Two paths give size 2 although one of them failed, so the JSON output accounts for the failed
  // path as well.
  EXPECT_EQ(nlohmann::json::parse(j.out).size(), 2u);
}

// Here the input exists but yields no volume, so the error comes from its content and not from
// opening it. Nothing may reach standard output before that is known.
TEST(Dispatch, DumpFm301WithoutVolumeNamesThePath) {
  const std::filesystem::path chunk = MIRVOK_SHARED_DATA_DIR "/nexrad_l2_chunks/185/20260811-225858-002-I";
  if (!std::filesystem::exists(chunk)) GTEST_SKIP() << "shared data absent";
  const Outcome o = run_line({"dump", "--fm301", chunk.string()});
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().text(), chunk.string() + ": holds no radar volume");
  EXPECT_EQ(o.out, "");
}

TEST(LockedStdout, ReentrantOnOneThread) {
  output::LockedStdout outer;
  {
    output::LockedStdout inner;  // would deadlock with a plain mutex
    // An empty string exercises the write path without adding text to the test's own output.
    EXPECT_TRUE(inner.write(""));
  }
  // Runs after `inner` is destroyed, so it also checks that the outer object still works once the
  // nested one is gone.
  EXPECT_TRUE(outer.flush());
}

}  // namespace
}  // namespace mirvok_radar_cli
