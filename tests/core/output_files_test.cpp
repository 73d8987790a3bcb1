/*
 * Checks that an output is written under a temporary name and reaches its own name only on commit.
 * add() returns the temporary path, the test writes the file there, and commit() replaces the
 * target. If the object goes away without a commit, the temporaries and the files derived from
 * them are removed and an older target stays as it was.
 */
#include "core/output_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "support/test_support.h"

namespace skylay {
namespace {

namespace fs = std::filesystem;

// Sorted, because a directory is listed in no fixed order.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> list;
  for (const auto& e : fs::directory_iterator(dir)) list.push_back(e.path().filename());
  std::sort(list.begin(), list.end());
  return list;
}

TEST(PendingOutputs, CommitReplacesAndAFailureRemovesTemporariesWithTheirSidecars) {
  test::TempDir dir;
  test::writeFile(dir.file("a.tif"), "old a");
  // Its name begins like the target's, so a cleanup that matched on the target's name alone would
  // delete it.
  test::writeFile(dir.file("a.tif.keep"), "not ours");
  {
    PendingOutputs outputs;
    const std::string temp = outputs.add(dir.file("a.tif"));
    EXPECT_EQ(fs::path(temp).parent_path(), dir.path());
    EXPECT_TRUE(temp.ends_with(".tmp")) << temp;
    test::writeFile(temp, "new a");
    outputs.commit();
  }
  EXPECT_EQ(test::readFile(dir.file("a.tif")), "new a");

  try {
    PendingOutputs outputs;
    const std::string temp = outputs.add(dir.file("a.tif"));
    test::writeFile(temp, "half");
    test::writeFile(temp + ".pyramid", "half");  // what a pyramid rewrite leaves
    test::writeFile(temp + ".level1", "half");
    // Never written, so cleanup also meets a temporary that may have no content; the exception
    // below then destroys outputs without a commit.
    outputs.add(dir.file("b.jpg"));
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"a.tif", "a.tif.keep"}));
  EXPECT_EQ(test::readFile(dir.file("a.tif")), "new a");
}

TEST(PendingOutputs, NeverWritesThroughWhatLiesUnderTheTemporaryName) {
  test::TempDir dir;
  test::writeFile(dir.file("victim"), "keep");
  // A leftover or planted link under the name this process would pick first.
  const std::string first = dir.file("o.tif") + "." + std::to_string(::getpid()) + ".tmp";
  // The link must bear the very name that add() tries first, made of target, process id and
  // ".tmp", or the test would pass without meeting it.
  fs::create_symlink(dir.file("victim"), first);
  PendingOutputs outputs;
  const std::string temp = outputs.add(dir.file("o.tif"));
  EXPECT_NE(temp, first);
  test::writeFile(temp, "new");
  outputs.commit();
  EXPECT_EQ(test::readFile(dir.file("victim")), "keep");
  EXPECT_EQ(test::readFile(dir.file("o.tif")), "new");
}

TEST(PendingOutputs, FolderMissingOrInTheWayIsCannotCreate) {
  test::TempDir dir;
  fs::create_directory(dir.file("sub"));
  for (const std::string& path : {dir.file("none/o.tif"), dir.file("sub"), dir.file("sub/"), std::string()}) {
    PendingOutputs outputs;
    try {
      outputs.add(path);
      ADD_FAILURE() << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot create " + path);
    }
  }
  // The failed calls leave nothing behind, and the missing folder "none" was not created.
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"sub"});
}

}  // namespace
}  // namespace skylay
