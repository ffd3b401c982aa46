/*
 * Exercises the directory walk and the validate run against small trees built on disk, then
 * against the shared sample data where it is present. The fixture gives each test its own root; a
 * test fills it, calls walk or run, and compares the paths, the totals and the error text. Bad
 * files are expected twice over: as reports in the output and as the error that run returns. One
 * test writes through an output that starts refusing text partway, to check how far the run got
 * and what was sent on.
 */
#include "mirvok_radar_cli/validate/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace mirvok_radar_cli::validate {
namespace {

namespace fs = std::filesystem;
using mirvok_radar_base::fail;
using mirvok_radar_base::StringOut;

class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the roots of test processes running at once apart; the
    // removal below clears what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("mirvok_validate_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // The default text decodes as no radar format, so a file made without its own text counts as
  // failed once run validates it.
  void file(const fs::path& rel, std::string_view text = "not radar") {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  std::vector<std::string> walked(bool recursive, std::vector<Report>* unreadable_out = nullptr) {
    std::vector<fs::path> files;
    std::vector<Report> unreadable;
    EXPECT_TRUE(walk(root_, recursive, files, unreadable));
    if (unreadable_out) *unreadable_out = std::move(unreadable);
    std::vector<std::string> rel;
    // The relative path is worked out from the text alone, without resolving links, so a file
    // reached through a link keeps the link's name, as in "d1/to2/b.ar2v".
    for (const auto& f : files) rel.push_back(fs::path(f).lexically_relative(root_).string());
    return rel;
  }
  fs::path root_;
};

TEST_F(Tree, SkipRulesApplyInsideDirectories) {
  // The names cover the skip rules for extensions, hidden entries and letter case: "DIR.LIST" and
  // "Radar.PNG" go just as lower-case names do, while "scan.htm" stays although "i.html" is
  // skipped. The hidden directory is not entered even when recursing.
  for (const char* name : {"a.ar2v", "README.md", "dir.list", "site.cfg", ".hidden.ar2v", "sub/x.ar2v", ".git/y.ar2v",
                           "DIR.LIST", "Radar.PNG", "NOTES.Txt", "scan.htm", "p.py", "t.toml", "c.pal", "i.html", "j.json"}) {
    file(name);
  }
  EXPECT_EQ(walked(false), (std::vector<std::string>{"a.ar2v", "scan.htm"}));
  EXPECT_EQ(walked(true), (std::vector<std::string>{"a.ar2v", "scan.htm", "sub/x.ar2v"}));
}

TEST_F(Tree, LinksLoopsFifosAndOddNames) {
  file("d1/a.ar2v");
  file("d2/b.ar2v");
  // A relative target resolves from the directory that holds the link, so ".." inside d1 is the
  // root.
  fs::create_directory_symlink("..", root_ / "d1" / "loop");     // back to the root
  fs::create_directory_symlink("../d2", root_ / "d1" / "to2");   // mutual links
  fs::create_directory_symlink("../d1", root_ / "d2" / "to1");
  // The walk still lists a link with no target; the failure shows when run validates it.
  fs::create_symlink(root_ / "missing", root_ / "dangling.ar2v");
  // Nothing opens this pipe for writing, so a plain blocking open for reading would hang the test.
  // The expected list has no pipe.ar2v.
  ASSERT_EQ(::mkfifo((root_ / "pipe.ar2v").c_str(), 0600), 0);
  // The byte 0xFF cannot occur in UTF-8. The walk must return it unchanged, while the JSON path
  // below shows U+FFFD (bytes EF BF BD) in its place.
  file("\xFF.ar2v");
  const auto start = std::chrono::steady_clock::now();
  const auto files = walked(true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Each directory is entered once per walk path that does not already contain it.
  EXPECT_EQ(files, (std::vector<std::string>{"d1/a.ar2v", "d1/to2/b.ar2v", "d2/b.ar2v", "d2/to1/a.ar2v",
                                             "dangling.ar2v", "\xFF.ar2v"}));

  ValidateArgs args;
  args.paths = {root_};
  args.recursive = true;
  args.json = true;
  StringOut out;
  auto r = run(args, out);
  ASSERT_FALSE(r);
  // The six are the four paths through d1 and d2, the dangling link and the oddly named file;
  // a.ar2v and b.ar2v each count twice because each is reached by two paths.
  EXPECT_EQ(r.error().text(), "6 file(s) failed validation");
  const auto doc = nlohmann::json::parse(out.text());
  EXPECT_EQ(doc["failed"], 6);
  EXPECT_EQ(doc["ok"], 0);
  // Reports keep the order of the walk, so index 4 is the dangling link and index 5 the name that
  // is not UTF-8.
  EXPECT_EQ(doc["files"][4]["errors"][0],
            (root_ / "dangling.ar2v").string() + ": No such file or directory");
  EXPECT_EQ(doc["files"][5]["path"], (root_ / "\xEF\xBF\xBD.ar2v").string());
  EXPECT_TRUE(doc["files"][5]["format"].is_null());
}

TEST_F(Tree, ArgumentsAndTheTotals) {
  // A .txt file is skipped inside a directory, but here it is named as an argument, so it is
  // validated and counts as one of the two failures.
  file("notes.txt");
  file("big.ar2v");
  fs::resize_file(root_ / "big.ar2v", uint64_t{1536} << 20);  // sparse, over the 1 GiB cap
  ValidateArgs args;
  args.paths = {root_ / "notes.txt", root_ / "big.ar2v"};
  StringOut out;
  auto r = run(args, out);
  ASSERT_FALSE(r);
  // Compares from the second report to the end of the output, which leaves the decoder's message
  // for notes.txt out of the test.
  EXPECT_EQ(out.text().substr(out.text().find("FAIL  " + (root_ / "big.ar2v").string())),
            "FAIL  " + (root_ / "big.ar2v").string() +
                "\n      error: does not decode: file is 1610612736 bytes; radar files larger than 1073741824 bytes are "
                "not read\n2 file(s): 0 ok, 0 with warnings, 2 failed\n");

  // A missing or ENOTDIR argument fails before anything is printed.
  args.paths = {root_ / "big.ar2v", root_ / "notes.txt" / "x"};
  // big.ar2v comes first in the list, so an output that stays empty shows that the arguments are
  // checked before the first report is written.
  StringOut none;
  r = run(args, none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), (root_ / "notes.txt" / "x").string() + ": Not a directory");
  EXPECT_EQ(none.text(), "");

  // Finding nothing to validate gives exit status 2, while the failed output in the pipe test
  // gives 1.
  fs::create_directories(root_ / "empty");
  args.paths = {root_ / "empty"};
  r = run(args, none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no files to validate");
  EXPECT_EQ(r.error().exit_status(), 2);
}

// A standard output whose reader goes away after `accepted` writes; it buffers until flushed.
class ClosingPipe final : public mirvok_radar_base::TextOut {
 public:
  explicit ClosingPipe(size_t accepted) : accepted_(accepted) {}
  mirvok_radar_base::Status<std::error_code> write(std::string_view text) override {
    // With accepted = 2 the calls that see 0 and 1 pass, and the third and all later ones fail.
    if (writes_++ >= accepted_) return fail(std::make_error_code(std::errc::broken_pipe));
    pending_ += text;
    return {};
  }
  // Only flushed text reaches sent_, so the line counts in the test also show that run flushes
  // what was accepted before it returns the error.
  mirvok_radar_base::Status<std::error_code> flush() override {
    sent_ += pending_;
    pending_.clear();
    return {};
  }
  std::string sent_;

 private:
  size_t accepted_;
  size_t writes_ = 0;
  std::string pending_;
};

// A reader that went away leaves the files after it unchecked: the run fails (it does not pass
// quietly), whether the pipe closed before the first report, later, or before the totals or
// the JSON document; what was accepted has been sent on.
TEST_F(Tree, AClosedPipeEndsTheRunWithAFailure) {
  file("a.ar2v");
  file("b.ar2v");
  file("c.ar2v");
  struct Row {
    size_t accepted;
    bool json;
    std::string message;
    size_t lines;
  };
  // Each report is one write of two lines, the FAIL line and its error. Two accepted writes
  // therefore give 4 lines, and the third file is already validated when its report is refused;
  // with three accepted, the totals are what fails. JSON is written only after every file is
  // checked, hence 3 of 3 with nothing sent.
  const std::vector<Row> rows = {
      {0, false, "writing output: Broken pipe (1 of 3 file(s) validated)", 0},
      {2, false, "writing output: Broken pipe (3 of 3 file(s) validated)", 4},
      {3, false, "writing output: Broken pipe (3 of 3 file(s) validated)", 6},
      {0, true, "writing output: Broken pipe (3 of 3 file(s) validated)", 0},
  };
  for (const auto& row : rows) {
    ValidateArgs args;
    args.paths = {root_};
    args.json = row.json;
    ClosingPipe out(row.accepted);
    auto r = run(args, out);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().broken_pipe());
    EXPECT_EQ(r.error().text(), row.message);
    EXPECT_EQ(r.error().exit_status(), 1);
    EXPECT_EQ(static_cast<size_t>(std::count(out.sent_.begin(), out.sent_.end(), '\n')), row.lines) << row.accepted;
  }
}

TEST(ValidateRealFiles, SharedData) {
  // The path is relative, so whether this test runs depends on the working directory.
  if (!fs::exists("../shared/data")) GTEST_SKIP() << "no shared data";
  ValidateArgs args;
  args.paths = {"../shared/data"};
  args.recursive = true;
  StringOut out;
  ASSERT_TRUE(run(args, out)) << out.text();
  EXPECT_NE(out.text().find("OK    ../shared/data/nexrad_l2/KLBB20160601_150025_V06  (NEXRAD Level II: KLBB "
                            "2016-06-01T15:00:25Z 11 sweep(s))\n"),
            std::string::npos);
  EXPECT_NE(out.text().find("WARN  ../shared/data/nexrad_l2/example_nexrad_archive_msg31_compressed.ar2v  (NEXRAD "
                            "Level II: KATX 2013-07-17T19:50:21Z 1 sweep(s))\n      warning: "
                            "incomplete volume: sweep 0 has no end-of-elevation radial\n      warning: sweep 0 is "
                            "incomplete\n"),
            std::string::npos);
  EXPECT_NE(out.text().find("OK    ../shared/data/nexrad_l3/KOUN_SDUS34_NVWTLX_201305202016  (NEXRAD Level III: no "
                            "data array: the product has no radial, raster or generic data array)\n"),
            std::string::npos);
  EXPECT_NE(out.text().find(" 0 failed\n"), std::string::npos);
  // The same files passed above with warnings; strict alone turns those warnings into the failure.
  args.strict = true;
  StringOut strict;
  auto r = run(args, strict);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "3 file(s) have warnings (--strict)");
}

}  // namespace
}  // namespace mirvok_radar_cli::validate
