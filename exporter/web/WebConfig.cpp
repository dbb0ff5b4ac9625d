// SPDX-License-Identifier: MIT
#include "WebConfig.h"

#include <crypt.h>
#include <openssl/ssl.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace ravelto {
namespace {

std::optional<int> TlsVersion(const std::string& Name) {
    if (Name == "TLS10") return TLS1_VERSION;
    if (Name == "TLS11") return TLS1_1_VERSION;
    if (Name == "TLS12") return TLS1_2_VERSION;
    if (Name == "TLS13") return TLS1_3_VERSION;
    return std::nullopt;
}

std::optional<TClientAuth> ClientAuthNamed(const std::string& Name) {
    static const std::pair<const char*, TClientAuth> Names[] = {
        {"", TClientAuth::NoClientCert},
        {"NoClientCert", TClientAuth::NoClientCert},
        {"RequestClientCert", TClientAuth::RequestClientCert},
        {"RequireAnyClientCert", TClientAuth::RequireAnyClientCert},
        {"VerifyClientCertIfGiven", TClientAuth::VerifyClientCertIfGiven},
        {"RequireAndVerifyClientCert", TClientAuth::RequireAndVerifyClientCert},
    };
    for (const auto& [Text, Auth] : Names)
        if (Name == Text) return Auth;
    return std::nullopt;
}

// Each step up doubles a check's time, and the password thread checks one at a time.
constexpr int MostBcryptCost = 14;

bool IsBcryptHash(const std::string& Hash) {
    // $2?$NN$ then 53 characters of salt and hash.
    return Hash.size() == 60 &&
           (Hash.rfind("$2a$", 0) == 0 || Hash.rfind("$2b$", 0) == 0 ||
            Hash.rfind("$2y$", 0) == 0) &&
           std::isdigit(static_cast<unsigned char>(Hash[4])) &&
           std::isdigit(static_cast<unsigned char>(Hash[5])) && Hash[6] == '$';
}

std::string Relative(const std::string& Path, const std::string& Folder) {
    if (Path.empty() || Path[0] == '/' || Folder.empty()) return Path;
    return Folder + "/" + Path;
}

// A key written twice is one of them dropped without a word: refused instead.
bool NoKeyTwice(const YAML::Node& Node, const std::string& Where, std::string& Error) {
    if (Node.IsSequence())
        for (const auto& Item : Node)
            if (!NoKeyTwice(Item, Where, Error)) return false;
    if (!Node.IsMap()) return true;
    std::set<std::string> Seen;
    for (const auto& Item : Node) {
        const std::string Key = Item.first.Scalar();
        if (!Seen.insert(Key).second) {
            Error = "key \"" + Key + "\" appears twice in " + Where;
            return false;
        }
        if (!NoKeyTwice(Item.second, Key, Error)) return false;
    }
    return true;
}

// Keys as the exporters' own parser has them: an unknown key is an error, so
// a misspelt one does not quietly leave a server open.
bool OnlyKeys(const YAML::Node& Map, const std::set<std::string>& Known, const std::string& Where,
              std::string& Error) {
    if (!Map.IsMap()) {
        Error = Where + " is not a mapping";
        return false;
    }
    for (const auto& Item : Map) {
        const std::string Key = Item.first.as<std::string>();
        if (Known.count(Key) == 0) {
            Error = "unknown key \"" + Key + "\" in " + Where;
            return false;
        }
    }
    return true;
}

std::string Text(const YAML::Node& Map, const char* Key) {
    const YAML::Node Value = Map[Key];
    return Value && !Value.IsNull() ? Value.as<std::string>() : std::string();
}

bool ParseTls(const YAML::Node& Node, const std::string& Folder, std::optional<TTlsConfig>& Tls,
              std::string& Error) {
    if (!Node) return true;
    // A section that is there asks for TLS: serving plain HTTP instead would
    // not be what was asked.
    if (Node.IsNull() || (Node.IsMap() && Node.size() == 0)) {
        Error = "tls_server_config is empty: give its cert_file and key_file, or leave it out";
        return false;
    }
    // Present but not built with what these keys would need: refused rather
    // than served weaker or otherwise than asked.
    const std::set<std::string> Known = {"cert_file",
                                         "key_file",
                                         "client_ca_file",
                                         "client_auth_type",
                                         "min_version",
                                         "max_version",
                                         "prefer_server_cipher_suites"};
    for (const char* Unsupported : {"cipher_suites", "curve_preferences", "client_allowed_sans"})
        if (Node.IsMap() && Node[Unsupported]) {
            Error = std::string("tls_server_config: ") + Unsupported + " is not supported";
            return false;
        }
    if (!OnlyKeys(Node, Known, "tls_server_config", Error)) return false;
    TTlsConfig Config;
    Config.CertFile = Text(Node, "cert_file");
    Config.KeyFile = Text(Node, "key_file");
    Config.ClientCaFile = Text(Node, "client_ca_file");
    const std::string Auth = Text(Node, "client_auth_type");
    if (Config.CertFile.empty() || Config.KeyFile.empty()) {
        Error = std::string("tls_server_config needs ") +
                (Config.CertFile.empty() && Config.KeyFile.empty() ? "cert_file and key_file"
                 : Config.CertFile.empty()                         ? "cert_file"
                                                                   : "key_file");
        return false;
    }
    const auto ClientAuth = ClientAuthNamed(Auth);
    if (!ClientAuth) {
        Error = "client_auth_type \"" + Auth +
                "\" is not one of NoClientCert, RequestClientCert, RequireAnyClientCert, "
                "VerifyClientCertIfGiven, RequireAndVerifyClientCert";
        return false;
    }
    Config.ClientAuth = *ClientAuth;
    const bool Verifies = Config.ClientAuth == TClientAuth::VerifyClientCertIfGiven ||
                          Config.ClientAuth == TClientAuth::RequireAndVerifyClientCert;
    if (Verifies && Config.ClientCaFile.empty()) {
        Error = "client_auth_type " + Auth + " needs client_ca_file";
        return false;
    }
    for (const auto& [Key, Version] :
         {std::pair{"min_version", &Config.MinVersion}, {"max_version", &Config.MaxVersion}}) {
        const std::string Name = Text(Node, Key);
        if (Name.empty()) continue;
        const auto Parsed = TlsVersion(Name);
        if (!Parsed) {
            Error = std::string(Key) + " \"" + Name + "\" is not one of TLS10, TLS11, TLS12, TLS13";
            return false;
        }
        *Version = *Parsed;
    }
    if (Config.MinVersion != 0 && Config.MaxVersion != 0 && Config.MaxVersion < Config.MinVersion) {
        Error = "max_version is below min_version";
        return false;
    }
    if (Node["prefer_server_cipher_suites"])
        Config.PreferServerCipherSuites = Node["prefer_server_cipher_suites"].as<bool>();
    Config.CertFile = Relative(Config.CertFile, Folder);
    Config.KeyFile = Relative(Config.KeyFile, Folder);
    Config.ClientCaFile = Relative(Config.ClientCaFile, Folder);
    Tls = Config;
    return true;
}

bool ParseUsers(const YAML::Node& Node, std::map<std::string, std::string>& Users,
                std::string& Error) {
    if (!Node) return true;
    if (Node.IsNull() || (Node.IsMap() && Node.size() == 0)) {
        Error = "basic_auth_users is empty: give a user and its bcrypt hash, or leave it out";
        return false;
    }
    if (!Node.IsMap()) {
        Error = "basic_auth_users is not a mapping of user names to bcrypt hashes";
        return false;
    }
    for (const auto& Item : Node) {
        const std::string Name = Item.first.as<std::string>();
        const std::string Hash = Item.second.IsNull() ? "" : Item.second.as<std::string>();
        if (Name.empty() || Name.find(':') != std::string::npos) {
            Error = "basic_auth_users: user \"" + Name + "\" is empty or holds a colon";
            return false;
        }
        if (!IsBcryptHash(Hash)) {
            Error = "basic_auth_users: the hash of \"" + Name + "\" is not a bcrypt hash ($2y$...)";
            return false;
        }
        const int Cost = std::stoi(Hash.substr(4, 2));
        if (Cost < 4 || Cost > MostBcryptCost) {
            Error = "basic_auth_users: the hash of \"" + Name + "\" has bcrypt cost " +
                    std::to_string(Cost) + "; from 4 to " + std::to_string(MostBcryptCost) +
                    " is taken, as a check of more would hold a scrape for seconds";
            return false;
        }
        Users[Name] = Hash;
    }
    return true;
}

}  // namespace

std::optional<TWebConfig> ParseWebConfig(const std::string& Source, const std::string& Folder,
                                         std::string& Error) {
    try {
        const std::vector<YAML::Node> Documents = YAML::LoadAll(Source);
        if (Documents.size() > 1) {
            Error = "the file holds " + std::to_string(Documents.size()) +
                    " YAML documents; one is read, so one is taken";
            return std::nullopt;
        }
        const YAML::Node Root = Documents.empty() ? YAML::Node() : Documents.front();
        TWebConfig Config;
        if (!Root || Root.IsNull()) {
            Error =
                "the file is empty: give tls_server_config or basic_auth_users in it, or leave "
                "--web.config.file out";
            return std::nullopt;
        }
        if (!NoKeyTwice(Root, "the file", Error)) return std::nullopt;
        if (!OnlyKeys(Root, {"tls_server_config", "basic_auth_users", "http_server_config"},
                      "the file", Error))
            return std::nullopt;
        if (const YAML::Node Http = Root["http_server_config"]; Http && !Http.IsNull()) {
            Error = "http_server_config is not supported";
            return std::nullopt;
        }
        if (!ParseTls(Root["tls_server_config"], Folder, Config.Tls, Error) ||
            !ParseUsers(Root["basic_auth_users"], Config.Users, Error))
            return std::nullopt;
        return Config;
    } catch (const YAML::Exception& E) {
        // One line: the parser's message without its own line breaks.
        std::string Message = E.what();
        for (char& C : Message)
            if (C == '\n') C = ' ';
        Error = Message;
        return std::nullopt;
    }
}

std::optional<TWebConfig> ReadWebConfig(const std::string& Path, std::string& Error) {
    std::ifstream File(Path);
    std::stringstream Source;
    // An empty file is read whole: it says so itself below.
    if (!File || (File.peek() != std::ifstream::traits_type::eof() && !(Source << File.rdbuf())) ||
        File.bad()) {
        Error = "cannot read " + Path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const size_t Slash = Path.rfind('/');
    const std::string Folder = Slash == std::string::npos ? "." : Path.substr(0, Slash);
    auto Config = ParseWebConfig(Source.str(), Folder.empty() ? "/" : Folder, Error);
    if (!Config) Error = Path + ": " + Error;
    return Config;
}

bool BcryptMatches(const std::string& Password, const std::string& Hash) {
    // A NUL would end the password early for crypt: "a\0b" must not pass as "a".
    if (!IsBcryptHash(Hash) || Password.find('\0') != std::string::npos) return false;
    void* Data = nullptr;
    int Size = 0;
    const char* Hashed = crypt_ra(Password.c_str(), Hash.c_str(), &Data, &Size);
    bool Same = Hashed != nullptr && std::strlen(Hashed) == Hash.size();
    // Every byte looked at, whatever the first difference.
    unsigned char Difference = Same ? 0 : 1;
    for (size_t Index = 0; Same && Index < Hash.size(); ++Index)
        Difference |= static_cast<unsigned char>(Hashed[Index] ^ Hash[Index]);
    std::free(Data);
    return Difference == 0;
}

}  // namespace ravelto
