// SPDX-License-Identifier: MIT
// The targets as a user writes them, read into entries (the target book holds
// them once read): HOST:PORT or NAME=HOST:PORT, an IPv6 address in brackets,
// on the command line or one a line in a file with # comments. HOST follows
// the one grammar of destinations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravelto {

struct TTargetEntry {
    TTargetEntry() = default;
    TTargetEntry(std::string Name, std::string Host, uint16_t Port,
                 std::map<std::string, std::string> Labels = {})
        : Name(std::move(Name)), Host(std::move(Host)), Port(Port), Labels(std::move(Labels)) {}
    std::string Name;  // the target's label: the given name, else HOST:PORT
    std::string Host;  // an address in its plain form or a host name, resolved later
    uint16_t Port = 0;
    // From service discovery: more labels of the target's series, by name.
    std::map<std::string, std::string> Labels;
    friend bool operator==(const TTargetEntry&, const TTargetEntry&) = default;
};

// What one list of targets may hold, as Prometheus's body_size_limit,
// label_limit, label_name_length_limit and label_value_length_limit have it:
// the size of a file or an http_sd answer, and per target the labels from
// discovery (those beginning with "__" dropped first). A limit of 0 is none,
// except Bytes.
struct TTargetLimits {
    size_t Bytes = 16 << 20;
    size_t Labels = 32;
    size_t LabelNameLength = 128;
    size_t LabelValueLength = 1024;
};

// Where Text stops being UTF-8 (overlong forms, surrogates and code points
// above U+10FFFF included), as an offset from 0; empty when all of it is.
std::optional<size_t> FirstNonUtf8Byte(std::string_view Text);

// One target; on failure Error says why, without the program's name. A
// literal address is refused where it fans out: LocalBroadcasts are this
// host's broadcast addresses (LocalBroadcastAddresses()).
std::optional<TTargetEntry> ParseTarget(std::string_view Text, std::string& Error,
                                        const std::vector<uint32_t>& LocalBroadcasts = {});

// A targets file's text. Error names the line: "line 3: ...".
std::optional<std::vector<TTargetEntry>> ParseTargetsText(
    std::string_view Text, std::string& Error, const std::vector<uint32_t>& LocalBroadcasts = {});

// Prometheus's file_sd and http_sd format, a list of {"targets": [...],
// "labels": {...}}, in JSON or (Yaml) in YAML. A target is HOST:PORT or
// NAME=HOST:PORT; a label's name follows Prometheus's rules, one that begins
// with "__" is dropped, and "target", "kind" and "le" are the exporter's own.
// Error names the group and the target or label: "group 2, target 1: ...".
std::optional<std::vector<TTargetEntry>> ParseServiceDiscovery(
    std::string_view Text, bool Yaml, std::string& Error,
    const std::vector<uint32_t>& LocalBroadcasts = {}, const TTargetLimits& Limits = {});

// Reads and parses FILE: file_sd JSON for a name ending in .json, file_sd
// YAML for .yml and .yaml, else one target a line. Error names the file; a
// file larger than Limits.Bytes is refused before it is read.
std::optional<std::vector<TTargetEntry>> ReadTargetsFile(const std::string& Path,
                                                         std::string& Error,
                                                         const TTargetLimits& Limits = {});

// The command line's targets followed by the file's, no name twice.
bool MergeTargets(std::vector<TTargetEntry>& Into, const std::vector<TTargetEntry>& More,
                  std::string& Error);

}  // namespace ravelto
