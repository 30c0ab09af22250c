// Runs vandrel-cli as a user would, under a hang guard, with its stdout
// and stderr kept for the test.
#pragma once

#include <filesystem>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "filesystems/reader_walk.h"
#include "support/fixtures.h"

namespace vandrel::test {

struct CliRun {
  bool ok = false;  // exit code 0
  std::string out;
  std::string err;
};

// `errors` is a scratch file for stderr; `fileLimitBytes` (0: none) caps
// the size of every file the program writes, as `ulimit -f` does.
inline CliRun RunCli(const std::string& arguments, const std::filesystem::path& errors, int timeoutSeconds = 120,
                     std::uint64_t fileLimitBytes = 0) {
  CliRun r;
  const std::string size = std::to_string(fileLimitBytes);
  const std::string limit = fileLimitBytes > 0 ? "prlimit --fsize=" + size + ":" + size + " " : "";
  r.ok = RunCommand(limit + "timeout " + std::to_string(timeoutSeconds) + " " + std::string(VANDREL_CLI_PATH) + " " + arguments +
                        " 2>" + ShellQuote(errors.string()),
                    r.out);
  std::ifstream in(errors);
  r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return r;
}

}  // namespace vandrel::test
