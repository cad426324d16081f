#include "support/range_server/tls_identity.h"

#include <stdexcept>

#include "base/files.h"
#include "base/run_program.h"

namespace calvadi::testing {

LoopbackTls::LoopbackTls(const std::filesystem::path& dir) : cert_file(dir / "cert.pem") {
    const std::filesystem::path key_file = dir / "key.pem";
    // -nodes leaves the key unencrypted so a server can load it without a passphrase. The IP
    // subjectAltName lets clients match the certificate against 127.0.0.1.
    const auto made = run_program(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", key_file.string(), "-out", cert_file.string()},
        std::chrono::seconds(30));
    auto key = read_file(key_file);
    auto cert = read_file(cert_file);
    if (!made || !key || !cert) throw std::runtime_error("openssl could not make a certificate");
    identity = {std::move(*key), std::move(*cert)};
}

}  // namespace calvadi::testing
