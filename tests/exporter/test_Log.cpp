// SPDX-License-Identifier: MIT
// The exporter's log lines: logfmt quoting, JSON lines, levels, and lines
// from several threads that never mix.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exporter/Log.h"

namespace ravelto {
namespace {

// 2026-12-25T11:51:01.042Z
const std::chrono::system_clock::time_point Moment{std::chrono::milliseconds(1798199461042)};

// Splitting at each '\n' gives no empty entry for the newline that ends the text, so the size of
// the result is the number of lines written: "a\nb\n" gives two, and empty text gives none.
std::vector<std::string> Lines(const std::string& Text) {
    std::vector<std::string> Found;
    std::istringstream In(Text);
    for (std::string Line; std::getline(In, Line);) Found.push_back(Line);
    return Found;
}

TEST(Log, LogfmtQuotesWhatWouldOtherwiseBreakTheLine) {
    struct TCase {
        std::string Text;
        std::string Written;
    };
    const TCase Cases[] = {
        {"plain", "plain"},
        {"127.0.0.1:10190", "127.0.0.1:10190"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"a=b", "\"a=b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nfeed\r\ttab", "\"line\\nfeed\\r\\ttab\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"bell\x07 del\x7f", "\"bell\\u0007 del\\u007f\""},
        {"Zürich→東京", "Zürich→東京"},
        {"\xf0\x9f\x93\xa1", "\xf0\x9f\x93\xa1"},
        // Bytes that are no UTF-8: stray, overlong, a surrogate, past U+10FFFF, cut short.
        {"\xff\xfe", "\"\\ufffd\\ufffd\""},
        {"a\xc0\xaf", "\"a\\ufffd\\ufffd\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},
    };
    for (const TCase& Case : Cases) EXPECT_EQ(LogfmtValue(Case.Text), Case.Written) << Case.Text;
}

TEST(Log, ALogfmtLineHasTimeLevelMessageThenTheFields) {
    std::ostringstream Out;
    // The clock is a function that returns the same moment for each line, which is what lets the
    // whole output, time included, be compared as text.
    TLog Log(Out, TLogLevel::Info, TLogFormat::Logfmt, [] { return Moment; });
    Log.Info("listening", {{"address", "127.0.0.1:10190"}, {"tls", false}});
    Log.Warn("target \"a b\": a.example does not resolve", {{"port", 7000}, {"note", ""}});
    // One comparison of the full text also holds the order of the fields, the single spaces
    // between them and the newline after each line. The bool and the number stand unquoted, and
    // the empty note is still written, as "".
    EXPECT_EQ(Out.str(),
              "ts=2026-12-25T11:51:01.042Z level=info msg=listening address=127.0.0.1:10190 "
              "tls=false\n"
              "ts=2026-12-25T11:51:01.042Z level=warn msg=\"target \\\"a b\\\": a.example does "
              "not resolve\" port=7000 note=\"\"\n");
}

TEST(Log, AJsonLineIsOneObjectWithTsLevelMsgFirstAndTypedFields) {
    std::ostringstream Out;
    TLog Log(Out, TLogLevel::Debug, TLogFormat::Json, [] { return Moment; });
    // The err value ends in a newline that has to come out escaped; a raw one would split the
    // object and make three lines of the two counted below.
    Log.Error("reload failed", {{"err", "line 2: \"x\"\n"}, {"added", 3}, {"tls", true}});
    Log.Debug("name \xff\xfe", {{"target", "\xc0"}});
    const auto Written = Lines(Out.str());
    // An ASSERT, because both entries are indexed next and a missing line must end the test first.
    ASSERT_EQ(Written.size(), 2u) << Out.str();
    EXPECT_EQ(Written[0],
              "{\"ts\":\"2026-12-25T11:51:01.042Z\",\"level\":\"error\",\"msg\":\"reload failed\","
              "\"err\":\"line 2: \\\"x\\\"\\n\",\"added\":3,\"tls\":true}");
    // Bytes that are no UTF-8 are replaced, and the line stays JSON.
    const auto Second = nlohmann::json::parse(Written[1]);
    EXPECT_EQ(Second["level"], "debug");
    // EF BF BD is U+FFFD in UTF-8. It stands once for each bad byte, so "\xff\xfe" becomes two of
    // them and the lone "\xc0" in target one.
    EXPECT_EQ(Second["msg"], "name \xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(Second["target"], "\xef\xbf\xbd");
}

TEST(Log, WritesOnlyFromTheLeastLevelUp) {
    const TLogLevel Levels[] = {TLogLevel::Debug, TLogLevel::Info, TLogLevel::Warn,
                                TLogLevel::Error};
    // Each of the four levels serves once as the least, and all four are written each time. With
    // Warn as the least, the expected text is " level=warn  level=error ".
    for (const TLogLevel Least : Levels) {
        std::ostringstream Out;
        // No clock is given here, so the times are not known beforehand and the check below cuts
        // just the level out of each line.
        TLog Log(Out, Least, TLogFormat::Logfmt);
        for (const TLogLevel Level : Levels) Log.Write(Level, "m");
        std::string Expected;
        // The comparison relies on the enumerators ascending from Debug to Error.
        for (const TLogLevel Level : Levels)
            if (Level >= Least) Expected += std::string(" level=") + LogLevelName(Level) + " ";
        std::string Got;
        for (const std::string& Line : Lines(Out.str()))
            Got +=
                Line.substr(Line.find(" level="), Line.find(" msg=") - Line.find(" level=")) + " ";
        EXPECT_EQ(Got, Expected) << LogLevelName(Least);
    }
}

TEST(Log, LevelAndFormatNamesAreTheOnesTheOptionsTake) {
    EXPECT_EQ(LogLevelNamed("debug"), TLogLevel::Debug);
    EXPECT_EQ(LogLevelNamed("info"), TLogLevel::Info);
    EXPECT_EQ(LogLevelNamed("warn"), TLogLevel::Warn);
    EXPECT_EQ(LogLevelNamed("error"), TLogLevel::Error);
    // Names match exactly: other case, a longer word, a trailing space and the empty string all
    // give nullopt, not a default.
    for (const char* Other : {"", "INFO", "warning", "fatal", "info "})
        EXPECT_EQ(LogLevelNamed(Other), std::nullopt) << Other;
    EXPECT_EQ(LogFormatNamed("logfmt"), TLogFormat::Logfmt);
    EXPECT_EQ(LogFormatNamed("json"), TLogFormat::Json);
    for (const char* Other : {"", "JSON", "text", "logfmt2"})
        EXPECT_EQ(LogFormatNamed(Other), std::nullopt) << Other;
}

TEST(Log, LinesFromSeveralThreadsNeverMix) {
    for (const TLogFormat Format : {TLogFormat::Logfmt, TLogFormat::Json}) {
        std::ostringstream Out;
        TLog Log(Out, TLogLevel::Info, Format);
        std::vector<std::thread> Threads;
        // Thread is captured by value because the loop changes it while the threads run. Log is
        // captured by reference, which holds as they are joined before it goes out of scope.
        for (int Thread = 0; Thread < 4; ++Thread)
            Threads.emplace_back([&Log, Thread] {
                for (int Line = 0; Line < 500; ++Line)
                    Log.Info("a line long enough to be written in more than one piece",
                             {{"thread", Thread}, {"line", Line}});
            });
        // Joining comes before Out is read, since the stream has no lock of its own, and before
        // the first ASSERT, since leaving the scope with a joinable thread would terminate the
        // program.
        for (std::thread& Thread : Threads) Thread.join();
        const auto Written = Lines(Out.str());
        ASSERT_EQ(Written.size(), 2000u);
        // Seen[t] is the number expected next from thread t. A lost, repeated or swapped line
        // breaks the count: after 0 and 1, a 3 fails against 2.
        int Seen[4] = {0, 0, 0, 0};
        for (const std::string& Line : Written) {
            int Thread = -1, Number = -1;
            if (Format == TLogFormat::Json) {
                const auto Event = nlohmann::json::parse(Line);
                Thread = Event["thread"];
                Number = Event["line"];
            } else {
                ASSERT_EQ(Line.find("ts="), 0u) << Line;
                // Both numbers must be read from the one line, so a line cut off between the two
                // fields fails here.
                ASSERT_EQ(sscanf(Line.c_str() + Line.find(" thread="), " thread=%d line=%d",
                                 &Thread, &Number),
                          2)
                    << Line;
            }
            // The range is asserted first because Thread indexes Seen below.
            ASSERT_GE(Thread, 0);
            ASSERT_LT(Thread, 4);
            // Each thread's lines in its own order, none lost.
            EXPECT_EQ(Number, Seen[Thread]++);
        }
    }
}

}  // namespace
}  // namespace ravelto
