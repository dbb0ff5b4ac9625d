// SPDX-License-Identifier: MIT
#include "Negotiation.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <vector>

namespace ravelto {
namespace {

std::string_view Trimmed(std::string_view Text) {
    while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) Text.remove_prefix(1);
    while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t')) Text.remove_suffix(1);
    return Text;
}

std::string Lower(std::string_view Text) {
    std::string Out(Text);
    std::transform(Out.begin(), Out.end(), Out.begin(),
                   [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
    return Out;
}

// One element of a comma-separated list: its value and parameters, lower
// case (parameter values unquoted), and its quality (1 when not given).
struct TElement {
    std::string Value;
    std::vector<std::pair<std::string, std::string>> Parameters;
    double Quality = 1;
};

std::vector<TElement> Elements(std::string_view Header) {
    std::vector<TElement> Found;
    while (!Header.empty()) {
        const size_t Comma = Header.find(',');
        std::string_view Item = Header.substr(0, Comma);
        Header = Comma == std::string_view::npos ? std::string_view() : Header.substr(Comma + 1);
        TElement Element;
        const size_t Semicolon = Item.find(';');
        Element.Value = Lower(Trimmed(Item.substr(0, Semicolon)));
        Item =
            Semicolon == std::string_view::npos ? std::string_view() : Item.substr(Semicolon + 1);
        while (!Item.empty()) {
            const size_t Next = Item.find(';');
            const std::string_view Parameter = Item.substr(0, Next);
            Item = Next == std::string_view::npos ? std::string_view() : Item.substr(Next + 1);
            const size_t Equals = Parameter.find('=');
            if (Equals == std::string_view::npos) continue;
            const std::string Name = Lower(Trimmed(Parameter.substr(0, Equals)));
            std::string_view Value = Trimmed(Parameter.substr(Equals + 1));
            if (Value.size() >= 2 && Value.front() == '"' && Value.back() == '"')
                Value = Value.substr(1, Value.size() - 2);
            if (Name == "q") {
                double Quality = 0;
                const auto [End, Error] =
                    std::from_chars(Value.data(), Value.data() + Value.size(), Quality);
                Element.Quality = Error == std::errc() && End == Value.data() + Value.size() &&
                                          Quality >= 0 && Quality <= 1
                                      ? Quality
                                      : 0;
            } else {
                Element.Parameters.emplace_back(Name, Lower(Value));
            }
        }
        if (!Element.Value.empty()) Found.push_back(std::move(Element));
    }
    return Found;
}

bool Has(const TElement& Element, const char* Name, const char* Value) {
    return std::any_of(Element.Parameters.begin(), Element.Parameters.end(),
                       [&](const auto& P) { return P.first == Name && P.second == Value; });
}

}  // namespace

bool PrefersProtobuf(std::string_view Accept) {
    double Protobuf = 0;
    double Text = 0;
    for (const TElement& Element : Elements(Accept)) {
        if (Element.Value == "application/vnd.google.protobuf" &&
            Has(Element, "proto", "io.prometheus.client.metricfamily") &&
            Has(Element, "encoding", "delimited"))
            Protobuf = std::max(Protobuf, Element.Quality);
        else if (Element.Value == "text/plain" || Element.Value == "text/*" ||
                 Element.Value == "*/*")
            Text = std::max(Text, Element.Quality);
    }
    return Protobuf > 0 && Protobuf >= Text;
}

bool AcceptsGzip(std::string_view AcceptEncoding) {
    double Gzip = 0;
    bool Named = false;
    double Any = 0;
    for (const TElement& Element : Elements(AcceptEncoding)) {
        if (Element.Value == "gzip" || Element.Value == "x-gzip") {
            Gzip = std::max(Gzip, Element.Quality);
            Named = true;
        } else if (Element.Value == "*") {
            Any = Element.Quality;
        }
    }
    return Named ? Gzip > 0 : Any > 0;
}

}  // namespace ravelto
