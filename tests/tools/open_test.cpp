/*
 * Has the built open tool start small shell scripts and looks for the mark file that each script
 * writes. A script stands in for the program, once as a plain executable and once inside an
 * application bundle. The failure cases check the exit status, and for a missing path the message
 * too.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_tool.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using testing::run_program;

std::string open_tool() {
  return std::string(TESSARY_LIBEXEC_DIR) + "/open";
}

// The started program holds our output pipes until it ends, so run_program returns after it wrote.
TEST(OpenTool, StartsANewInstanceOfAnExecutableOrABundle) {
  testing::TempDir dir;
  testing::write_script(dir / "tessary", "#!/bin/sh\necho started > '" + dir.path() + "/mark'\n");
  auto plain = run_program({open_tool(), "-n", dir / "tessary"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(testing::read_file(dir / "mark"), "started\n");

  std::filesystem::create_directories(dir / "Tessary.app/Contents/MacOS");
  // Writes another word than the first script, so the mark left by the first start cannot satisfy
  // the check below.
  testing::write_script(dir / "Tessary.app/Contents/MacOS/tessary",
                        "#!/bin/sh\necho bundle > '" + dir.path() + "/mark'\n");
  auto bundle = run_program({open_tool(), "-n", dir / "Tessary.app"});
  EXPECT_EQ(bundle.status, 0) << bundle.err;
  EXPECT_EQ(testing::read_file(dir / "mark"), "bundle\n");
}

TEST(OpenTool, FailsWhenNothingCanBeStarted) {
  testing::TempDir dir;
  auto missing = run_program({open_tool(), "-n", dir / "missing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "open: " + (dir / "missing") + ": No such file or directory\n");
  // The bundle folder exists but holds no executable.
  std::filesystem::create_directories(dir / "Empty.app");
  EXPECT_EQ(run_program({open_tool(), "-n", dir / "Empty.app"}).status, 1);
  EXPECT_EQ(run_program({open_tool(), "-x"}).status, 1);
}

}  // namespace
}  // namespace tessary
