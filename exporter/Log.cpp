// SPDX-License-Identifier: MIT
#include "Log.h"

#include <time.h>

#include <cstdio>
#include <nlohmann/json.hpp>

namespace ravelto {
namespace {

// The length of the UTF-8 sequence at Text[At], 0 when none starts there:
// no overlong forms, no surrogates, nothing above U+10FFFF.
size_t Utf8Length(std::string_view Text, size_t At) {
    // Past the end this gives 0, which is no continuation byte, so a sequence cut short by the end
    // of the text fails its Tail check instead of reading out of bounds: E2 82 with nothing after
    // it yields 0.
    const auto Byte = [&Text](size_t Index) {
        return Index < Text.size() ? static_cast<unsigned char>(Text[Index]) : 0u;
    };
    const unsigned Lead = Byte(At);
    const auto Tail = [&Byte](size_t Index) { return (Byte(Index) & 0xC0) == 0x80; };
    if (Lead < 0x80) return 1;
    // C0 and C1 are left out as leads since they could only spell ASCII in two bytes.
    if (Lead >= 0xC2 && Lead <= 0xDF) return Tail(At + 1) ? 2 : 0;
    if (Lead >= 0xE0 && Lead <= 0xEF) {
        const unsigned Second = Byte(At + 1);
        // After E0 a second byte below A0 would be overlong, and after ED one above 9F would be a
        // surrogate: ED A0 80 spells U+D800 and is refused.
        if ((Lead == 0xE0 && Second < 0xA0) || (Lead == 0xED && Second > 0x9F)) return 0;
        return Tail(At + 1) && Tail(At + 2) ? 3 : 0;
    }
    if (Lead >= 0xF0 && Lead <= 0xF4) {
        const unsigned Second = Byte(At + 1);
        // The same for four bytes: F0 needs at least 90 to reach U+10000, and F4 at most 8F to
        // stay within U+10FFFF.
        if ((Lead == 0xF0 && Second < 0x90) || (Lead == 0xF4 && Second > 0x8F)) return 0;
        return Tail(At + 1) && Tail(At + 2) && Tail(At + 3) ? 4 : 0;
    }
    return 0;
}

// An empty value needs quotes too, so that the line shows key="" and not a bare key=. Valid UTF-8
// beyond ASCII stays bare.
bool NeedsQuotes(std::string_view Text) {
    if (Text.empty()) return true;
    for (size_t At = 0; At < Text.size();) {
        const unsigned char C = static_cast<unsigned char>(Text[At]);
        // Unsigned on purpose: as a signed char, bytes from 0x80 up would be negative and count as
        // control characters here.
        if (C <= ' ' || C == '=' || C == '"' || C == '\\' || C == 0x7F) return true;
        const size_t Length = Utf8Length(Text, At);
        if (Length == 0) return true;
        At += Length;
    }
    return false;
}

// A key is ours, but keep the line parseable whatever it is.
std::string LogfmtKey(std::string_view Key) {
    std::string Clean;
    for (const char C : Key) {
        const unsigned char Byte = static_cast<unsigned char>(C);
        // Replaced byte by byte, so "a b" becomes a_b and a two-byte letter becomes two
        // underscores. Different keys can end up the same.
        Clean += Byte <= ' ' || C == '=' || C == '"' || Byte >= 0x7F ? '_' : C;
    }
    return Clean.empty() ? "_" : Clean;
}

// UTC with three digits of milliseconds: 1500 ms after the epoch gives 1970-01-01T00:00:01.500Z.
std::string Timestamp(std::chrono::system_clock::time_point When) {
    using namespace std::chrono;
    const auto Milliseconds = duration_cast<milliseconds>(When.time_since_epoch()).count();
    const time_t Seconds = static_cast<time_t>(Milliseconds / 1000);
    tm Utc{};
    // The _r form fills a local tm. Write calls this before taking its lock, so a static buffer
    // shared between threads would race.
    gmtime_r(&Seconds, &Utc);
    char Text[32];
    const size_t Length = strftime(Text, sizeof Text, "%Y-%m-%dT%H:%M:%S", &Utc);
    char Fraction[8];
    snprintf(Fraction, sizeof Fraction, ".%03dZ", static_cast<int>(Milliseconds % 1000));
    return std::string(Text, Length) + Fraction;
}

std::string Text(const std::variant<std::string, int64_t, bool>& Value) {
    if (const auto* Words = std::get_if<std::string>(&Value)) return *Words;
    if (const auto* Flag = std::get_if<bool>(&Value)) return *Flag ? "true" : "false";
    return std::to_string(std::get<int64_t>(Value));
}

}  // namespace

// Compares with what LogLevelName returns, so both directions use the same spelling, case
// included. A new level has to be added to this list as well.
std::optional<TLogLevel> LogLevelNamed(std::string_view Name) {
    for (const TLogLevel Level :
         {TLogLevel::Debug, TLogLevel::Info, TLogLevel::Warn, TLogLevel::Error})
        if (Name == LogLevelName(Level)) return Level;
    return std::nullopt;
}

std::optional<TLogFormat> LogFormatNamed(std::string_view Name) {
    if (Name == "logfmt") return TLogFormat::Logfmt;
    if (Name == "json") return TLogFormat::Json;
    return std::nullopt;
}

const char* LogLevelName(TLogLevel Level) {
    switch (Level) {
        case TLogLevel::Debug:
            return "debug";
        case TLogLevel::Info:
            return "info";
        case TLogLevel::Warn:
            return "warn";
        case TLogLevel::Error:
            // Leaves the switch for the return below, which also covers a value outside the enum.
            // Without a default label, compilers can warn of a level not handled.
            break;
    }
    return "error";
}

// Works through the text one UTF-8 sequence at a time: the four characters a b" come out as "a
// b\"" with the outer quotes added.
std::string LogfmtValue(std::string_view Text) {
    if (!NeedsQuotes(Text)) return std::string(Text);
    std::string Quoted = "\"";
    for (size_t At = 0; At < Text.size();) {
        const unsigned char C = static_cast<unsigned char>(Text[At]);
        const size_t Length = Utf8Length(Text, At);
        if (Length == 0) {
            Quoted += "\\ufffd";
            ++At;
            continue;
        }
        switch (C) {
            case '"':
                Quoted += "\\\"";
                break;
            case '\\':
                Quoted += "\\\\";
                break;
            case '\n':
                Quoted += "\\n";
                break;
            case '\r':
                Quoted += "\\r";
                break;
            case '\t':
                Quoted += "\\t";
                break;
            default:
                if (C < 0x20 || C == 0x7F) {
                    char Escape[8];
                    snprintf(Escape, sizeof Escape, "\\u%04x", C);
                    Quoted += Escape;
                } else {
                    // The whole sequence is copied at once, so a multi-byte character is never
                    // split.
                    Quoted.append(Text.substr(At, Length));
                }
        }
        At += Length;
    }
    return Quoted + "\"";
}

TLog::TLog(std::ostream& Out, TLogLevel Least, TLogFormat Format, TClock Clock)
    : FOut(Out), FLeast(Least), FFormat(Format), FClock(std::move(Clock)) {}

void TLog::Write(TLogLevel Level, std::string_view Message,
                 std::initializer_list<TLogField> Fields) {
    // Tested before the clock is read or anything is formatted, so an event below the least level
    // costs little.
    if (!Enabled(Level)) return;
    // The clock runs outside the lock: one passed in must bear calls from several threads at once,
    // and lines may land slightly out of time order.
    const std::string When = Timestamp(FClock());
    std::string Line;
    if (FFormat == TLogFormat::Json) {
        // The ordered kind keeps ts, level and msg in front. Fields are assigned by key, so one
        // given twice keeps its last value, where logfmt writes both.
        nlohmann::ordered_json Event;
        Event["ts"] = When;
        Event["level"] = LogLevelName(Level);
        Event["msg"] = std::string(Message);
        for (const TLogField& Field : Fields)
            std::visit([&](const auto& Value) { Event[std::string(Field.Key)] = Value; },
                       Field.Value);
        // Replaced, not thrown: a name with bytes that are no UTF-8 still logs.
        Line = Event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
        Line = "ts=" + When + " level=" + LogLevelName(Level) + " msg=" + LogfmtValue(Message);
        for (const TLogField& Field : Fields)
            Line += " " + LogfmtKey(Field.Key) + "=" + LogfmtValue(Text(Field.Value));
    }
    Line += '\n';
    // The line is complete, newline included, before the lock is taken, so the lock covers just
    // the output and not the formatting.
    std::lock_guard<std::mutex> Guard(FLock);
    FOut.write(Line.data(), static_cast<std::streamsize>(Line.size()));
    FOut.flush();
}

}  // namespace ravelto
