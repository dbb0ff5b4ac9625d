// SPDX-License-Identifier: MIT
#include "TargetList.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "probe/Destination.h"
#include "probe/Quoting.h"

namespace ravelto {
namespace {

// Turns lists of targets, as plain lines or as JSON or YAML service discovery, into checked
// entries. ReadTargetsFile picks the format by the file's ending; both formats hand each target to
// ParseTarget and then to TUniqueTargets, which refuses repeated names and addresses. The first
// mistake ends a parse: the result is empty and Error says where, each layer putting its own
// position in front. MergeTargets joins lists under the same rule of uniqueness. Newline is not
// among the blanks here, as the callers deal with it themselves.
constexpr std::string_view Blanks = " \t\r\v\f";

// The result is a view into Text, empty when there are only blanks. In "\ta:1 \r" the first other
// character is at 1 and the last at 3, so three are kept; the carriage return of a CRLF line goes
// this way.
std::string_view Trimmed(std::string_view Text) {
    const size_t First = Text.find_first_not_of(Blanks);
    if (First == std::string_view::npos) return {};
    return Text.substr(First, Text.find_last_not_of(Blanks) - First + 1);
}

// Bytes from 0x80 up pass, so UTF-8 names are allowed. Without the cast they would be negative
// where char is signed, and count as control characters.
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
// The 6 is a colon and five port digits, which makes 259. ParseTarget's error text spells that
// number out, so the two have to change together.
constexpr size_t LongestName = LongestHost + 6;
// A file of targets for one host; anything near this is a mistake.
constexpr size_t MostTargets = 100'000;

// One label for one series, and one series for one address and port: replies
// are told apart by where they come from.
class TUniqueTargets {
  public:
    // Starts from what the list already holds, which lets MergeTargets check new entries against
    // old ones. The list is held by reference: it must outlive this object, and an entry pushed
    // past Add would go unnoticed by the checks.
    explicit TUniqueTargets(std::vector<TTargetEntry>& Into) : FInto(Into) {
        for (const TTargetEntry& Target : Into) {
            FNames.insert(Target.Name);
            FAddresses.insert({Target.Host, Target.Port});
        }
    }
    // On false neither the list nor the sets have changed. Hosts are compared as text, so a name
    // and an address that lead to the same place both pass here; TTargetBook finds that out once
    // the name resolves. Error carries no position, which the caller adds.
    bool Add(const TTargetEntry& Target, std::string& Error) {
        if (FNames.count(Target.Name) > 0) {
            Error = "target name " + Quoted(Target.Name) + " given twice";
            return false;
        }
        // The insert is test and entry in one, so it comes after the name check: a target refused
        // for its name must not occupy its address.
        if (!FAddresses.insert({Target.Host, Target.Port}).second) {
            // A colon in the host means IPv6, which needs brackets to set the port apart: "::1"
            // and 9 are shown as [::1]:9.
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

// Gives the offset, from 0, of the first byte of the faulty sequence, even when a later byte of it
// is the wrong one. Callers add 1 for people to read.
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
            // Bytes 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only begin an
            // overlong one, and those above 0xF4 would lead past the last code point.
            return At;
        }
        // A sequence cut off by the end of the text; this also keeps the loop below within Text.
        if (At + Length > Text.size()) return At;
        for (size_t Next = 1; Next < Length; ++Next) {
            const auto Byte = static_cast<unsigned char>(Text[At + Next]);
            if ((Byte & 0xC0) != 0x80) return At;
            // Each continuation byte adds six bits: C3 A9 begins with 3 and becomes 0xC0 | 0x29 =
            // 0xE9.
            Point = Point << 6 | (Byte & 0x3F);
        }
        // The smallest value that needs this length. E0 80 AF decodes to 0x2F, which is below
        // 0x800 and so overlong. Surrogates are refused in the same test.
        const uint32_t Least = Length == 2 ? 0x80 : Length == 3 ? 0x800 : 0x10000;
        if (Point < Least || Point > 0x10FFFF || (Point >= 0xD800 && Point <= 0xDFFF)) return At;
        At += Length;
    }
    return std::nullopt;
}

// Takes NAME=HOST:PORT or HOST:PORT, without surrounding blanks. Error is written only on failure
// and begins with the quoted target; line or group is left to the caller.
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
    // Still empty only when no = was given, as an empty name before = has been refused. The name
    // is then the address as it was written, brackets included.
    if (Target.Name.empty()) Target.Name = std::string(Address);
    return Target;
}

// All or nothing: one bad line means no list, so a caller never gets part of a file.
std::optional<std::vector<TTargetEntry>> ParseTargetsText(
    std::string_view Text, std::string& Error, const std::vector<uint32_t>& LocalBroadcasts) {
    std::vector<TTargetEntry> Targets;
    TUniqueTargets Unique(Targets);
    size_t LineNumber = 0;
    while (!Text.empty()) {
        ++LineNumber;
        const size_t End = Text.find('\n');
        std::string_view Line = Text.substr(0, End);
        // Line is a view into the caller's buffer, not into the variable Text, and stays valid
        // when Text moves on. A last line without a newline leaves Text empty and ends the loop.
        Text = End == std::string_view::npos ? std::string_view{} : Text.substr(End + 1);
        // Before the comment and the blanks are cut off, so that the byte number fits the line as
        // it stands in the file. Comments have to be UTF-8 too.
        if (const auto Bad = FirstNonUtf8Byte(Line)) {
            Error = "line " + std::to_string(LineNumber) + ", byte " + std::to_string(*Bad + 1) +
                    ": not UTF-8";
            return std::nullopt;
        }
        // A # counts anywhere, not only after a blank: "a:1#x" is read as "a:1".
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
        // Tested before adding, so exactly 100000 targets are accepted. The message repeats the
        // value of MostTargets and must follow it.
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

std::optional<std::vector<TTargetEntry>> ReadTargetsFile(const std::string& Path,
                                                         std::string& Error) {
    // The plain calls: a stream would read a folder as an empty file.
    const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string Text;
    bool Read = Fd >= 0;
    while (Read) {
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
    auto Targets = ParseTargetsText(Text, Why, LocalBroadcastAddresses());
    if (!Targets) Error = "targets file " + Quoted(Path) + ", " + Why;
    return Targets;
}

// Adds in order and stops at the first clash, with Error set; the entries before it are then
// already in Into. The limit of 100000 holds for each text parsed and is not applied to the sum.
bool MergeTargets(std::vector<TTargetEntry>& Into, const std::vector<TTargetEntry>& More,
                  std::string& Error) {
    TUniqueTargets Unique(Into);
    for (const TTargetEntry& Target : More)
        if (!Unique.Add(Target, Error)) return false;
    return true;
}

}  // namespace ravelto
