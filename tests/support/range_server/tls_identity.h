// A throw-away certificate for 127.0.0.1, made with the openssl program, for https stand-ins.
// A client trusts it by naming the certificate file as its certificate authority.
//
//   LoopbackTls tls(dir);
//   LoopbackHttpServer server(handler, 0, tls.identity);
//   request.ca_file = tls.cert_file.string();
#pragma once

#include <filesystem>

#include "support/range_server/loopback_http_server.h"

namespace calvadi::testing {

struct LoopbackTls {
    // Writes key.pem and cert.pem into `dir`; throws std::runtime_error when openssl fails.
    explicit LoopbackTls(const std::filesystem::path& dir);

    TlsIdentity identity;
    std::filesystem::path cert_file;
};

}  // namespace calvadi::testing
