// The NAS stack end to end through vandrel-cli: md 1.2 RAID 5 over three
// member images, one PV on the array, VG vg1000 with LV lv holding ext4.
// The LV is listed, and every file copied out of it is the file the kernel
// read, with all members and with any one of them missing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "support/cli_run.h"
#include "support/fixtures.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

// stdout of vandrel-cli with `arguments` (stderr to a scratch file).
std::string Cli(const std::string& arguments) {
  const auto errors = std::filesystem::path(VANDREL_FIXTURE_CACHE) / "lvm-cli.err";
  return test::RunCli(arguments, errors).out;
}

TEST(CliNas, FilesOfTheLvOnAnMdArrayMatchTheKernels) {
  VANDREL_REQUIRE(test::HaveTool("sha256sum"), "sha256sum missing");
  std::string why;
  const std::string folder = test::SharedFixtureDir("linux/nas-md12-lvm-ext4.tar.zst", why);
  VANDREL_REQUIRE(!folder.empty(), why);
  const std::string set = folder + "/nas-md12-lvm-ext4";
  std::ifstream in(std::string(VANDREL_SHARED_FIXTURES) + "/linux/nas-md12-lvm-ext4.manifest.json");
  const auto manifest = nlohmann::json::parse(in);
  const std::vector<std::string> all = {"m0.img", "m1.img", "m2.img"};
  for (int missing = -1; missing < 3; ++missing) {
    SCOPED_TRACE(missing < 0 ? std::string("all members") : all[static_cast<std::size_t>(missing)] + " missing");
    std::string images = "--images-only";
    for (int m = 0; m < 3; ++m)
      if (m != missing) images += " --image '" + set + "/" + all[static_cast<std::size_t>(m)] + "'";
    const auto rows = nlohmann::json::parse(Cli(images + " --json list"));
    std::string addr;
    for (const auto& row : rows)
      if (row["name"].get<std::string>().starts_with("vg1000/lv") && !row["kind"].is_null()) addr = row["addr"];
    ASSERT_FALSE(addr.empty()) << rows.dump(1);

    const fs::path copy = fs::path(VANDREL_FIXTURE_CACHE) / "nas-copy" / std::to_string(missing + 1);
    fs::remove_all(copy);
    fs::create_directories(copy);
    Cli(images + " cp -r " + addr + " / '" + copy.string() + "'");
    std::string output;
    EXPECT_TRUE(test::RunCommand("cd '" + (copy / "root").string() + "' && sha256sum --quiet -c '" + set +
                                     "/guest/files.sha256' 2>&1",
                                 output))
        << output;
    fs::remove_all(copy);
  }
}

}  // namespace
}  // namespace vandrel
