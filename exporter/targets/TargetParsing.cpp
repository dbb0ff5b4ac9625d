// SPDX-License-Identifier: MIT
#include "TargetParsing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "probe/Destination.h"
#include "probe/Quoting.h"

namespace ravelto {
namespace {

constexpr std::string_view Blanks = " \t\r\v\f";

std::string_view Trimmed(std::string_view Text) {
    const size_t First = Text.find_first_not_of(Blanks);
    if (First == std::string_view::npos) return {};
    return Text.substr(First, Text.find_last_not_of(Blanks) - First + 1);
}

bool Printable(std::string_view Text) {
    for (const char C : Text) {
        const auto Byte = static_cast<unsigned char>(C);
        if (Byte <= ' ' || Byte == 0x7F) return false;
    }
    return true;
}

// Bounded so that a label stays a label and a host name a host name. A name
// may be as long as the HOST:PORT that stands for an unnamed target.
constexpr size_t LongestHost = 253;
constexpr size_t LongestName = LongestHost + 6;
// A file of targets for one host; anything near this is a mistake.
constexpr size_t MostTargets = 100'000;

// One label for one series, and one series for one address and port: replies
// are told apart by where they come from.
class TUniqueTargets {
  public:
    explicit TUniqueTargets(std::vector<TTargetEntry>& Into) : FInto(Into) {
        for (const TTargetEntry& Target : Into) {
            FNames.insert(Target.Name);
            FAddresses.insert({Target.Host, Target.Port});
        }
    }
    bool Add(const TTargetEntry& Target, std::string& Error) {
        if (FNames.count(Target.Name) > 0) {
            Error = "target name " + Quoted(Target.Name) + " given twice";
            return false;
        }
        if (!FAddresses.insert({Target.Host, Target.Port}).second) {
            const bool V6 = Target.Host.find(':') != std::string::npos;
            Error = "target " + (V6 ? "[" + Target.Host + "]" : Target.Host) + ":" +
                    std::to_string(Target.Port) + " given twice";
            return false;
        }
        FNames.insert(Target.Name);
        FInto.push_back(Target);
        return true;
    }

  private:
    std::vector<TTargetEntry>& FInto;
    std::set<std::string> FNames;
    std::set<std::pair<std::string, uint16_t>> FAddresses;
};

}  // namespace

std::optional<size_t> FirstNonUtf8Byte(std::string_view Text) {
    size_t At = 0;
    while (At < Text.size()) {
        const auto Lead = static_cast<unsigned char>(Text[At]);
        size_t Length = 0;
        uint32_t Point = 0;
        if (Lead < 0x80) {
            ++At;
            continue;
        } else if (Lead >= 0xC2 && Lead <= 0xDF) {
            Length = 2;
            Point = Lead & 0x1F;
        } else if (Lead >= 0xE0 && Lead <= 0xEF) {
            Length = 3;
            Point = Lead & 0x0F;
        } else if (Lead >= 0xF0 && Lead <= 0xF4) {
            Length = 4;
            Point = Lead & 0x07;
        } else {
            return At;
        }
        if (At + Length > Text.size()) return At;
        for (size_t Next = 1; Next < Length; ++Next) {
            const auto Byte = static_cast<unsigned char>(Text[At + Next]);
            if ((Byte & 0xC0) != 0x80) return At;
            Point = Point << 6 | (Byte & 0x3F);
        }
        const uint32_t Least = Length == 2 ? 0x80 : Length == 3 ? 0x800 : 0x10000;
        if (Point < Least || Point > 0x10FFFF || (Point >= 0xD800 && Point <= 0xDFFF)) return At;
        At += Length;
    }
    return std::nullopt;
}

std::optional<TTargetEntry> ParseTarget(std::string_view Text, std::string& Error,
                                        const std::vector<uint32_t>& LocalBroadcasts) {
    const std::string Shown = Quoted(Text);
    // A name becomes a label value, which Prometheus takes only as UTF-8.
    if (const auto Bad = FirstNonUtf8Byte(Text)) {
        Error = "target " + Shown + " is not UTF-8 from byte " + std::to_string(*Bad + 1) + " on";
        return std::nullopt;
    }
    if (!Printable(Text)) {
        Error = "target " + Shown + " holds a blank or control character";
        return std::nullopt;
    }
    TTargetEntry Target;
    std::string_view Address = Text;
    if (const size_t Equals = Text.find('='); Equals != std::string_view::npos) {
        Target.Name = std::string(Text.substr(0, Equals));
        Address = Text.substr(Equals + 1);
        if (Target.Name.empty() || Target.Name.size() > LongestName) {
            Error = "target " + Shown + " needs a name of 1 to 259 characters before =";
            return std::nullopt;
        }
    }
    if (Address.find('=') != std::string_view::npos) {
        Error = "target " + Shown + " is not HOST:PORT or NAME=HOST:PORT";
        return std::nullopt;
    }
    std::string Why;
    const auto HostPort = ParseHostPort(Address, LocalBroadcasts, Why);
    if (!HostPort) {
        Error = "target " + Shown + " " + Why;
        return std::nullopt;
    }
    Target.Host = HostPort->Host.Text;
    Target.Port = HostPort->Port;
    if (Target.Name.empty()) Target.Name = std::string(Address);
    return Target;
}

std::optional<std::vector<TTargetEntry>> ParseTargetsText(
    std::string_view Text, std::string& Error, const std::vector<uint32_t>& LocalBroadcasts) {
    std::vector<TTargetEntry> Targets;
    TUniqueTargets Unique(Targets);
    size_t LineNumber = 0;
    while (!Text.empty()) {
        ++LineNumber;
        const size_t End = Text.find('\n');
        std::string_view Line = Text.substr(0, End);
        Text = End == std::string_view::npos ? std::string_view{} : Text.substr(End + 1);
        if (const auto Bad = FirstNonUtf8Byte(Line)) {
            Error = "line " + std::to_string(LineNumber) + ", byte " + std::to_string(*Bad + 1) +
                    ": not UTF-8";
            return std::nullopt;
        }
        if (const size_t Hash = Line.find('#'); Hash != std::string_view::npos)
            Line = Line.substr(0, Hash);
        Line = Trimmed(Line);
        if (Line.empty()) continue;
        std::string Why;
        const auto Target = ParseTarget(Line, Why, LocalBroadcasts);
        if (!Target) {
            Error = "line " + std::to_string(LineNumber) + ": " + Why;
            return std::nullopt;
        }
        if (Targets.size() == MostTargets) {
            Error = "line " + std::to_string(LineNumber) + ": more than 100000 targets";
            return std::nullopt;
        }
        if (!Unique.Add(*Target, Why)) {
            Error = "line " + std::to_string(LineNumber) + ": " + Why;
            return std::nullopt;
        }
    }
    return Targets;
}

namespace {

// One group of a service discovery document, its strings as they were written.
struct TGroup {
    std::vector<std::string> Targets;
    std::vector<std::pair<std::string, std::string>> Labels;
};

bool LabelNameValid(std::string_view Name) {
    if (Name.empty() || std::isdigit(static_cast<unsigned char>(Name[0]))) return false;
    for (const char C : Name)
        if (!std::isalnum(static_cast<unsigned char>(C)) && C != '_') return false;
    return true;
}

std::optional<std::vector<TGroup>> JsonGroups(std::string_view Text, std::string& Error) {
    nlohmann::json Document;
    try {
        Document = nlohmann::json::parse(Text);
    } catch (const nlohmann::json::exception& E) {
        Error = E.what();
        return std::nullopt;
    }
    if (!Document.is_array()) {
        Error = "not a list of {\"targets\": [...], \"labels\": {...}}";
        return std::nullopt;
    }
    std::vector<TGroup> Groups;
    for (const nlohmann::json& Item : Document) {
        const std::string Where = "group " + std::to_string(Groups.size() + 1) + ": ";
        if (!Item.is_object()) {
            Error = Where + "not an object with \"targets\" and \"labels\"";
            return std::nullopt;
        }
        TGroup Group;
        for (const auto& [Key, Value] : Item.items()) {
            if (Key == "targets" && Value.is_array()) {
                for (const nlohmann::json& Target : Value) {
                    if (!Target.is_string()) {
                        Error = Where + "a target that is not a string";
                        return std::nullopt;
                    }
                    Group.Targets.push_back(Target.get<std::string>());
                }
            } else if (Key == "labels" && Value.is_object()) {
                for (const auto& [Name, Label] : Value.items()) {
                    if (!Label.is_string()) {
                        Error = Where + "label " + Quoted(Name) + " is not a string";
                        return std::nullopt;
                    }
                    Group.Labels.emplace_back(Name, Label.get<std::string>());
                }
            } else if (!(Key == "labels" && Value.is_null())) {
                Error = Where + Quoted(Key) + " is not \"targets\" (a list) or \"labels\" (a map)";
                return std::nullopt;
            }
        }
        Groups.push_back(std::move(Group));
    }
    return Groups;
}

std::optional<std::vector<TGroup>> YamlGroups(std::string_view Text, std::string& Error) {
    std::vector<TGroup> Groups;
    try {
        const YAML::Node Document = YAML::Load(std::string(Text));
        if (Document.IsNull()) return Groups;  // an empty file: no targets yet
        if (!Document.IsSequence()) {
            Error = "not a list of {targets: [...], labels: {...}}";
            return std::nullopt;
        }
        for (const YAML::Node& Item : Document) {
            const std::string Where = "group " + std::to_string(Groups.size() + 1) + ": ";
            if (!Item.IsMap()) {
                Error = Where + "not a map with targets and labels";
                return std::nullopt;
            }
            TGroup Group;
            for (const auto& Entry : Item) {
                const std::string Key = Entry.first.as<std::string>();
                const YAML::Node& Value = Entry.second;
                if (Key == "targets" && (Value.IsSequence() || Value.IsNull())) {
                    for (const YAML::Node& Target : Value) {
                        if (!Target.IsScalar()) {
                            Error = Where + "a target that is not a string";
                            return std::nullopt;
                        }
                        Group.Targets.push_back(Target.as<std::string>());
                    }
                } else if (Key == "labels" && (Value.IsMap() || Value.IsNull())) {
                    for (const auto& Label : Value) {
                        const std::string Name = Label.first.as<std::string>();
                        if (!Label.second.IsScalar()) {
                            Error = Where + "label " + Quoted(Name) + " is not a string";
                            return std::nullopt;
                        }
                        Group.Labels.emplace_back(Name, Label.second.as<std::string>());
                    }
                } else {
                    Error = Where + Quoted(Key) + " is not targets (a list) or labels (a map)";
                    return std::nullopt;
                }
            }
            Groups.push_back(std::move(Group));
        }
    } catch (const YAML::Exception& E) {
        Error = E.what();
        return std::nullopt;
    }
    return Groups;
}

// Where a text stops being UTF-8, by line and byte, as the line format says it.
bool Utf8Lines(std::string_view Text, std::string& Error) {
    size_t LineNumber = 0;
    while (!Text.empty()) {
        ++LineNumber;
        const size_t End = Text.find('\n');
        const std::string_view Line = Text.substr(0, End);
        Text = End == std::string_view::npos ? std::string_view{} : Text.substr(End + 1);
        if (const auto Bad = FirstNonUtf8Byte(Line)) {
            Error = "line " + std::to_string(LineNumber) + ", byte " + std::to_string(*Bad + 1) +
                    ": not UTF-8";
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::vector<TTargetEntry>> ParseServiceDiscovery(
    std::string_view Text, bool Yaml, std::string& Error,
    const std::vector<uint32_t>& LocalBroadcasts, const TTargetLimits& Limits) {
    if (Limits.Bytes != 0 && Text.size() > Limits.Bytes) {
        Error = std::to_string(Text.size()) + " bytes, more than --targets.size-limit " +
                std::to_string(Limits.Bytes);
        return std::nullopt;
    }
    if (!Utf8Lines(Text, Error)) return std::nullopt;
    std::vector<TTargetEntry> Targets;
    // An empty file is an empty list, so that a service starts before it is filled.
    if (Trimmed(Text).find_first_not_of("\n") == std::string_view::npos) return Targets;
    const auto Groups = Yaml ? YamlGroups(Text, Error) : JsonGroups(Text, Error);
    if (!Groups) {
        for (char& C : Error)
            if (C == '\n') C = ' ';
        return std::nullopt;
    }
    TUniqueTargets Unique(Targets);
    size_t Number = 0;
    for (const TGroup& Group : *Groups) {
        const std::string Where = "group " + std::to_string(++Number);
        std::map<std::string, std::string> Labels;
        for (const auto& [Name, Value] : Group.Labels) {
            // Prometheus drops these after relabelling; so do we.
            if (Name.rfind("__", 0) == 0) continue;
            if (!LabelNameValid(Name)) {
                Error =
                    Where + ": " + Quoted(Name) + " is not a label name ([a-zA-Z_][a-zA-Z0-9_]*)";
                return std::nullopt;
            }
            if (Name == "target" || Name == "kind" || Name == "le") {
                Error = Where + ": label " + Quoted(Name) + " is the exporter's own";
                return std::nullopt;
            }
            // Every series of each of the group's targets repeats them.
            if (Limits.LabelNameLength != 0 && Name.size() > Limits.LabelNameLength) {
                Error = Where + ": label name " + Quoted(Name.substr(0, 40)) + "... of " +
                        std::to_string(Name.size()) +
                        " bytes, longer than --targets.label-name-length-limit " +
                        std::to_string(Limits.LabelNameLength);
                return std::nullopt;
            }
            if (Limits.LabelValueLength != 0 && Value.size() > Limits.LabelValueLength) {
                Error = Where + ": the value of label " + Quoted(Name) + " is " +
                        std::to_string(Value.size()) +
                        " bytes, longer than --targets.label-value-length-limit " +
                        std::to_string(Limits.LabelValueLength);
                return std::nullopt;
            }
            Labels[Name] = Value;
            if (Limits.Labels != 0 && Labels.size() > Limits.Labels) {
                Error = Where + ": more than --targets.label-limit " +
                        std::to_string(Limits.Labels) + " labels";
                return std::nullopt;
            }
        }
        size_t Index = 0;
        for (const std::string& Text : Group.Targets) {
            const std::string At = Where + ", target " + std::to_string(++Index) + ": ";
            std::string Why;
            auto Target = ParseTarget(Text, Why, LocalBroadcasts);
            if (!Target) {
                Error = At + Why;
                return std::nullopt;
            }
            if (Targets.size() == MostTargets) {
                Error = At + "more than 100000 targets";
                return std::nullopt;
            }
            Target->Labels = Labels;
            if (!Unique.Add(*Target, Why)) {
                Error = At + Why;
                return std::nullopt;
            }
        }
    }
    return Targets;
}

std::optional<std::vector<TTargetEntry>> ReadTargetsFile(const std::string& Path,
                                                         std::string& Error,
                                                         const TTargetLimits& Limits) {
    // The plain calls: a stream would read a folder as an empty file.
    const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string Text;
    bool Read = Fd >= 0;
    // Refused by its size before a byte is read; one that grows meanwhile, or
    // has no size (a pipe), at the first byte past the limit.
    const auto TooLarge = [&](uint64_t Size) {
        Error = "targets file " + Quoted(Path) + ": " + std::to_string(Size) +
                " bytes or more, more than --targets.size-limit " + std::to_string(Limits.Bytes);
        close(Fd);
        return std::nullopt;
    };
    if (struct stat Status{}; Read && fstat(Fd, &Status) == 0 && S_ISREG(Status.st_mode) &&
                              static_cast<uint64_t>(Status.st_size) > Limits.Bytes)
        return TooLarge(static_cast<uint64_t>(Status.st_size));
    while (Read) {
        if (Text.size() > Limits.Bytes) return TooLarge(Text.size());
        char Block[65536];
        const ssize_t Got = read(Fd, Block, sizeof Block);
        if (Got < 0 && errno == EINTR) continue;
        if (Got <= 0) {
            Read = Got == 0;
            break;
        }
        Text.append(Block, static_cast<size_t>(Got));
    }
    const int Reason = errno;
    if (Fd >= 0) close(Fd);
    if (!Read) {
        Error = "targets file " + Quoted(Path) + ": " + std::strerror(Reason);
        return std::nullopt;
    }
    std::string Why;
    const auto EndsWith = [&Path](std::string_view End) {
        return Path.size() >= End.size() &&
               Path.compare(Path.size() - End.size(), End.size(), End) == 0;
    };
    const bool Json = EndsWith(".json");
    const bool Yaml = EndsWith(".yml") || EndsWith(".yaml");
    auto Targets = Json || Yaml
                       ? ParseServiceDiscovery(Text, Yaml, Why, LocalBroadcastAddresses(), Limits)
                       : ParseTargetsText(Text, Why, LocalBroadcastAddresses());
    if (!Targets) Error = "targets file " + Quoted(Path) + ", " + Why;
    return Targets;
}

bool MergeTargets(std::vector<TTargetEntry>& Into, const std::vector<TTargetEntry>& More,
                  std::string& Error) {
    TUniqueTargets Unique(Into);
    for (const TTargetEntry& Target : More)
        if (!Unique.Add(Target, Error)) return false;
    return true;
}

}  // namespace ravelto
