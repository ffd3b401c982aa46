// Atomic output files: refusal of an existing target, links planted under the temporary name,
// failed renames that keep the old target, byte counts in text, and processes killed mid-write.
#include "mirvok_radar_cli/output/atomic.h"
#include "mirvok_radar_cli/output/file_size_limit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>

namespace mirvok_radar_cli::output {
namespace {

struct TempDir {
  fs::path path;
  explicit TempDir(const char* tag) {
    path = fs::temp_directory_path() / fmt_name(tag);
    fs::remove_all(path);
    fs::create_directories(path);
  }
  static std::string fmt_name(const char* tag) { return std::string("mirvok_atomic_") + tag + "_" + std::to_string(::getpid()); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

size_t entries(const fs::path& dir) { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }

TEST(HumanBytes, Table) {
  const std::pair<uint64_t, const char*> cases[] = {{999, "999 B"},           {1000, "1.00 kB"},       {1234, "1.23 kB"},
                                                    {12345, "12.3 kB"},       {99999, "100.0 kB"},     {999999, "1000 kB"},
                                                    {1500000, "1.50 MB"},     {120000000000, "120 GB"}, {5000000000000000, "5000 TB"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(human_bytes(n), text) << n;
}

TEST(AtomicFile, TemporaryNames) {
  EXPECT_EQ(temporary_path_for("/a/b/out.nc", 7), fs::path("/a/b/.out.nc.partial-" + std::to_string(::getpid()) + "-7"));
  EXPECT_EQ(temporary_path_for("/a/..", 1).filename().string(), ".output.partial-" + std::to_string(::getpid()) + "-1");
  const uint64_t before = NEXT.load();
  TempDir dir("names");
  { auto a = AtomicFile::create(dir.path / "x", false); ASSERT_TRUE(a); EXPECT_EQ(a->temporary_path(), temporary_path_for(dir.path / "x", before)); }
  { auto b = AtomicFile::create(dir.path / "y", false); ASSERT_TRUE(b); EXPECT_EQ(b->temporary_path(), temporary_path_for(dir.path / "y", before + 1)); }
}

TEST(AtomicFile, ExistingTargetNeedsForceAndIsReplacedOnlyAtTheRename) {
  TempDir dir("force");
  const fs::path target = dir.path / "sub" / "dir" / "out.bin";
  auto first = AtomicFile::create(target, false);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->write(bytes_of("old")));
  ASSERT_TRUE(std::move(*first).commit());
  auto refused = AtomicFile::create(target, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), target.string() + " exists (pass --force to replace it)");
  EXPECT_EQ(refused.error().exit_status(), 2);
  auto second = AtomicFile::create(target, true);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->write(bytes_of(std::string(20000, 'n'))));
  EXPECT_EQ(slurp(target), "old");
  auto done = std::move(*second).commit();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, target);
  EXPECT_EQ(slurp(target), std::string(20000, 'n'));
  EXPECT_EQ(entries(target.parent_path()), 1u);
}

TEST(AtomicFile, DiscardLeavesNothing) {
  TempDir dir("discard");
  spit(dir.path / "t", "keep");
  {
    auto f = AtomicFile::create(dir.path / "t", true);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write(bytes_of("partial")));
  }
  EXPECT_EQ(slurp(dir.path / "t"), "keep");
  EXPECT_EQ(entries(dir.path), 1u);
}

// The directories made for a target go again with a file never committed, unless something
// else was put in them meanwhile; a committed file keeps them.
TEST(AtomicFile, DirectoriesMadeForAnUncommittedFileGoAgain) {
  TempDir dir("made");
  fs::create_directories(dir.path / "had");
  {
    auto f = AtomicFile::create(dir.path / "had" / "new" / "deeper" / "t", false);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write(bytes_of("partial")));
    EXPECT_TRUE(fs::is_directory(dir.path / "had" / "new" / "deeper"));
  }
  EXPECT_EQ(entries(dir.path / "had"), 0u);
  {
    auto f = AtomicFile::create(dir.path / "a" / "b" / "t", false);
    ASSERT_TRUE(f);
    spit(dir.path / "a" / "other", "stays");
  }
  EXPECT_FALSE(fs::exists(dir.path / "a" / "b"));
  EXPECT_EQ(slurp(dir.path / "a" / "other"), "stays");
  auto f = AtomicFile::create(dir.path / "c" / "t", false);
  ASSERT_TRUE(f);
  ASSERT_TRUE(std::move(*f).commit());
  EXPECT_EQ(entries(dir.path / "c"), 1u);
}

// Pieces of every size, short ones gathered in the buffer and long ones written as they are,
// land in order, across several writeback steps.
TEST(AtomicFile, PiecesOfEverySizeLandInOrder) {
  TempDir dir("pieces");
  std::mt19937 rng(7);
  std::string want;
  auto f = AtomicFile::create(dir.path / "t", false);
  ASSERT_TRUE(f);
  const size_t sizes[] = {1, BUFFER_BYTES - 1, 2, BUFFER_BYTES, 3 * BUFFER_BYTES + 5, 0, 17, WRITEBACK_BYTES + 1, 5};
  while (want.size() < 2 * WRITEBACK_BYTES + 3) {
    for (const size_t n : sizes) {
      std::string piece(n, '\0');
      for (char& c : piece) c = static_cast<char>('a' + rng() % 26);
      ASSERT_TRUE(f->write(bytes_of(piece)));
      want += piece;
    }
  }
  ASSERT_TRUE(std::move(*f).commit());
  EXPECT_TRUE(slurp(dir.path / "t") == want);
  EXPECT_EQ(entries(dir.path), 1u);
}

// A link planted under the next temporary name is never written through.
TEST(AtomicFile, PlantedLinkIsNotFollowed) {
  TempDir dir("link");
  const fs::path victim = dir.path / "victim";
  spit(victim, "precious");
  const fs::path target = dir.path / "out";
  fs::create_symlink(victim, temporary_path_for(target, NEXT.load()));
  ASSERT_TRUE(write_file_atomically(target, bytes_of("new bytes")));
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(slurp(target), "new bytes");
  EXPECT_FALSE(fs::is_symlink(target));
}

// The Python module's form: ".{name}.{pid}.{counter}.tmp", no directory made, and a commit that
// never replaces a file that appeared after the temporary was opened (or a dangling link).
TEST(AtomicFile, BesideAndCommitNew) {
  TempDir dir("beside");
  const fs::path target = dir.path / "out.ar2v";
  EXPECT_EQ(temporary_path_for(target, 9, TemporaryName::Tmp),
            dir.path / (".out.ar2v." + std::to_string(::getpid()) + ".9.tmp"));
  auto missing = AtomicFile::create_beside(dir.path / "no" / "out");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir.path / "no"));

  {
    auto a = AtomicFile::create_beside(target);
    auto b = AtomicFile::create_beside(target);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->temporary_path(), b->temporary_path());
    ASSERT_TRUE(a->write(bytes_of("first")));
    ASSERT_TRUE(b->write(bytes_of("second")));
    ASSERT_TRUE(std::move(*a).commit_new());
    auto refused = std::move(*b).commit_new();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().io, std::errc::file_exists);
    EXPECT_EQ(refused.error().path, target.string());
    EXPECT_EQ(slurp(target), "first");
  }
  // The refused temporary went with its object.
  EXPECT_EQ(entries(dir.path), 1u);

  const fs::path dangling = dir.path / "dangling";
  fs::create_symlink(dir.path / "nowhere", dangling);
  auto c = AtomicFile::create_beside(dangling);
  ASSERT_TRUE(c && c->write(bytes_of("x")));
  EXPECT_FALSE(std::move(*c).commit_new());
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(dir.path / "nowhere"));
}

// A rename that fails (the target is a directory) keeps the old target and no temporary file.
TEST(AtomicFile, FailedRenameKeepsTheTarget) {
  TempDir dir("rename");
  const fs::path target = dir.path / "out";
  fs::create_directories(target / "inner");
  spit(target / "inner" / "f", "x");
  auto r = write_file_atomically(target, bytes_of("data"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CliError::Kind::Io);
  EXPECT_EQ(slurp(target / "inner" / "f"), "x");
  EXPECT_EQ(entries(dir.path), 1u);
}

// Processes killed at random points while replacing a file never leave a partial file under the
// target's name: it holds either the old or the new bytes in full.
TEST(AtomicFile, KilledWritersNeverLeaveAPartialTarget) {
  TempDir dir("kill");
  const fs::path target = dir.path / "out.bin";
  std::string old_bytes(300000, 'o');
  std::string new_bytes;
  for (size_t i = 0; i < 1000000; ++i) new_bytes.push_back(static_cast<char>('a' + i % 26));
  std::mt19937 rng(1234);
  for (int trial = 0; trial < 100; ++trial) {
    if (trial % 2 == 0) spit(target, old_bytes);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto f = AtomicFile::create(target, true);
      if (!f) ::_exit(2);
      for (size_t at = 0; at < new_bytes.size(); at += 4096) {
        if (!f->write(bytes_of(new_bytes.substr(at, 4096)))) ::_exit(3);
      }
      ::_exit(std::move(*f).commit() ? 0 : 4);
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 5000)(rng));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (fs::exists(target)) {
      const std::string got = slurp(target);
      ASSERT_TRUE(got == old_bytes || got == new_bytes) << "trial " << trial << ": " << got.size() << " bytes";
    }
  }
}

// Temporary files that a writer left when it was killed (it never discarded them) are removed by
// the next write to the same target, in both name forms; a temporary file that a live writer
// holds, and those of other targets, stay.
TEST(AtomicFile, LaterWriteRemovesStaleTemporariesOfItsTarget) {
  TempDir dir("stale");
  const fs::path target = dir.path / "out.nc";
  const fs::path other = dir.path / "other.nc";
  std::vector<fs::path> left;
  for (int form = 0; form < 3; ++form) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      auto f = form == 1 ? AtomicFile::create_beside(target) : AtomicFile::create(form == 2 ? other : target, true);
      if (!f || !f->write(bytes_of(std::string(100000, 'p'))) || !f->write(bytes_of(""))) ::_exit(2);
      const std::string path = f->temporary_path().string();
      (void)!::write(pipe_fds[1], path.data(), path.size());
      ::_exit(0);  // no destructor runs: the temporary file stays as after a kill
    }
    ::close(pipe_fds[1]);
    char buf[4096];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_GT(n, 0);
    left.emplace_back(std::string(buf, static_cast<size_t>(n)));
    ASSERT_TRUE(fs::exists(left.back()));
  }
  auto held = AtomicFile::create(target, true);  // a live writer of the same target
  ASSERT_TRUE(held);
  EXPECT_FALSE(fs::exists(left[0]));
  EXPECT_FALSE(fs::exists(left[1]));
  EXPECT_TRUE(fs::exists(left[2]));
  ASSERT_TRUE(write_file_atomically(target, bytes_of("done")));
  EXPECT_TRUE(fs::exists(held->temporary_path()));
  EXPECT_EQ(slurp(target), "done");
}

// Failures name the target the caller asked for, never the hidden temporary file: a folder that
// cannot hold the file, and a file system that takes no more bytes (a file-size limit here).
TEST(AtomicFile, FailuresNameTheTarget) {
  TempDir dir("target_named");
  spit(dir.path / "plain", "x");
  const fs::path no_dir = dir.path / "plain" / "out.h5";
  auto refused = AtomicFile::create_beside(no_dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), no_dir.string() + ": Not a directory");

  const fs::path target = dir.path / "big.h5";
  const std::string text = testing::with_file_size_limit(4096, [&] {
    auto f = AtomicFile::create(target, true);
    if (!f || !f->write(bytes_of(std::string(6000, 'b')))) return std::string("no file");
    auto done = std::move(*f).commit();
    return done ? std::string("committed") : done.error().text();
  });
  EXPECT_EQ(text, target.string() + ": File too large");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(entries(dir.path), 1u);
}
}  // namespace
}  // namespace mirvok_radar_cli::output
