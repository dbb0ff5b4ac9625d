// SPDX-License-Identifier: MIT
// The exporter's log, as Prometheus components write theirs: one event a line
// on standard error, logfmt (ts=… level=info msg="…" key=value) or JSON lines,
// with a least level below which nothing is written. Lines from several
// threads never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace ravelto {

enum class TLogLevel { Debug, Info, Warn, Error };
enum class TLogFormat { Logfmt, Json };

// "debug", "info", "warn", "error"; "logfmt", "json". Empty for anything else.
std::optional<TLogLevel> LogLevelNamed(std::string_view Name);
std::optional<TLogFormat> LogFormatNamed(std::string_view Name);
const char* LogLevelName(TLogLevel Level);

// A value as logfmt writes it: bare when it can be, else quoted with
// backslash escapes; bytes that are no UTF-8 become U+FFFD, so that a line
// stays one valid line whatever text a target name or an error carries.
std::string LogfmtValue(std::string_view Text);

struct TLogField {
    TLogField(std::string_view Key, std::string_view Text) : Key(Key), Value(std::string(Text)) {}
    TLogField(std::string_view Key, const char* Text) : Key(Key), Value(std::string(Text)) {}
    TLogField(std::string_view Key, const std::string& Text) : Key(Key), Value(Text) {}
    TLogField(std::string_view Key, bool Flag) : Key(Key), Value(Flag) {}
    template <typename TInteger, typename = std::enable_if_t<std::is_integral_v<TInteger> &&
                                                             !std::is_same_v<TInteger, bool>>>
    TLogField(std::string_view Key, TInteger Number)
        : Key(Key), Value(static_cast<int64_t>(Number)) {}
    std::string_view Key;
    std::variant<std::string, int64_t, bool> Value;
};

class TLog {
  public:
    using TClock = std::function<std::chrono::system_clock::time_point()>;

    // Out outlives this.
    explicit TLog(std::ostream& Out, TLogLevel Least = TLogLevel::Info,
                  TLogFormat Format = TLogFormat::Logfmt,
                  TClock Clock = std::chrono::system_clock::now);

    bool Enabled(TLogLevel Level) const { return Level >= FLeast; }
    void Write(TLogLevel Level, std::string_view Message,
               std::initializer_list<TLogField> Fields = {});
    void Debug(std::string_view Message, std::initializer_list<TLogField> Fields = {}) {
        Write(TLogLevel::Debug, Message, Fields);
    }
    void Info(std::string_view Message, std::initializer_list<TLogField> Fields = {}) {
        Write(TLogLevel::Info, Message, Fields);
    }
    void Warn(std::string_view Message, std::initializer_list<TLogField> Fields = {}) {
        Write(TLogLevel::Warn, Message, Fields);
    }
    void Error(std::string_view Message, std::initializer_list<TLogField> Fields = {}) {
        Write(TLogLevel::Error, Message, Fields);
    }

  private:
    std::ostream& FOut;
    TLogLevel FLeast;
    TLogFormat FFormat;
    TClock FClock;
    std::mutex FLock;
};

}  // namespace ravelto
