// SPDX-License-Identifier: MIT
#include "Quoting.h"

namespace ravelto {

// Copies the text byte by byte between double quotes and escapes what could end the quotation or
// the line.
std::string Quoted(std::string_view Text) {
    static constexpr char Hex[] = "0123456789abcdef";
    std::string Result = "\"";
    for (const char C : Text) {
        const auto Byte = static_cast<unsigned char>(C);
        if (C == '"' || C == '\\') {
            Result += '\\';
            Result += C;
        } else if (C == '\n') {
            Result += "\\n";
        } else if (Byte < 0x20 || Byte >= 0x7f) {
            Result += "\\x";
            // High four bits first: a tab, byte 9, becomes \x09; the unsigned Byte keeps the index
            // within 0 to 15.
            Result += Hex[Byte >> 4];
            Result += Hex[Byte & 15];
        } else {
            Result += C;
        }
    }
    return Result + "\"";
}

}  // namespace ravelto
