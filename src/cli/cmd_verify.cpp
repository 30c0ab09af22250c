// `verify IMAGE`: reads every sector of an E01 image and checks the hashes
// its acquisition stored against them.
#include <openssl/evp.h>

#include <iostream>
#include <memory>

#include "cli/volume_files.h"
#include "storage/hard_drive.h"

namespace vandrel::cli {
namespace {

// Filled by CLI11 with the path of the image's first file.
struct VerifyOptions {
  std::string image;
};

// One digest being computed, and the value the image stored for it.
struct Check {
  const char* name;
  const EVP_MD* algorithm;
  // Lowercased when stored so it can be compared directly with Hex's lowercase output.
  std::string stored;
  // Owning the context through unique_ptr with EVP_MD_CTX_free makes Check move-only, so push_back
  // into `checks` moves it and the context is freed exactly once.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

// Writes two lowercase hex digits per byte, high nibble first; for example 0xA5 gives 'a' (0xA5 >>
// 4 = 10) then '5' (0xA5 & 15).
std::string Hex(const unsigned char* bytes, unsigned int size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because passing a negative char to std::tolower is
  // undefined.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Opens the image as a device, requires an EWF container, turns its stored-hash facts into digest
// contexts, and feeds every sector to all of them in one pass. It then prints stored against
// computed values for each hash.
int RunVerify(Session& session, const VerifyOptions& options) {
  TStorage* storage = session.Devices().AddByPath(options.image, -1);
  auto* drive = dynamic_cast<THardDrive*>(storage);
  if (drive == nullptr) throw CliError(kExitFailure, "cannot open image: " + options.image);
  TImageContainer* container = drive->Container();
  if (container == nullptr || container->Kind() != TContainerKind::Ewf)
    throw CliError(kExitFailure, options.image + ": not an E01 image; only E01 images store hashes to verify");

  std::vector<Check> checks;
  // Only the captions "Stored MD5" and "Stored SHA1" count; all other facts are ignored.
  for (const auto& [caption, value] : container->Facts()) {
    if (caption == "Stored MD5") checks.push_back({"MD5", EVP_md5(), Lower(value)});
    if (caption == "Stored SHA1") checks.push_back({"SHA1", EVP_sha1(), Lower(value)});
  }
  if (checks.empty()) throw CliError(kExitFailure, options.image + ": the image stores no MD5 or SHA1 hash");
  for (Check& check : checks) EVP_DigestInit_ex(check.context.get(), check.algorithm, nullptr);

  ProgressBar bar("verify " + drive->GetName(true), static_cast<std::uint64_t>(drive->Size), ProgressBar::Wanted(false));
  // A single read of the image feeds each chunk to every digest. No transfer is passed, so all
  // bytes go through the sink.
  const std::int64_t unreadable = ReadRawStorage(
      drive, options.image,
      [&checks](const std::uint8_t* data, std::size_t size) {
        for (Check& check : checks) EVP_DigestUpdate(check.context.get(), data, size);
      },
      bar);

  // Unreadable sectors are hashed as zeros, so any of them fails verification even when the
  // digests happen to match.
  bool match = unreadable == 0;
  for (Check& check : checks) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // `size` becomes the digest length, 16 for MD5 and 20 for SHA1, so Hex yields 32 or 40
    // characters.
    EVP_DigestFinal_ex(check.context.get(), digest, &size);
    const std::string computed = Hex(digest, size);
    const bool same = computed == check.stored;
    match = match && same;
    std::cout << check.name << " stored:   " << check.stored << "\n"
              << check.name << " computed: " << computed << (same ? "  (match)" : "  (MISMATCH)") << "\n";
  }
  if (unreadable > 0) std::cout << unreadable << " unreadable sector(s), hashed as zeros\n";
  std::cout << (match ? "verified: the data matches the stored hashes" : "verification FAILED") << "\n";
  return match ? kExitOk : kExitFailure;
}

const CommandRegistrar kRegistrar{
    {"verify", "Check an E01 image's stored MD5/SHA1 against its data", [](CLI::App& command) {
       auto options = std::make_shared<VerifyOptions>();
       command.add_option("IMAGE", options->image, "The image's first file (.E01)")->required();
       return std::function<int(Session&)>([options](Session& session) { return RunVerify(session, *options); });
     }}};

}  // namespace
}  // namespace vandrel::cli
