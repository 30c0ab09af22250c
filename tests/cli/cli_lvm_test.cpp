// vandrel-cli over the PV images of an LVM2 volume group: each LV is listed
// as "vg/lv", `info` shows its segments, and `cat` writes the LV as the
// kernel's device-mapper read it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "support/cli_run.h"
#include "support/fixtures.h"

namespace vandrel {
namespace {

// stdout of vandrel-cli with `arguments` (stderr to a scratch file).
std::string Cli(const std::string& arguments) {
  const auto errors = std::filesystem::path(VANDREL_FIXTURE_CACHE) / "lvm-cli.err";
  return test::RunCli(arguments, errors).out;
}

// The sha256 of what vandrel-cli writes to stdout.
std::string CliSha256(const std::string& arguments) {
  std::string out;
  test::RunCommand("timeout 120 " + std::string(VANDREL_CLI_PATH) + " " + arguments + " 2>/dev/null | sha256sum", out);
  return out.substr(0, 64);
}

TEST(CliLvm, ListInfoAndCatOfEveryLv) {
  VANDREL_REQUIRE(test::HaveTool("sha256sum"), "sha256sum missing");
  for (const std::string set : {"lvm-linear", "lvm-span-striped"}) {
    SCOPED_TRACE(set);
    std::string why;
    const std::string folder = test::SharedFixtureDir("linux/" + set + ".tar.zst", why);
    VANDREL_REQUIRE(!folder.empty(), why);
    std::ifstream in(std::string(VANDREL_SHARED_FIXTURES) + "/linux/" + set + ".manifest.json");
    const auto manifest = nlohmann::json::parse(in);
    std::string images = "--images-only";
    for (const auto& member : manifest["members"])
      images += " --image '" + folder + "/" + set + "/" + member["image"].get<std::string>() + "'";

    const auto rows = nlohmann::json::parse(Cli(images + " --json list"));
    for (const auto& lv : manifest["arrays"]) {
      const std::string name = lv["vg"].get<std::string>() + "/" + lv["name"].get<std::string>();
      SCOPED_TRACE(name);
      std::string addr;
      for (const auto& row : rows)
        if (row["name"].get<std::string>().starts_with(name + " (") && row["kind"].is_null()) addr = row["addr"];
      ASSERT_FALSE(addr.empty()) << rows.dump(1);

      const auto info = nlohmann::json::parse(Cli(images + " --json info " + addr));
      ASSERT_TRUE(info.contains("Logical Volume")) << info.dump(1);
      EXPECT_EQ(info["Logical Volume"]["Volume group"], lv["vg"]);
      EXPECT_EQ(info["Logical Volume"]["LV id"], lv["lv_id"]);
      EXPECT_EQ(info["Logical Volume"]["rows"].size(), lv["segments"].size());
      EXPECT_EQ(info["Raid"]["Status"], "Ok");

      EXPECT_EQ(CliSha256(images + " cat " + addr), lv["sha256_guest"].get<std::string>());
    }
  }
}

}  // namespace
}  // namespace vandrel
