// SPDX-License-Identifier: MIT
// Arbitrary text as one target. Every target that is taken has a name that is
// UTF-8, and the exposition with its series is valid: UTF-8 throughout, one
// sample a line, and the target label reads back as the name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzRequire.h"
#include "exporter/ExporterOptions.h"
#include "exporter/metrics/ExporterMetrics.h"
#include "exporter/metrics/Exposition.h"
#include "exporter/targets/TargetParsing.h"

namespace {

// The label value of target="..." in an exposition line, unescaped as
// Prometheus reads it; false when the quoting is broken.
bool TargetLabel(std::string_view Line, std::string& Value) {
    const size_t Start = Line.find("target=\"");
    if (Start == std::string_view::npos) return false;
    Value.clear();
    for (size_t At = Start + 8; At < Line.size(); ++At) {
        const char C = Line[At];
        if (C == '"') return true;
        if (C != '\\') {
            Value += C;
            continue;
        }
        if (++At == Line.size()) return false;
        switch (Line[At]) {
            case '\\':
                Value += '\\';
                break;
            case '"':
                Value += '"';
                break;
            case 'n':
                Value += '\n';
                break;
            default:
                return false;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    using namespace ravelto;
    const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
    std::string Error;
    const auto Target = ParseTarget(Text, Error);
    if (!Target) {
        Require(Error.find('\n') == std::string::npos, "a refusal is one line");
        Require(!FirstNonUtf8Byte(Error), "a refusal is UTF-8");
        return 0;
    }
    Require(!FirstNonUtf8Byte(Target->Name), "an accepted name is UTF-8");

    static TExporterMetrics Metrics(DefaultBuckets(), "0");
    const TTargetSeries Series = Metrics.AddTarget(Target->Name);
    std::string Exposition;
    AppendExposition(Exposition, Metrics.Registry()->Collect());
    Metrics.RemoveTarget(Series);
    Require(!FirstNonUtf8Byte(Exposition), "the exposition is UTF-8");
    Require(!Exposition.empty() && Exposition.back() == '\n', "the exposition ends a line");
    size_t Labelled = 0;
    std::string_view Rest = Exposition;
    while (!Rest.empty()) {
        const size_t End = Rest.find('\n');
        const std::string_view Line = Rest.substr(0, End);
        Rest.remove_prefix(End + 1);
        if (Line.empty() || Line[0] == '#') continue;
        Require(Line.find('\r') == std::string_view::npos, "no carriage return in a sample");
        std::string Value;
        if (Line.find("target=\"") == std::string_view::npos) continue;
        Require(TargetLabel(Line, Value), "the target label is quoted properly");
        Require(Value == Target->Name, "the target label reads back as the name");
        ++Labelled;
    }
    Require(Labelled > 0, "the target's series are in the exposition");
    return 0;
}
