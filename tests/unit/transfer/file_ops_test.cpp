// The organiser's file operations at their limits: paths the file system cannot take,
// and a destination whose every free name is taken.
#include <gtest/gtest.h>

#include <fstream>

#include "../scratch_catalogue.h"
#include "transfer/file_ops.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

TEST(FileOps, PathsWithNulAreRefusedBeforeTheSystemSeesThemCut) {
  testing::ScratchDir dir;
  const fs::path real = dir.path() / "a.jpg";
  std::ofstream(real) << "x";
  // Cut at the NUL, each of these would name something that exists.
  const fs::path cut_dest(real.string() + std::string("\0b.jpg", 6));
  const fs::path cut_folder(dir.path().string() + std::string("\0/sub", 5));
  EXPECT_THROW(entry_at(cut_dest), std::invalid_argument);
  EXPECT_THROW(free_name(cut_dest), std::invalid_argument);  // once looped for ever
  EXPECT_THROW(make_folders(cut_folder), std::invalid_argument);
  EXPECT_THROW(copy_file_safely(cut_dest, dir.path() / "c.jpg"), std::invalid_argument);
  EXPECT_THROW(copy_file_safely(real, cut_dest), std::invalid_argument);
  EXPECT_THROW(move_file_safely(cut_dest, dir.path() / "c.jpg"), std::invalid_argument);
  EXPECT_THROW(move_file_safely(real, cut_dest), std::invalid_argument);
  EXPECT_FALSE(path_exists(cut_dest.string()));
  EXPECT_TRUE(fs::exists(real));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FileOps, FreeNameGivesUpAfterItsBoundedTries) {
  testing::ScratchDir dir;
  std::ofstream(dir.path() / "scan.jpg") << "x";
  for (long n = 1; n < FREE_NAME_TRIES; ++n)
    fs::create_symlink("scan.jpg", dir.path() / ("scan_" + std::to_string(n) + ".jpg"));
  const auto last = dir.path() / ("scan_" + std::to_string(FREE_NAME_TRIES) + ".jpg");
  EXPECT_EQ(free_name(dir.path() / "scan.jpg"), last);
  fs::create_symlink("scan.jpg", last);
  try {
    free_name(dir.path() / "scan.jpg");
    ADD_FAILURE() << "a name was found";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("No free name"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace nimbrel
