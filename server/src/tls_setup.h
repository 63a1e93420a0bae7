#pragma once
#include <string>

namespace hsrv {

struct TlsFiles {
    std::string cert, key;
};

// Makes, on first start, a development CA and a localhost/127.0.0.1 certificate under
// dataDir/tls (CA certificate: ca.crt) and returns the server's pair. The CA may sign only
// localhost and 127.0.0.1 (name constraints) and its key is destroyed after signing, so
// trusting ca.crt system-wide cannot vouch for any other site.
TlsFiles ensureDevCertificate(const std::string& dataDir);

}  // namespace hsrv
