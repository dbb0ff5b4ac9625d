// SPDX-License-Identifier: MIT
// --web.config.file: TLS and basic-auth users in the YAML that the exporters for
// Prometheus share, and the check of a user's password against its bcrypt hash.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace ravelto {

enum class TClientAuth {
    NoClientCert,
    RequestClientCert,
    RequireAnyClientCert,
    VerifyClientCertIfGiven,
    RequireAndVerifyClientCert,
};

// Versions as OpenSSL numbers them (TLS1_VERSION ...), so the server sets them as they are.
struct TTlsConfig {
    std::string CertFile;  // absolute, or relative to the file's folder as written
    std::string KeyFile;
    std::string ClientCaFile;  // empty: none
    TClientAuth ClientAuth = TClientAuth::NoClientCert;
    int MinVersion = 0;  // 0: TLS 1.2, as those exporters default to
    int MaxVersion = 0;  // 0: the newest there is
    bool PreferServerCipherSuites = true;
};

struct TWebConfig {
    std::optional<TTlsConfig> Tls;
    std::map<std::string, std::string> Users;  // name -> bcrypt hash
};

// The file read and checked: paths made absolute against its folder, every
// hash a bcrypt one. Empty with a one-line reason in Error.
std::optional<TWebConfig> ReadWebConfig(const std::string& Path, std::string& Error);
// The same from text, paths relative to Folder.
std::optional<TWebConfig> ParseWebConfig(const std::string& Text, const std::string& Folder,
                                         std::string& Error);

// Whether Password hashes to Hash ($2a$, $2b$ or $2y$), compared in constant time.
bool BcryptMatches(const std::string& Password, const std::string& Hash);

}  // namespace ravelto
