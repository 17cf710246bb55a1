// The tree the publisher writes: the window of earlier builds and their
// patches, publishing the same build again, and the inputs it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "files/unique_fd.hpp"
#include "patch/patch.hpp"
#include "publish_fixture.hpp"

namespace orvex::publish::testing {
namespace {

using orvex::testing::read_file;
using orvex::testing::write_file;

constexpr std::string_view NAME = "chart-server";

// The name is made from the base build's sha256 alone, not from the build the patch leads to. The
// same path can hold a patch to build 2 after one publish and to build 3 after the next, so a test
// has to apply the patch to know its target.
std::string patch_name(std::string_view base_sha256) { return patch::patch_object_name(NAME, base_sha256); }

// gtest makes a new object for each test, so a test starts from the fixture's own tree, scratch
// directory and clock and does not see what another test published.
class PublishTest : public PublishFixture, public ::testing::Test {};

TEST_F(PublishTest, SevenBuildsWithKeepFiveLeaveTheLastFiveAndTheirPatches) {
  std::vector<std::string> shas;
  // One publish per build, because a publish moves the build it replaces into the window. After
  // build 6 the window holds 5, 4, 3, 2 and 1; publishing build 7 brings 6 in at the front and
  // pushes 1 out at the end.
  for (unsigned number = 1; number <= 7; ++number) {
    shas.push_back(sha256_of(make_build(number)));
    const auto published = run({"--keep", "5", tree.string(), "chart-server=" + build_file(number).string()});
    ASSERT_EQ(published.status, 0) << published.err;
    EXPECT_EQ(published.err, "");
  }
  EXPECT_EQ(read_file(tree / "chart-server-latest.firmware"), make_build(7));

  // Builds 2 to 6 are kept, each with a patch to build 7 under both its
  // names; build 1 is gone. Build 7 is also under its own name, for the
  // index.
  std::vector<std::string> expected{"chart-server-latest.firmware", "builds/chart-server/history", "release.json",
                                    "builds/chart-server/" + shas[6] + ".firmware"};
  std::string history;
  // Counts down because the history lists the newest earlier build first. The latest build is not
  // in it, so it starts at 6. The order matters for the history text only; the file names are
  // sorted afterwards.
  for (unsigned number = 6; number >= 2; --number) {
    const std::string& sha = shas[number - 1];
    // Three files for each of the five kept builds, with the four named above, make 19 files in
    // the tree.
    expected.push_back("builds/chart-server/" + sha + ".firmware");
    expected.push_back(patch_name(sha));
    expected.push_back("patches/chart-server/" + sha + "-" + shas[6] + ".patch");
    history += sha + "\n";
  }
  // The names are compared as a vector with what tree_files() returns, so they must stand in the
  // same sorted order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree_files(), expected);
  EXPECT_EQ(read_file(tree / "builds/chart-server/history"), history);

  // Each patch turns its kept build into the latest one, as a device would.
  for (unsigned number = 2; number <= 6; ++number) {
    SCOPED_TRACE("patch from build " + std::to_string(number));
    const std::string& sha = shas[number - 1];
    EXPECT_EQ(read_file(tree / "builds/chart-server" / (sha + ".firmware")), make_build(number));
    // The name of this patch says nothing about its target: a patch left over from the publish of
    // build 6 would pass the comparison of names above and fail here.
    EXPECT_EQ(apply_patch_file(tree / "builds/chart-server" / (sha + ".firmware"), tree / patch_name(sha), work / "result"),
              make_build(7));
  }

  // A narrower window drops the oldest; none at all keeps only the latest.
  auto narrower = run({"--keep", "2", tree.string(), "chart-server=" + build_file(7).string()});
  ASSERT_EQ(narrower.status, 0) << narrower.err;
  // The four files that do not depend on the window, and three for each of the two kept builds: 10
  // in all.
  EXPECT_EQ(tree_files().size(), 4u + 3 * 2);
  // The vector counts from 0, so these are builds 6 and 5. Build 7 was already the latest, so
  // publishing it again does not put it into its own window.
  EXPECT_EQ(read_file(tree / "builds/chart-server/history"), shas[5] + "\n" + shas[4] + "\n");
  // Build 8 replaces build 7, which a window of 0 does not take in, so there is no base left to
  // make a patch from.
  auto none = run({"--keep", "0", tree.string(), "chart-server=" + build_file(8).string()});
  ASSERT_EQ(none.status, 0) << none.err;
  // Already in sorted order: a sha256 starts with a digit or a letter from a to f, which sorts
  // before the h of "history".
  EXPECT_EQ(tree_files(), (std::vector<std::string>{"builds/chart-server/" + sha256_of(make_build(8)) + ".firmware",
                                                    "builds/chart-server/history", "chart-server-latest.firmware",
                                                    "release.json"}));
  // The history file stays in the tree with an empty window; it just has no lines.
  EXPECT_EQ(read_file(tree / "builds/chart-server/history"), "");
}

TEST_F(PublishTest, AnEarlierBuildPublishedAgainLeavesTheWindowOnce) {
  // After the first three publishes the window is builds 2 and 1. The fourth brings build 3 in and
  // must take build 1 out, or the latest build would also be listed as an earlier one. The default
  // window is used, which has to hold at least two builds here.
  for (unsigned number : {1u, 2u, 3u, 1u}) {
    const auto published = run({tree.string(), "chart-server=" + build_file(number).string()});
    ASSERT_EQ(published.status, 0) << published.err;
  }
  // Build 1 is the latest again: patches from 3 and 2 lead to it, and no
  // build patches to itself.
  const std::string one = sha256_of(make_build(1));
  const std::string two = sha256_of(make_build(2));
  const std::string three = sha256_of(make_build(3));
  EXPECT_EQ(read_file(tree / "builds/chart-server/history"), three + "\n" + two + "\n");
  // While build 3 was the latest, this name held the patch that led to it from build 1, so the
  // last publish has to remove the file.
  EXPECT_FALSE(std::filesystem::exists(tree / patch_name(one)));
  EXPECT_EQ(apply_patch_file(tree / "builds/chart-server" / (two + ".firmware"), tree / patch_name(two), work / "result"),
            make_build(1));
}

// Tells a file that was left alone from one written again with the same bytes: a new file renamed
// into its place has another inode, and writing into the old one moves its modification time.
struct FileState {
  ino_t inode;
  std::int64_t modified_ns;
  std::string bytes;
  bool operator==(const FileState&) const = default;
};

// The keys are paths relative to the tree, so comparing two snapshots also fails when a file was
// added or removed.
std::map<std::string, FileState> snapshot(const PublishFixture& fixture) {
  std::map<std::string, FileState> files;
  for (const std::string& name : fixture.tree_files()) {
    const auto path = fixture.tree / name;
    struct stat info {};
    ::stat(path.c_str(), &info);
    // Seconds and nanoseconds become one number. The LL keeps the product in 64 bits: 1800000000 s
    // gives 1.8e18, below the limit of about 9.2e18.
    files[name] = {info.st_ino, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec, read_file(path)};
  }
  return files;
}

TEST_F(PublishTest, PublishingTheSameBuildsAgainChangesNothing) {
  const auto keys = orvex::testing::make_minisign_key_pair(work.path(), "publisher");
  ASSERT_EQ(run({"--key", keys.secret_key.string(), tree.string(), "chart-server=" + build_file(1).string(),
                 "path-planner=" + build_file(11).string()})
                .status,
            0);
  // Kept in a variable so that the repeat below has exactly these arguments and differs from this
  // run in the clock alone.
  const std::vector<std::string> again{"--key", keys.secret_key.string(), tree.string(),
                                       "chart-server=" + build_file(2).string(),
                                       "path-planner=" + build_file(12).string()};
  ASSERT_EQ(run(again).status, 0);
  // Taken after the second publish, when each binary has an earlier build and a patch that the
  // repeat could disturb.
  const auto before = snapshot(*this);
  // Per binary the latest, its signature and patch, the history, both
  // builds and the patch under its own name; and the index pair.
  ASSERT_EQ(before.size(), 2 * 7u + 2);

  // A second later the signature times would differ if it were signed anew.
  now += 1;
  const auto repeated = run(again);
  ASSERT_EQ(repeated.status, 0) << repeated.err;
  EXPECT_EQ(snapshot(*this), before);
  EXPECT_NE(repeated.out.find("unchanged, signature kept"), std::string::npos) << repeated.out;
  // A patch that is made is reported as "written", so the word must be missing from the whole
  // output, for both binaries.
  EXPECT_EQ(repeated.out.find("written"), std::string::npos) << repeated.out;
  // The first publish wrote sequence 1 and the second wrote 2. The repeat has nothing new to say
  // and must not use up a number.
  EXPECT_NE(repeated.out.find("Index: release.json unchanged, sequence 2,"), std::string::npos) << repeated.out;

  // Without the key the same builds keep their signatures too.
  ASSERT_EQ(run({tree.string(), "chart-server=" + build_file(2).string()}).status, 0);
  // Only chart-server was named this time, but the whole tree is compared: the files of
  // path-planner and the signed index must be untouched too.
  EXPECT_EQ(snapshot(*this), before);

  // A new build without the key has no signature: the old one is removed
  // rather than left to contradict it.
  const auto unsigned_build = run({tree.string(), "chart-server=" + build_file(3).string()});
  ASSERT_EQ(unsigned_build.status, 0) << unsigned_build.err;
  EXPECT_FALSE(std::filesystem::exists(tree / "chart-server-latest.firmware.minisig"));
  EXPECT_NE(unsigned_build.out.find("unsigned (old signature removed)"), std::string::npos) << unsigned_build.out;
}

TEST_F(PublishTest, RefusedInputsWriteNothing) {
  // A valid build to stand beside a bad argument: if it were written before the bad one is
  // noticed, the tree would exist and the case would fail.
  const std::string good = "chart-server=" + build_file(1).string();
  write_file(work / "script", "#!/bin/sh\n");
  std::filesystem::create_directory(work / "directory");
  const auto keys = orvex::testing::make_minisign_key_pair(work.path(), "plain");
  // The key is locked with "right" while the password file below holds "wrong", so the key file
  // itself is sound and the password alone is refused.
  const auto locked = orvex::testing::encrypt_minisign_key_pair(keys, work.path(), "locked", "right");
  write_file(work / "wrong-password", "wrong\n");
  const std::string password_setting = "ORVEX_PUBLISH_PASSWORD_FILE";
  // Status 2 is for arguments refused as they are written, and the usage text follows the error.
  // Status 1 is for inputs that fail when they are read or measured. So `error` may be the start
  // of standard error for status 2, but has to be its end for status 1.
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
    int status;
    std::string error;
  };
  const std::string dir = tree.string();
  // Numbers are tried just outside their range, such as 101 for 0 to 100 and 1025 for 1 to 1024. A
  // trailing letter refuses the whole value: 5x is not read as 5. The list is not const because
  // one more case may be added below.
  std::vector<Case> cases{
      {"unknown name", {dir, good, "nope=" + build_file(2).string()}, {}, 2,
       "error: Unsupported binary 'nope'. Allowed: fleet-agent, orvex-lookup, orvex-guide-server, chart-server, "
       "chart-warmer, path-planner\n"},
      {"no FILE", {dir, "chart-server"}, {}, 2, "error: 'chart-server' is not NAME=FILE\n"},
      {"name twice", {dir, good, good}, {}, 2, "error: 'chart-server' is given twice\n"},
      {"no build", {dir}, {}, 2, "error: NAME=FILE is required\n"},
      {"negative keep", {"--keep", "-1", dir, good}, {}, 2, "error: --keep: '-1' is not a number from 0 to 100\n"},
      {"keep too large", {"--keep", "101", dir, good}, {}, 2, "error: --keep: '101' is not a number from 0 to 100\n"},
      {"keep not a number", {"--keep", "5x", dir, good}, {}, 2, "error: --keep: '5x' is not a number from 0 to 100\n"},
      {"no jobs", {"--jobs", "0", dir, good}, {}, 2, "error: --jobs: '0' is not a number from 1 to 1024\n"},
      {"too many jobs", {"--jobs", "1025", dir, good}, {}, 2, "error: --jobs: '1025' is not a number from 1 to 1024\n"},
      {"jobs not a number", {"--jobs", "2x", dir, good}, {}, 2, "error: --jobs: '2x' is not a number from 1 to 1024\n"},
      {"no memory", {"--memory", "0", dir, good}, {}, 2,
       "error: --memory: '0' is not a size in bytes above 0, optionally with K, M or G\n"},
      {"memory with another suffix", {"--memory", "4T", dir, good}, {}, 2,
       "error: --memory: '4T' is not a size in bytes above 0, optionally with K, M or G\n"},
      {"a patch format to come", {"--patch-format", "3", dir, good}, {}, 2,
       "error: --patch-format: '3' is not 1 or 2\n"},
      {"memory below the builds", {"--memory", "1K", dir, good}, {}, 1,
       "Caused by:\n    the memory budget of 1 KiB is less than the 96 KiB the new builds take\n"},
      {"not ELF", {dir, good, "path-planner=" + (work / "script").string()}, {}, 1,
       "Caused by:\n    0: path-planner=" + (work / "script").string() +
           "\n    1: not an ELF file (it does not start with the ELF signature)\n"},
      {"missing file", {dir, good, "path-planner=" + (work / "missing").string()}, {}, 1,
       "    0: cannot read path-planner=" + (work / "missing").string() + "\n    1: No such file or directory\n"},
      {"a directory", {dir, "path-planner=" + (work / "directory").string()}, {}, 1, "    1: not a regular file\n"},
      {"unreadable key", {"--key", (work / "missing.sec").string(), dir, good}, {}, 1,
       "    0: cannot read secret key " + (work / "missing.sec").string() + "\n    1: No such file or directory\n"},
      {"a public key as the key", {"--key", keys.public_key.string(), dir, good}, {}, 1,
       "    1: line 2: 42 bytes where 158 are expected\n"},
      {"wrong password", {"--key", locked.secret_key.string(), dir, good},
       {{password_setting, (work / "wrong-password").string()}}, 1, "    1: wrong password\n"},
      {"missing password file", {"--key", locked.secret_key.string(), dir, good},
       {{password_setting, (work / "nowhere").string()}}, 1,
       "    2: cannot read the password file " + (work / "nowhere").string() +
           " (ORVEX_PUBLISH_PASSWORD_FILE)\n    3: No such file or directory\n"},
  };
  // With a terminal as standard input the program would ask for the password and wait for an
  // answer, so the case is added only when there is none to ask on.
  if (::isatty(STDIN_FILENO) == 0) {
    cases.push_back({"no password source", {"--key", locked.secret_key.string(), dir, good}, {}, 1,
                     "    2: no password: set ORVEX_PUBLISH_PASSWORD_FILE to a file that holds it, or run on a "
                     "terminal to be asked\n"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = run(c.args, c.environment);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.ends_with(c.error) || (c.status == 2 && result.err.starts_with(c.error))) << result.err;
    if (c.status == 2) {
      EXPECT_NE(result.err.find("\nUsage: orvex-firmware-publish [--key"), std::string::npos);
    }
    // Not even an empty directory may be left. Checking after each case also shows that the next
    // one starts without a tree.
    EXPECT_FALSE(std::filesystem::exists(tree));
  }
}

TEST_F(PublishTest, PatchesMadeAtOnceAreThoseMadeOneByOne) {
  // Two trees with the same four builds; the fifth published into each,
  // one patch at a time and four at once.
  const std::filesystem::path other = work / "other-tree";
  for (unsigned number = 1; number <= 4; ++number) {
    // Both trees get a build before the next one is made, under the same clock, so they differ
    // only in the options of the last publish.
    for (const auto& dir : {tree, other}) {
      ASSERT_EQ(run({dir.string(), "chart-server=" + build_file(number).string()}).status, 0);
    }
  }
  const auto one = run({"--jobs", "1", tree.string(), "chart-server=" + build_file(5).string()});
  // Making a patch takes 48 MiB and more, so four at once start at 192 MiB, which fits into the 1
  // GiB given here.
  const auto four = run({"--jobs", "4", "--memory", "1G", other.string(), "chart-server=" + build_file(5).string()});
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(four.status, 0) << four.err;
  EXPECT_EQ(four.err, "");
  // The header, the build, its four patches, the patches to build 4 that
  // left (under their own names), the time and the index.
  EXPECT_EQ(orvex::testing::split_lines(four.out).size(), 2u + 4 + 1 + 2) << four.out;
  const std::vector<std::string> files = tree_files();
  const std::filesystem::path first = tree;
  // tree_files() lists the directory that the member `tree` names, so the member is pointed at the
  // second tree for one call.
  tree = other;
  EXPECT_EQ(tree_files(), files);
  // Must come before the loop below, which would otherwise compare the second tree with itself.
  tree = first;
  // The index and the history are among these files, so their bytes must not depend on which patch
  // was finished first.
  for (const std::string& file : files) EXPECT_EQ(read_file(tree / file), read_file(other / file)) << file;
}

// Version 2 patches only when asked for; a patch in the tree that the
// devices cannot read is made again.
TEST_F(PublishTest, ThePatchFormatIsTheNewestTheDevicesRead) {
  const auto version_of = [&](unsigned base) {
    const files::UniqueFd fd(::open((tree / patch_name(sha256_of(make_build(base)))).c_str(), O_RDONLY | O_CLOEXEC));
    auto header = patch::read_patch_header(fd.get());
    EXPECT_TRUE(header) << header.error().one_line();
    // 0 is no format version, so after a failed read the caller's comparison fails as well.
    return header ? header->format_version : 0;
  };
  // Checks with EXPECT because gtest's ASSERT macros return without a value, which a lambda that
  // returns a string does not allow.
  const auto publish = [&](unsigned number, const std::string& format) {
    const auto result = run({"--patch-format", format, tree.string(), "chart-server=" + build_file(number).string()});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  };
  publish(1, "1");
  publish(2, "1");
  EXPECT_EQ(version_of(1), 1U);
  // Version 1 is read by every device: kept as it is.
  EXPECT_NE(publish(2, "2").find("  unchanged\n"), std::string::npos);
  // There is no patch from build 2 to build 3 yet, so this one is made afresh and can use the
  // newer format, unlike the one kept above.
  publish(3, "2");
  EXPECT_EQ(version_of(2), 2U) << "these builds' streams measure smaller with LZMA2";
  // Build 3 is already the latest; the format is the only reason to make a patch again.
  EXPECT_NE(publish(3, "1").find("  written\n"), std::string::npos);
  // The line found above could belong to the patch from build 1, so the version of this one is
  // read from its file.
  EXPECT_EQ(version_of(2), 1U);
  EXPECT_EQ(apply_patch_file(tree / "builds/chart-server" / (sha256_of(make_build(2)) + ".firmware"),
                  tree / patch_name(sha256_of(make_build(2))), work / "result"),
            make_build(3));
}

TEST_F(PublishTest, APatchBeyondTheMemoryBudgetStopsThePublishBeforeTheLatestChanges) {
  // The first build has no base to patch from, so the patch budget plays no part until the second
  // one.
  ASSERT_EQ(run({tree.string(), "chart-server=" + build_file(1).string()}).status, 0);
  // Enough for the new build, not for making a patch (48 MiB and more).
  const auto result = run({"--memory", "8M", tree.string(), "chart-server=" + build_file(2).string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("the memory budget leaves for patches (--memory)"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(tree / "chart-server-latest.firmware"), make_build(1));
}

TEST_F(PublishTest, ADamagedHistoryStopsThePublishBeforeTheLatestChanges) {
  ASSERT_EQ(run({tree.string(), "chart-server=" + build_file(1).string()}).status, 0);
  write_file(tree / "builds/chart-server/history", "not a sha256\n");
  const auto result = run({tree.string(), "chart-server=" + build_file(2).string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("damaged history " + (tree / "builds/chart-server/history").string()), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("line 1 is not a sha256"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(tree / "chart-server-latest.firmware"), make_build(1));
}

// What a publisher cut off by a power cut leaves in the tree: hidden files
// half-written under the fixed names of earlier versions and under a writer's
// own name. The next publish is not stopped by any of them and clears them.
TEST_F(PublishTest, HiddenFilesACrashLeftNeitherStopNorOutliveTheNextPublish) {
  ASSERT_EQ(run({tree.string(), "chart-server=" + build_file(1).string()}).status, 0);
  // Gives a process id that belonged to a real process which has ended. The child leaves at once
  // and the parent waits for it, so it is not even a zombie when the names are made.
  const pid_t gone = ::fork();
  // _exit skips destructors and exit handlers: the child is a copy of the test process and must
  // not run the fixture's cleanup on files the parent still uses.
  if (gone == 0) ::_exit(0);
  int status = 0;
  ::waitpid(gone, &status, 0);
  // For a child with id 4321 this is "4321.4321.0", the ending of the writer's own file names
  // below.
  const std::string writer = std::to_string(gone) + "." + std::to_string(gone) + ".0";
  const std::vector<std::string> left{
      "builds/chart-server/.history.tmp",
      "builds/chart-server/.history.new." + writer,
      ".chart-server-latest.firmware.tmp",
      ".chart-server-latest.firmware.new." + writer,
      ".chart-server-latest.firmware.minisig.new." + writer,
  };
  for (const auto& name : left) write_file(tree / name, "half");

  const auto result = run({tree.string(), "chart-server=" + build_file(2).string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(tree / "chart-server-latest.firmware"), make_build(2));
  // The history was made from the real one, which was empty, and not from the "half" in the hidden
  // files.
  EXPECT_EQ(read_file(tree / "builds/chart-server/history"), sha256_of(make_build(1)) + "\n");
  for (const auto& name : left) EXPECT_FALSE(std::filesystem::exists(tree / name)) << name;
}

TEST_F(PublishTest, TheTableShowsSizesShaAndPatchShares) {
  ASSERT_EQ(run({tree.string(), "chart-server=" + build_file(1).string()}).status, 0);
  const auto result = run({tree.string(), "chart-server=" + build_file(2).string()});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> lines = orvex::testing::split_lines(result.out);
  // The header, the build, its one patch, the time taken and the index.
  ASSERT_EQ(lines.size(), 5u) << result.out;
  EXPECT_TRUE(lines[0].starts_with("NAME")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("chart-server  " + std::to_string(make_build(2).size()) + "  " +
                                   sha256_of(make_build(2)) + " "))
      << lines[1];
  EXPECT_NE(lines[1].find(" 100 %  published, unsigned, "), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("  patch from")) << lines[2];
  EXPECT_NE(lines[2].find(sha256_of(make_build(1)) + "  "), std::string::npos) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(" %  written")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("Took ")) << lines[3];
  // The second publish writes sequence 2. Without --expires-in the index lasts 7 days, and the
  // fixture's clock stands at 2026-12-01 00:00:00 UTC.
  EXPECT_EQ(lines[4], "Index: release.json, sequence 2, expires 2026-12-08 00:00:00 UTC, unsigned.");
}

}  // namespace
}  // namespace orvex::publish::testing
