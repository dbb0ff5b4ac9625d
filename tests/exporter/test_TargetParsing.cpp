// SPDX-License-Identifier: MIT
// Targets as a user writes them, on the command line and in a targets file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "exporter/targets/TargetParsing.h"

namespace ravelto {
namespace {

struct TTargetCase {
    const char* Text;
    std::optional<TTargetEntry> Expected;
    const char* ErrorPart;  // with no Expected
};

TEST(TargetParsing, ParsesHostPortAndNamedTargetsAndRefusesTheRest) {
    const TTargetCase Cases[] = {
        {"127.0.0.1:7", TTargetEntry{"127.0.0.1:7", "127.0.0.1", 7}, ""},
        {"peer.example:65535", TTargetEntry{"peer.example:65535", "peer.example", 65535}, ""},
        {"db=10.1.2.3:4000", TTargetEntry{"db", "10.1.2.3", 4000}, ""},
        {"a:b=10.1.2.3:4000", TTargetEntry{"a:b", "10.1.2.3", 4000}, ""},
        {"127.0.0.1", std::nullopt, "is not HOST:PORT"},
        {":7", std::nullopt, "is not HOST:PORT"},
        {"=127.0.0.1:7", std::nullopt, "needs a name"},
        {"a=b=127.0.0.1:7", std::nullopt, "is not HOST:PORT"},
        {"::1:7", std::nullopt, "brackets"},
        {"[::1]:7", TTargetEntry{"[::1]:7", "::1", 7}, ""},
        {"six=[2001:db8::1]:7000", TTargetEntry{"six", "2001:db8::1", 7000}, ""},
        {"010.0.0.1:7000", TTargetEntry{"010.0.0.1:7000", "10.0.0.1", 7000}, ""},
        {"[::1]", std::nullopt, "[IPV6]:PORT"},
        {"a=[::1]7", std::nullopt, "[IPV6]:PORT"},
        {"127.0.0.1:0", std::nullopt, "from 1 to 65535"},
        {"127.0.0.1:65536", std::nullopt, "from 1 to 65535"},
        {"127.0.0.1:", std::nullopt, "from 1 to 65535"},
        {"127.0.0.1:+7", std::nullopt, "from 1 to 65535"},
        {"127.0.0.1:0x10", std::nullopt, "from 1 to 65535"},
        {"127.0.0.1:0000007", TTargetEntry{"127.0.0.1:0000007", "127.0.0.1", 7}, ""},
        {"127.0.0.1:1e3", std::nullopt, "from 1 to 65535"},
        {"a b=127.0.0.1:7", std::nullopt, "blank or control"},
        {"127.0.0.1:7\n", std::nullopt, "blank or control"},
        {"", std::nullopt, "is not HOST:PORT"},
        // A name is a label value, which must be UTF-8.
        {"caf\xc3\xa9=127.0.0.1:7", TTargetEntry{"caf\xc3\xa9", "127.0.0.1", 7}, ""},
        {"\xf0\x9f\x90\x98=127.0.0.1:7", TTargetEntry{"\xf0\x9f\x90\x98", "127.0.0.1", 7}, ""},
        {"\xff\xfe=127.0.0.3:7000", std::nullopt, "is not UTF-8 from byte 1 on"},
        {"ab\xc0\xaf=127.0.0.1:7", std::nullopt, "from byte 3 on"},         // overlong
        {"\xed\xa0\x80=127.0.0.1:7", std::nullopt, "from byte 1 on"},       // a surrogate
        {"x\xf4\x90\x80\x80=127.0.0.1:7", std::nullopt, "from byte 2 on"},  // past U+10FFFF
        {"abc\xe2\x82=127.0.0.1:7", std::nullopt, "from byte 4 on"},        // cut short
        {"a=127.0.0.1:7\x80", std::nullopt, "from byte 14 on"},
    };
    for (const TTargetCase& Case : Cases) {
        std::string Error;
        const auto Target = ParseTarget(Case.Text, Error);
        EXPECT_EQ(Target, Case.Expected) << Case.Text;
        if (!Case.Expected) {
            EXPECT_NE(Error.find(Case.ErrorPart), std::string::npos) << Error;
        }
    }
    std::string Error;
    EXPECT_FALSE(ParseTarget(std::string(260, 'n') + "=127.0.0.1:7", Error));
    // The longest host with the longest port is the longest name: it reads back named.
    const std::string Label(63, 'h');
    const std::string Host = Label + "." + Label + "." + Label + "." + std::string(61, 'h');
    const std::string Longest = Host + ":65535";
    ASSERT_TRUE(ParseTarget(Longest, Error)) << Error;
    EXPECT_TRUE(ParseTarget(Longest + "=" + Longest, Error));
    EXPECT_FALSE(ParseTarget(Host + "h:7", Error));
}

struct TFileCase {
    const char* Name;
    const char* Text;
    std::vector<TTargetEntry> Expected;
    const char* ErrorPart;  // empty: the text is good
};

TEST(TargetParsing, ReadsOneTargetALineWithCommentsAndNamesTheBadLine) {
    const TFileCase Cases[] = {
        {"empty", "", {}, ""},
        {"comments and blanks only", "# nothing yet\n\n   \t\n# more\n", {}, ""},
        {"comments after targets, blanks around, CRLF, no final newline",
         "  a=127.0.0.1:7  # the first\r\n127.0.0.2:8\r\n\tb=host.example:9",
         {{"a", "127.0.0.1", 7}, {"127.0.0.2:8", "127.0.0.2", 8}, {"b", "host.example", 9}},
         ""},
        {"bad line", "127.0.0.1:7\n\n127.0.0.1:x\n", {}, "line 3: "},
        {"two on a line", "127.0.0.1:7 127.0.0.1:8\n", {}, "line 1: "},
        {"name twice",
         "a=127.0.0.1:7\na=127.0.0.1:8\n",
         {},
         "line 2: target name \"a\" given twice"},
        {"address twice",
         "a=127.0.0.1:7\nb=127.0.0.1:7\n",
         {},
         "line 2: target 127.0.0.1:7 given twice"},
        {"one address written two ways",
         "a=127.0.0.1:7\nb=127.000.0.1:7\n",
         {},
         "line 2: target 127.0.0.1:7 given twice"},
        {"an IPv6 address twice",
         "a=[::1]:7\nb=[0::1]:7\n",
         {},
         "line 2: target [::1]:7 given twice"},
        {"a target that fans out", "127.0.0.1:7\n224.0.0.1:7\n", {}, "line 2: "},
        {"unnamed equals named", "127.0.0.1:7\n127.0.0.1:7=127.0.0.1:8\n", {}, "line 2: "},
        {"a name that is no UTF-8",
         "a=127.0.0.1:7\n  \xff\xfe=127.0.0.3:7000\n",
         {},
         "line 2, byte 3: not UTF-8"},
        {"no UTF-8 in a comment either", "a=127.0.0.1:7 # \xc3\n", {}, "line 1, byte 17: "},
    };
    for (const TFileCase& Case : Cases) {
        std::string Error;
        const auto Targets = ParseTargetsText(Case.Text, Error);
        if (*Case.ErrorPart == '\0') {
            ASSERT_TRUE(Targets) << Case.Name << ": " << Error;
            EXPECT_EQ(*Targets, Case.Expected) << Case.Name;
        } else {
            EXPECT_FALSE(Targets) << Case.Name;
            EXPECT_NE(Error.find(Case.ErrorPart), std::string::npos) << Case.Name << ": " << Error;
        }
    }
}

TEST(TargetParsing, AFileThatCannotBeReadSaysWhyAndNamesIt) {
    std::string Error;
    EXPECT_FALSE(ReadTargetsFile("/nonexistent/targets", Error));
    EXPECT_EQ(Error, "targets file \"/nonexistent/targets\": No such file or directory");
    // A folder opens, but is no file of targets.
    EXPECT_FALSE(ReadTargetsFile("/", Error));
    EXPECT_EQ(Error, "targets file \"/\": Is a directory");
    // A path is the user's text too: it cannot break the line.
    EXPECT_FALSE(ReadTargetsFile("/nonexistent/a\nb", Error));
    EXPECT_EQ(Error.find('\n'), std::string::npos) << Error;

    const std::string Path = testing::TempDir() + "ravelto-targets-" + std::to_string(getpid());
    std::ofstream(Path) << "x=127.0.0.1:7\n";
    const auto Targets = ReadTargetsFile(Path, Error);
    std::remove(Path.c_str());
    ASSERT_TRUE(Targets);
    EXPECT_EQ(*Targets, (std::vector<TTargetEntry>{{"x", "127.0.0.1", 7}}));
}

TEST(TargetParsing, TheFilesTargetsJoinTheCommandLinesWithoutAClash) {
    std::vector<TTargetEntry> Into{{"a", "127.0.0.1", 7}};
    std::string Error;
    EXPECT_TRUE(MergeTargets(Into, {{"b", "127.0.0.1", 8}}, Error));
    EXPECT_EQ(Into.size(), 2u);
    EXPECT_FALSE(MergeTargets(Into, {{"a", "127.0.0.1", 9}}, Error));
    EXPECT_EQ(Error, "target name \"a\" given twice");
    EXPECT_FALSE(MergeTargets(Into, {{"c", "127.0.0.1", 8}}, Error));
    EXPECT_EQ(Error, "target 127.0.0.1:8 given twice");
}

}  // namespace
}  // namespace ravelto

namespace ravelto {
namespace {

struct TDiscoveryCase {
    const char* Name;
    bool Yaml;
    const char* Text;
    std::vector<TTargetEntry> Expected;
    const char* ErrorPart;  // empty: the text is good
};

TEST(TargetParsing, ReadsServiceDiscoveryListsWithTheirLabelsAndNamesWhatIsWrong) {
    const std::map<std::string, std::string> Ams{{"site", "ams"}, {"rack", "r1"}};
    const TDiscoveryCase Cases[] = {
        {"JSON with labels, __ ones dropped",
         false,
         R"([{"targets": ["127.0.0.1:7", "b=peer.example:8"],
              "labels": {"site": "ams", "rack": "r1", "__meta_x": "y"}},
             {"targets": ["[::1]:9"]}])",
         {{"127.0.0.1:7", "127.0.0.1", 7, Ams},
          {"b", "peer.example", 8, Ams},
          {"[::1]:9", "::1", 9}},
         ""},
        {"YAML with labels",
         true,
         "- targets: ['127.0.0.1:7', b=peer.example:8]\n"
         "  labels: {site: ams, rack: r1, __address__: x}\n"
         "- targets:\n    - '[::1]:9'\n",
         {{"127.0.0.1:7", "127.0.0.1", 7, Ams},
          {"b", "peer.example", 8, Ams},
          {"[::1]:9", "::1", 9}},
         ""},
        {"an empty YAML file", true, "", {}, ""},
        {"a YAML file of comments", true, "# filled in later\n", {}, ""},
        {"an empty JSON file", false, "\n", {}, ""},
        {"an empty JSON list", false, "[]", {}, ""},
        {"a group without targets", true, "- labels: {a: b}\n", {}, ""},
        {"not a list", false, R"({"targets": []})", {}, "not a list"},
        {"a group that is no map", true, "- 127.0.0.1:7\n", {}, "group 1: "},
        {"an unknown key", false, R"([{"target": ["127.0.0.1:7"]}])", {}, "group 1: \"target\""},
        {"a bad label name",
         false,
         R"([{"targets": [], "labels": {"a-b": "c"}}])",
         {},
         "group 1: \"a-b\" is not a label name"},
        {"a label name from a digit", true, "- labels: {1a: b}\n", {}, "is not a label name"},
        {"the exporter's own label",
         true,
         "- labels: {target: x}\n",
         {},
         "label \"target\" is the exporter's own"},
        {"a label that is no string",
         false,
         R"([{"targets": [], "labels": {"n": 1}}])",
         {},
         "label \"n\" is not a string"},
        {"a bad target",
         false,
         R"([{"targets": ["127.0.0.1:7"]}, {"targets": ["x", "y"]}])",
         {},
         "group 2, target 1: target \"x\""},
        {"an address twice across groups",
         true,
         "- targets: [a=127.0.0.1:7]\n- targets: [b=127.0.0.1:7]\n",
         {},
         "group 2, target 1: target 127.0.0.1:7 given twice"},
        {"no UTF-8",
         true,
         "- targets: [127.0.0.1:7]\n  labels: {a: \"\xff\"}\n",
         {},
         "line 2, byte 16: not UTF-8"},
        {"JSON that does not parse", false, "[{\"targets\": [}]", {}, "parse"},
        {"YAML that does not parse", true, "- targets: [a\n  labels: {\n", {}, "line"},
    };
    for (const TDiscoveryCase& Case : Cases) {
        std::string Error;
        const auto Targets = ParseServiceDiscovery(Case.Text, Case.Yaml, Error);
        if (*Case.ErrorPart == '\0') {
            ASSERT_TRUE(Targets) << Case.Name << ": " << Error;
            EXPECT_EQ(*Targets, Case.Expected) << Case.Name;
        } else {
            EXPECT_FALSE(Targets) << Case.Name;
            EXPECT_NE(Error.find(Case.ErrorPart), std::string::npos) << Case.Name << ": " << Error;
            EXPECT_EQ(Error.find('\n'), std::string::npos) << Case.Name << ": " << Error;
        }
    }
}

TEST(TargetParsing, AFilesNameSaysItsFormat) {
    const std::string Base = testing::TempDir() + "ravelto-sd-" + std::to_string(getpid());
    const struct {
        const char* Ending;
        const char* Text;
    } Files[] = {
        {".json", R"([{"targets": ["127.0.0.1:7"], "labels": {"k": "v"}}])"},
        {".yml", "- {targets: [127.0.0.1:7], labels: {k: v}}\n"},
        {".yaml", "- {targets: [127.0.0.1:7], labels: {k: v}}\n"},
        {".txt", "127.0.0.1:7\n"},
        {"", "127.0.0.1:7\n"},
    };
    for (const auto& File : Files) {
        const std::string Path = Base + File.Ending;
        std::ofstream(Path) << File.Text;
        std::string Error;
        const auto Targets = ReadTargetsFile(Path, Error);
        std::remove(Path.c_str());
        ASSERT_TRUE(Targets) << File.Ending << ": " << Error;
        ASSERT_EQ(Targets->size(), 1u);
        const bool Discovery = std::string_view(File.Ending).find('y') != std::string_view::npos ||
                               std::string_view(File.Ending) == ".json";
        EXPECT_EQ((*Targets)[0].Labels.size(), Discovery ? 1u : 0u) << File.Ending;
    }
    const std::string Path = Base + ".json";
    std::ofstream(Path) << "127.0.0.1:7\n";
    std::string Error;
    EXPECT_FALSE(ReadTargetsFile(Path, Error));
    std::remove(Path.c_str());
    EXPECT_NE(Error.find("targets file"), std::string::npos) << Error;
}

// Limits in the spirit of Prometheus's: a list over one is refused naming the
// option, one at a limit is taken, and 0 lifts a label limit.
TEST(TargetParsing, ListsOverALimitAreRefusedNamingIt) {
    const auto Labels = [](size_t Count, size_t NameLength, size_t ValueLength) {
        std::string Text = "- targets: [127.0.0.1:7]\n  labels: {";
        for (size_t Index = 0; Index < Count; ++Index) {
            std::string Name = "l" + std::to_string(Index);
            Name += std::string(NameLength - std::min(NameLength, Name.size()), 'n');
            Text += (Index ? ", " : "") + Name + ": " + std::string(ValueLength, 'v');
        }
        return Text + ", __meta_dropped: " + std::string(5000, 'x') + "}\n";
    };
    const TTargetLimits Defaults;
    TTargetLimits None;
    None.Labels = None.LabelNameLength = None.LabelValueLength = 0;
    TTargetLimits Small;
    Small.Bytes = 4096;
    struct TCase {
        const char* Name;
        std::string Text;
        TTargetLimits Limits;
        const char* ErrorPart;  // "": taken
    };
    const TCase Cases[] = {
        {"32 labels", Labels(32, 8, 8), Defaults, ""},
        {"33 labels", Labels(33, 8, 8), Defaults, "group 1: more than --targets.label-limit 32"},
        {"5000 labels without a limit", Labels(5000, 8, 8), None, ""},
        {"a name of 128 bytes", Labels(1, 128, 8), Defaults, ""},
        {"a name of 129 bytes", Labels(1, 129, 8), Defaults,
         "bytes, longer than --targets.label-name-length-limit 128"},
        {"a value of 1024 bytes", Labels(1, 8, 1024), Defaults, ""},
        {"a value of a million bytes", Labels(1, 8, 1'000'000), Defaults,
         "label \"l0nnnnnn\" is 1000000 bytes, longer than --targets.label-value-length-limit"},
        {"a million bytes without a limit", Labels(1, 8, 1'000'000), None, ""},
        {"over the size", Labels(1, 8, 5000), Small, "more than --targets.size-limit 4096"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::string Error;
        const auto Targets = ParseServiceDiscovery(Case.Text, true, Error, {}, Case.Limits);
        if (*Case.ErrorPart == '\0') {
            EXPECT_TRUE(Targets) << Error;
        } else {
            EXPECT_FALSE(Targets);
            EXPECT_NE(Error.find(Case.ErrorPart), std::string::npos) << Error;
        }
    }
    // A file over the size is refused by it before it is read, in either format.
    for (const auto& [Ending, Line] :
         {std::pair{".yml", "- targets: [127.0.0.1:7]\n"}, {".txt", "127.0.0.1:7\n"}}) {
        const std::string Path =
            testing::TempDir() + "ravelto-large-" + std::to_string(getpid()) + Ending;
        std::ofstream(Path) << std::string(5000, '#') << "\n" << Line;
        std::string Error;
        EXPECT_FALSE(ReadTargetsFile(Path, Error, Small)) << Ending;
        EXPECT_NE(Error.find("more than --targets.size-limit 4096"), std::string::npos) << Error;
        EXPECT_TRUE(ReadTargetsFile(Path, Error)) << Error;
        std::remove(Path.c_str());
    }
}

}  // namespace
}  // namespace ravelto
