// SPDX-License-Identifier: MIT
// --web.config.file as the exporters write it, and the bcrypt check.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "exporter/web/WebConfig.h"

namespace ravelto {
namespace {

// Checks how a web configuration text becomes TLS settings and a table of users, and how a
// password is compared with a bcrypt hash. ParseWebConfig takes the text, the folder that relative
// paths start from and an Error string; it returns an empty result when it refuses. ReadWebConfig
// does the same starting from a path. TLS settings are themselves optional inside a good result,
// so tests check the result, then Tls, before reading any field. BcryptMatches stands apart and
// answers with a plain bool.
const char* const UserHash = "$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";

// Relative file names are joined to the folder given as second argument, so server.crt becomes
// /etc/ravelto/server.crt, while the absolute key path stays as it is. The hash is spliced in
// after the raw string, and the second user follows with the same two-space indent so that it
// lands in the same mapping; its quoted key shows that a user name may hold a space.
TEST(WebConfig, ReadsTheExportersFormat) {
    std::string Error;
    const auto Config = ParseWebConfig(std::string(R"(
tls_server_config:
  cert_file: server.crt
  key_file: /etc/keys/server.key
  client_ca_file: ca.crt
  client_auth_type: RequireAndVerifyClientCert
  min_version: TLS13
basic_auth_users:
  prometheus: )") + UserHash +
                                           "\n  \"with space\": " + UserHash + "\n",
                                       "/etc/ravelto", Error);
    // Both assertions guard the arrows below: first the result itself, then the TLS part inside
    // it.
    ASSERT_TRUE(Config) << Error;
    ASSERT_TRUE(Config->Tls);
    EXPECT_EQ(Config->Tls->CertFile, "/etc/ravelto/server.crt");
    EXPECT_EQ(Config->Tls->KeyFile, "/etc/keys/server.key");
    EXPECT_EQ(Config->Tls->ClientCaFile, "/etc/ravelto/ca.crt");
    EXPECT_EQ(Config->Tls->ClientAuth, TClientAuth::RequireAndVerifyClientCert);
    EXPECT_EQ(Config->Tls->MinVersion, TLS1_3_VERSION);
    EXPECT_EQ(Config->Users.size(), 2u);
    EXPECT_EQ(Config->Users.at("prometheus"), UserHash);
}

TEST(WebConfig, EachClientAuthTypeAndVersionByItsName) {
    // The text below names a client_ca_file for each of these, because the two Verify types are
    // refused without one; the other types accept it as well.
    const std::pair<const char*, TClientAuth> Types[] = {
        {"NoClientCert", TClientAuth::NoClientCert},
        {"RequestClientCert", TClientAuth::RequestClientCert},
        {"RequireAnyClientCert", TClientAuth::RequireAnyClientCert},
        {"VerifyClientCertIfGiven", TClientAuth::VerifyClientCertIfGiven},
        {"RequireAndVerifyClientCert", TClientAuth::RequireAndVerifyClientCert},
    };
    for (const auto& [Name, Type] : Types) {
        SCOPED_TRACE(Name);
        std::string Error;
        const auto Config = ParseWebConfig(
            std::string("tls_server_config: {cert_file: a, key_file: b, client_ca_file: c, "
                        "client_auth_type: ") +
                Name + "}",
            "/x", Error);
        // Evaluated left to right, so Tls is not touched when the whole configuration was refused.
        ASSERT_TRUE(Config && Config->Tls) << Error;
        EXPECT_EQ(Config->Tls->ClientAuth, Type);
    }
    // The names map to OpenSSL's own version constants, the form in which MinVersion is stored.
    const std::pair<const char*, int> Versions[] = {{"TLS10", TLS1_VERSION},
                                                    {"TLS11", TLS1_1_VERSION},
                                                    {"TLS12", TLS1_2_VERSION},
                                                    {"TLS13", TLS1_3_VERSION}};
    for (const auto& [Name, Version] : Versions) {
        SCOPED_TRACE(Name);
        std::string Error;
        const auto Config = ParseWebConfig(
            std::string("tls_server_config: {cert_file: a, key_file: b, min_version: ") + Name +
                "}",
            "/x", Error);
        ASSERT_TRUE(Config && Config->Tls) << Error;
        EXPECT_EQ(Config->Tls->MinVersion, Version);
    }
}

// A file or a section that is there but says nothing would serve plain HTTP,
// or no password, where something else was meant: refused, saying why.
TEST(WebConfig, EmptyFilesAndSectionsAreRefusedSayingSo) {
    const std::pair<const char*, const char*> Cases[] = {
        {"", "the file is empty"},
        {"# nothing yet\n", "the file is empty"},
        {"basic_auth_users:\n", "basic_auth_users is empty"},
        {"basic_auth_users: {}\n", "basic_auth_users is empty"},
        {"tls_server_config:\n", "tls_server_config is empty"},
        {"tls_server_config: {}\n", "tls_server_config is empty"},
        {"tls_server_config:\n  min_version: TLS13\n", "needs cert_file and key_file"},
    };
    for (const auto& [Text, Says] : Cases) {
        SCOPED_TRACE(Text);
        std::string Error;
        EXPECT_FALSE(ParseWebConfig(Text, "/x", Error));
        EXPECT_NE(Error.find(Says), std::string::npos) << Error;
    }
    // From a file, the same, not a read error.
    char Path[] = "/tmp/ravelto-web-XXXXXX";
    const int Fd = mkstemp(Path);
    ASSERT_GE(Fd, 0);
    close(Fd);
    std::string Error;
    EXPECT_FALSE(ReadWebConfig(Path, Error));
    unlink(Path);
    EXPECT_NE(Error.find(std::string(Path) + ": the file is empty"), std::string::npos) << Error;
}

TEST(WebConfig, RefusesWhatWouldServeOtherwiseThanAsked) {
    struct TCase {
        const char* Text;
        const char* Says;
    };
    const TCase Cases[] = {
        {"tls_server_config:\n  cert_file: a\n", "needs key_file"},
        {"tls_server_config:\n  key_file: a\n", "needs cert_file"},
        {"tls_server_config:\n  cert_fil: a\n  key_file: b\n", "unknown key \"cert_fil\""},
        {"tls_server_config: {cert_file: a, key_file: b, client_auth_type: Require}\n",
         "client_auth_type \"Require\""},
        {"tls_server_config: {cert_file: a, key_file: b, client_auth_type: "
         "RequireAndVerifyClientCert}\n",
         "needs client_ca_file"},
        {"tls_server_config: {cert_file: a, key_file: b, client_auth_type: "
         "VerifyClientCertIfGiven}\n",
         "needs client_ca_file"},
        {"tls_server_config: {cert_file: a, key_file: b, min_version: TLS14}\n",
         "min_version \"TLS14\""},
        {"tls_server_config: {cert_file: a, key_file: b, min_version: TLS13, max_version: "
         "TLS12}\n",
         "max_version is below"},
        {"tls_server_config: {cert_file: a, key_file: b, cipher_suites: "
         "[TLS_AES_128_GCM_SHA256]}\n",
         "cipher_suites is not supported"},
        {"tls_server_config: [a, b]\n", "not a mapping"},
        {"basic_auth_users:\n  prometheus: secret\n", "not a bcrypt hash"},
        {"basic_auth_users:\n  prometheus: $1$abc$abcdefghijklmnopqrstuv\n", "not a bcrypt hash"},
        {"basic_auth_users:\n  prometheus:\n", "not a bcrypt hash"},
        {"basic_auth_users:\n  \"a:b\": "
         "$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW\n",
         "holds a colon"},
        {"basic_auth_users: [prometheus]\n", "not a mapping"},
        {"basic_auth_user:\n  a: b\n", "unknown key \"basic_auth_user\""},
        {"http_server_config:\n  http2: false\n", "http_server_config is not supported"},
        {"tls_server_config: {cert_file: a\n", "end of map flow not found"},
        {"- a\n- b\n", "not a mapping"},
        {"basic_auth_users:\n  a: $2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW\n"
         "  a: $2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW\n",
         "key \"a\" appears twice in basic_auth_users"},
        {"tls_server_config: {cert_file: a, key_file: b}\ntls_server_config: {cert_file: c, "
         "key_file: d}\n",
         "key \"tls_server_config\" appears twice in the file"},
        {"tls_server_config: {cert_file: a, key_file: b, key_file: c}\n",
         "key \"key_file\" appears twice in tls_server_config"},
        {"tls_server_config: {cert_file: a, key_file: b}\n---\nbasic_auth_users: {}\n",
         "holds 2 YAML documents"},
        {"basic_auth_users:\n  a: $2y$31$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW\n",
         "has bcrypt cost 31; from 4 to 14"},
        {"basic_auth_users:\n  a: $2y$15$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW\n",
         "has bcrypt cost 15"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        std::string Error;
        EXPECT_FALSE(ParseWebConfig(Case.Text, "/x", Error));
        EXPECT_NE(Error.find(Case.Says), std::string::npos) << Error;
        EXPECT_EQ(Error.find('\n'), std::string::npos) << Error;
    }
}

TEST(WebConfig, AFileThatCannotBeReadNamesItself) {
    std::string Error;
    EXPECT_FALSE(ReadWebConfig("/nonexistent/web.yml", Error));
    // The path and the system's reason are looked for separately, which leaves the wording between
    // them free.
    EXPECT_NE(Error.find("/nonexistent/web.yml"), std::string::npos) << Error;
    EXPECT_NE(Error.find("No such file"), std::string::npos) << Error;
}

// The prefixes $2a$, $2b$ and $2y$ are treated alike: the same salt and hash match under each. The
// near misses are one character too many, a different case, an empty password, a changed last
// character and a hash cut from 60 characters to 59. A malformed hash gives false, not an error.
TEST(Bcrypt, MatchesOnlyTheHashedPassword) {
    struct TCase {
        const char* Password;
        const char* Hash;
        bool Matches;
    };
    // Known vectors of the bcrypt implementations, under each of the three prefixes.
    const TCase Cases[] = {
        {"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", true},
        {"U*U", "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", true},
        {"U*U", "$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", true},
        {"U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", true},
        {"U*U*U", "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", true},
        {"U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", false},
        {"U*u", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", false},
        {"", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", false},
        // The last character changed: the hash differs only at its end.
        {"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeX", false},
        // Not bcrypt, or cut short.
        {"U*U", "$1$CCCCCCCC$E5YPO9kmyuRGyh0XouQYb4", false},
        {"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe", false},
        {"U*U", "", false},
    };
    for (const TCase& Case : Cases) {
        // Hash is added to the trace because the same password recurs in many rows.
        SCOPED_TRACE(std::string(Case.Password) + " " + Case.Hash);
        EXPECT_EQ(BcryptMatches(Case.Password, Case.Hash), Case.Matches);
    }
    // The length 8 is 3 for U*U, 1 for the zero byte and 4 for tail; without it the string would
    // end at the zero. The hash is that of U*U, so code that read the password as a C string would
    // wrongly match. The table cannot hold this case, as its passwords are C strings.
    EXPECT_FALSE(BcryptMatches(std::string("U*U\0tail", 8),
                               "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
}

}  // namespace
}  // namespace ravelto
