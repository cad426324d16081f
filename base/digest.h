// SHA-256 digests as lower-case hex text, for fingerprints, corpus and pack manifests and model
// files. OpenSSL computes them: it uses the processor's SHA instructions where it has them,
// several times the speed of a portable implementation over a corpus of hundreds of megabytes.
//
//   Sha256 hash;
//   hash.update(first_part);
//   hash.update(second_part);
//   std::string hex = hash.hex();
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace calvadi {

class Sha256 {
  public:
    // Throws std::runtime_error when the library offers no SHA-256.
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything given so far; the object is spent afterwards.
    std::string hex();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

std::string sha256_hex(std::string_view bytes);

// The file read in slices (model files run to hundreds of megabytes); std::nullopt when it
// cannot be read.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& file);

}  // namespace calvadi
