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

// Lists the set `images` gives, copies every file of the LV out and checks
// each against the guest's own sha256 list.
void ExpectTheGuestsFiles(const std::string& images, const std::string& set, const std::string& copyName) {
  const auto rows = nlohmann::json::parse(Cli(images + " --json list"));
  std::string addr;
  for (const auto& row : rows)
    if (row["name"].get<std::string>().starts_with("vg1000/lv") && !row["kind"].is_null()) addr = row["addr"];
  ASSERT_FALSE(addr.empty()) << rows.dump(1);

  const fs::path copy = fs::path(VANDREL_FIXTURE_CACHE) / "nas-copy" / copyName;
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

std::string NasSet() {
  std::string why;
  const std::string folder = test::SharedFixtureDir("linux/nas-md12-lvm-ext4.tar.zst", why);
  if (folder.empty()) ADD_FAILURE() << why;
  return folder.empty() ? std::string() : folder + "/nas-md12-lvm-ext4";
}

TEST(CliNas, FilesOfTheLvOnAnMdArrayMatchTheKernels) {
  VANDREL_REQUIRE(test::HaveTool("sha256sum"), "sha256sum missing");
  const std::string set = NasSet();
  ASSERT_FALSE(set.empty());
  const std::vector<std::string> all = {"m0.img", "m1.img", "m2.img"};
  for (int missing = -1; missing < 3; ++missing) {
    SCOPED_TRACE(missing < 0 ? std::string("all members") : all[static_cast<std::size_t>(missing)] + " missing");
    std::string images = "--images-only";
    for (int m = 0; m < 3; ++m)
      if (m != missing) images += " --image '" + set + "/" + all[static_cast<std::size_t>(m)] + "'";
    ExpectTheGuestsFiles(images, set, std::to_string(missing + 1));
  }
}

// Each member in another image container, as imaging tools and virtual
// machines keep them: the array, the volume group and the files are the same.
TEST(CliNas, MembersInImageContainersReadAsTheRawOnes) {
  VANDREL_REQUIRE(test::HaveTool("qemu-img") && test::HaveTool("ewfacquire"), "qemu-utils and ewf-tools are needed");
  const std::string set = NasSet();
  ASSERT_FALSE(set.empty());
  const fs::path dir = fs::path(VANDREL_FIXTURE_CACHE) / "nas-containers";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string d = "'" + dir.string() + "/";
  std::string out;
  ASSERT_TRUE(test::RunCommand("qemu-img convert -q -f raw -O qcow2 '" + set + "/m0.img' " + d + "m0.qcow2' && " +
                                   "qemu-img convert -q -f raw -O vhdx '" + set + "/m1.img' " + d + "m1.vhdx' && " +
                                   "ewfacquire -u -q -t " + d + "m2' '" + set + "/m2.img' 2>&1",
                               out))
      << out;
  const std::string m0 = " --image " + d + "m0.qcow2'", m1 = " --image " + d + "m1.vhdx'", m2 = " --image " + d + "m2.E01'";
  {
    SCOPED_TRACE("all members");
    ExpectTheGuestsFiles("--images-only" + m0 + m1 + m2, set, "containers");
  }
  {
    SCOPED_TRACE("the VHDX member missing");
    ExpectTheGuestsFiles("--images-only" + m0 + m2, set, "containers-degraded");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vandrel
