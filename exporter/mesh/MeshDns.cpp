// SPDX-License-Identifier: MIT
#include "MeshDns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "probe/Numbers.h"
#include "probe/Quoting.h"

namespace ravelto {
namespace {

// Names compare without case and without the root's dot.
std::string Canonical(std::string Name) {
    if (!Name.empty() && Name.back() == '.') Name.pop_back();
    for (char& C : Name) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    return Name;
}

bool ValidName(std::string_view Name) {
    if (Name.empty() || Name.size() > 253) return false;
    for (const char C : Name)
        if (!std::isalnum(static_cast<unsigned char>(C)) && C != '-' && C != '.' && C != '_')
            return false;
    return Name.front() != '.' && Name.find("..") == std::string_view::npos;
}

// One query's answer; an empty one for a name that does not exist or has no
// such records, nothing on a failure worth retrying.
std::optional<TDnsRecords> Query(res_state State, const std::string& Name, int Type,
                                 std::string& Error) {
    unsigned char Answer[65536];
    const int Length = res_nquery(State, Name.c_str(), ns_c_in, Type, Answer, sizeof Answer);
    if (Length < 0) {
        if (State->res_h_errno == HOST_NOT_FOUND || State->res_h_errno == NO_DATA)
            return TDnsRecords{};
        Error = Name + ": " + hstrerror(State->res_h_errno);
        return std::nullopt;
    }
    return ParseDnsAnswer(Answer, static_cast<size_t>(Length), Error);
}

std::optional<sockaddr_in> ServerAddress(const std::string& Server) {
    const size_t Colon = Server.find(':');
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(NS_DEFAULTPORT);
    if (inet_pton(AF_INET, Server.substr(0, Colon).c_str(), &Address.sin_addr) != 1)
        return std::nullopt;
    if (Colon != std::string::npos) {
        const auto Port = PortNumber(std::string_view(Server).substr(Colon + 1));
        if (!Port || *Port == 0) return std::nullopt;
        Address.sin_port = htons(*Port);
    }
    return Address;
}

std::string Joined(const std::string& Address, uint16_t Port) {
    const bool Six = Address.find(':') != std::string::npos;
    return (Six ? "[" + Address + "]" : Address) + ":" + std::to_string(Port);
}

}  // namespace

std::optional<TDnsSource> ParseDnsSource(std::string_view Text, std::string& Error) {
    TDnsSource Source;
    const std::string Whole(Text);
    if (const size_t Equals = Text.find('='); Equals != std::string_view::npos) {
        Source.Group = std::string(Text.substr(0, Equals));
        Text.remove_prefix(Equals + 1);
        if (Source.Group.empty() || FirstNonUtf8Byte(Source.Group)) {
            Error = "DNS members " + Quoted(Whole) + ": the group before = is empty or not UTF-8";
            return std::nullopt;
        }
    }
    if (Text.rfind("srv+", 0) == 0) {
        Source.Srv = true;
        Source.Name = std::string(Text.substr(4));
    } else {
        const size_t Colon = Text.rfind(':');
        const auto Port =
            Colon == std::string_view::npos ? std::nullopt : PortNumber(Text.substr(Colon + 1));
        if (!Port || *Port == 0) {
            Error = "DNS members " + Quoted(Whole) +
                    ": give NAME:PORT for A and AAAA records, or srv+NAME";
            return std::nullopt;
        }
        Source.Port = *Port;
        Source.Name = std::string(Text.substr(0, Colon));
    }
    if (!ValidName(Source.Name)) {
        Error = "DNS members " + Quoted(Whole) + ": " + Quoted(Source.Name) + " is not a DNS name";
        return std::nullopt;
    }
    return Source;
}

std::optional<TDnsRecords> ParseDnsAnswer(const unsigned char* Message, size_t Length,
                                          std::string& Error) {
    ns_msg Parsed{};
    if (ns_initparse(Message, static_cast<int>(Length), &Parsed) < 0) {
        Error = "a DNS answer that cannot be read";
        return std::nullopt;
    }
    TDnsRecords Records;
    for (const ns_sect Section : {ns_s_an, ns_s_ar}) {
        for (int I = 0; I < ns_msg_count(Parsed, Section); ++I) {
            ns_rr Record{};
            if (ns_parserr(&Parsed, Section, I, &Record) < 0) {
                Error = "a DNS answer with a record that cannot be read";
                return std::nullopt;
            }
            if (ns_rr_class(Record) != ns_c_in) continue;
            const int Type = ns_rr_type(Record);
            const unsigned char* Data = ns_rr_rdata(Record);
            const size_t Size = ns_rr_rdlen(Record);
            char Text[INET6_ADDRSTRLEN] = {};
            if ((Type == ns_t_a && Size == 4 && inet_ntop(AF_INET, Data, Text, sizeof Text)) ||
                (Type == ns_t_aaaa && Size == 16 && inet_ntop(AF_INET6, Data, Text, sizeof Text))) {
                Records.Addresses.emplace_back(Canonical(ns_rr_name(Record)), Text);
            } else if (Type == ns_t_srv && Section == ns_s_an && Size > 6) {
                char Target[NS_MAXDNAME] = {};
                if (ns_name_uncompress(ns_msg_base(Parsed), ns_msg_end(Parsed), Data + 6, Target,
                                       sizeof Target) < 0) {
                    Error = "a DNS answer with an SRV target that cannot be read";
                    return std::nullopt;
                }
                const uint16_t Port = static_cast<uint16_t>(Data[4] << 8 | Data[5]);
                // "." is the record's way of saying there is no such service.
                if (std::strcmp(Target, ".") != 0 && *Target != '\0' && Port != 0)
                    Records.Services.push_back({Canonical(Target), Port});
            } else {
                continue;
            }
            Records.LeastTtl = std::min<uint32_t>(Records.LeastTtl, ns_rr_ttl(Record));
        }
    }
    return Records;
}

bool ValidDnsServer(const std::string& Server) {
    return ServerAddress(Server).has_value();
}

std::optional<TDnsMembers> LookUpMembers(const TDnsSource& Source, const std::string& GroupLabel,
                                         const std::string& Server, std::string& Error) {
    struct __res_state State {};
    if (res_ninit(&State) != 0) {
        Error = "cannot read the resolver's settings";
        return std::nullopt;
    }
    if (!Server.empty()) {
        const auto Address = ServerAddress(Server);
        if (!Address) {
            res_nclose(&State);
            Error = "name server " + Quoted(Server) + " is not IPV4[:PORT]";
            return std::nullopt;
        }
        // An IPv6 server from resolv.conf would take the place's precedence.
        for (int I = 0; I < MAXNS; ++I) {
            free(State._u._ext.nsaddrs[I]);
            State._u._ext.nsaddrs[I] = nullptr;
        }
        State.nsaddr_list[0] = *Address;
        State.nscount = 1;
    }
    // A name server that does not answer costs a few seconds, not the default's half minute.
    State.retrans = 2;
    State.retry = 2;
    TDnsMembers Found;
    std::set<std::string> Names;
    const auto Add = [&](const std::string& Address, uint16_t Port) {
        TTargetEntry Entry(Joined(Address, Port), Address, Port);
        if (!Source.Group.empty()) Entry.Labels[GroupLabel] = Source.Group;
        if (Names.insert(Entry.Name).second) Found.Members.push_back(std::move(Entry));
    };
    // Addresses of Name, from Known or asked for, with their TTL.
    const auto AddressesOf =
        [&](const std::string& Name,
            const TDnsRecords& Known) -> std::optional<std::vector<std::string>> {
        std::vector<std::string> Addresses;
        for (const auto& [Owner, Address] : Known.Addresses)
            if (Owner == Name) Addresses.push_back(Address);
        if (!Addresses.empty()) return Addresses;
        for (const int Type : {ns_t_a, ns_t_aaaa}) {
            const auto Records = Query(&State, Name, Type, Error);
            if (!Records) return std::nullopt;
            Found.TtlSeconds = std::min(Found.TtlSeconds, Records->LeastTtl);
            for (const auto& [_, Address] : Records->Addresses) Addresses.push_back(Address);
        }
        return Addresses;
    };
    bool Good = true;
    if (Source.Srv) {
        const auto Services = Query(&State, Source.Name, ns_t_srv, Error);
        Good = Services.has_value();
        if (Good) {
            Found.TtlSeconds = std::min(Found.TtlSeconds, Services->LeastTtl);
            for (const TDnsRecords::TService& Service : Services->Services) {
                const auto Addresses = AddressesOf(Service.Target, *Services);
                if (!Addresses) {
                    Good = false;
                    break;
                }
                for (const std::string& Address : *Addresses) Add(Address, Service.Port);
            }
        }
    } else if (const auto Addresses = AddressesOf(Canonical(Source.Name), TDnsRecords{})) {
        for (const std::string& Address : *Addresses) Add(Address, Source.Port);
    } else {
        Good = false;
    }
    res_nclose(&State);
    if (!Good) return std::nullopt;
    // The order of records changes from answer to answer; the list does not.
    std::sort(Found.Members.begin(), Found.Members.end(),
              [](const TTargetEntry& A, const TTargetEntry& B) { return A.Name < B.Name; });
    return Found;
}

namespace {

// Each round every source looked up, the next as soon as the least TTL runs
// out (5 s after a failure), at most the interval and at least ShortestWait.
TListThread::TWork LookUpRounds(std::vector<TDnsSource> Sources, std::string GroupLabel,
                                std::string Server, std::chrono::milliseconds Interval, TLog& Log) {
    std::vector<std::optional<std::vector<TTargetEntry>>> Last(Sources.size());
    std::optional<std::vector<TTargetEntry>> Passed;
    return [=, &Log](const std::atomic<bool>&) mutable {
        TListThread::TRound Round;
        Round.Wait = Interval;
        std::vector<std::string> Errors;
        for (size_t I = 0; I < Sources.size(); ++I) {
            std::string Error;
            if (auto Found = LookUpMembers(Sources[I], GroupLabel, Server, Error)) {
                Last[I] = std::move(Found->Members);
                if (Found->TtlSeconds != UINT32_MAX)
                    Round.Wait = std::min<std::chrono::milliseconds>(
                        Round.Wait, std::chrono::seconds(Found->TtlSeconds));
            } else {
                Errors.push_back(Error);
                Round.Wait =
                    std::min<std::chrono::milliseconds>(Round.Wait, std::chrono::seconds(5));
            }
        }
        Round.Wait = std::max(Round.Wait, TMeshDns::ShortestWait);
        // Until every name has answered once, a partial list would shrink the
        // plan on every host at once.
        const bool AllAnswered =
            std::all_of(Last.begin(), Last.end(), [](const auto& L) { return L.has_value(); });
        std::vector<TTargetEntry> List;
        std::set<std::string> Names;
        for (const auto& Members : Last)
            if (Members)
                for (const TTargetEntry& Member : *Members)
                    if (Names.insert(Member.Name).second) List.push_back(Member);
        if (AllAnswered && List != Passed) {
            Passed = List;
            Round.List = std::move(List);
        }
        if (!Errors.empty())
            Round.Report = [&Log, Errors] {
                for (const std::string& Error : Errors)
                    Log.Warn("cannot look up the mesh's members; the name's last good list stays",
                             {{"err", Error}});
            };
        return Round;
    };
}

}  // namespace

TMeshDns::TMeshDns(std::vector<TDnsSource> Sources, std::string GroupLabel, std::string Server,
                   std::chrono::milliseconds Interval, TLog& Log)
    : FThread(LookUpRounds(std::move(Sources), std::move(GroupLabel), std::move(Server), Interval,
                           Log)) {}

TMeshDns::~TMeshDns() = default;

void TMeshDns::Start() {
    FThread.Start();
}

int TMeshDns::WakeFd() const {
    return FThread.WakeFd();
}

std::optional<std::vector<TTargetEntry>> TMeshDns::TakeList() {
    return FThread.TakeList();
}

}  // namespace ravelto
