// vandrel-cli on an exFAT volume made by mkfs.exfat and filled through
// exfat-fuse: `list` names it with its label, and `cp -r` of the whole
// volume gives the tree exfat-fuse shows, byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "mount/system_view.h"
#include "support/cli_run.h"
#include "support/fixtures.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;
using test::ShellQuote;

TEST(CliExFat, ListAndCopyShowWhatExfatFuseShows) {
  VANDREL_FIXTURE(image, "exfat_32k");
  const std::string missing = test::MissingForMountTest("exfat");
  VANDREL_REQUIRE(missing.empty(), missing);
  const fs::path dir = fs::temp_directory_path() / ("vandrel-cli-exfat-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "ref");
  fs::create_directories(dir / "ours");
  const std::string volume = "--images-only --image " + ShellQuote(image) + " ";

  const test::CliRun list = test::RunCli(volume + "list", dir / "err");
  ASSERT_TRUE(list.ok) << list.err;
  EXPECT_NE(list.out.find("exFAT"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("EXFAT 32K"), std::string::npos) << list.out;

  // The deleted file is recovered into the copy, which exfat-fuse does
  // not show: it is set aside before the trees are compared.
  const test::CliRun copy = test::RunCli(volume + "cp -r 0 / " + ShellQuote((dir / "ours").string()), dir / "err", 120);
  ASSERT_TRUE(copy.ok) << copy.err;
  // The volume's root lands as the folder "root".
  const fs::path copied = dir / "ours" / "root";
  const fs::path recovered = copied / "del" / "deleted file.txt";
  ASSERT_TRUE(fs::exists(recovered));
  EXPECT_EQ(fs::file_size(recovered), 32768u + 3333u);
  fs::remove(recovered);

  std::string out;
  ASSERT_TRUE(test::MakeSystemView("exfat", image, (dir / "ref").string(), out)) << out;
  const std::string reference = test::DescribeTree((dir / "ref").string());
  test::ReleaseSystemView("exfat", (dir / "ref").string());
  EXPECT_EQ(test::DescribeTree(copied.string()), reference);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vandrel
