// SPDX-License-Identifier: MIT
// Untrusted text (a destination, a target, a file's line) as it goes into an
// error line.
#pragma once

#include <string>
#include <string_view>

namespace ravelto {

// In double quotes, with anything but printable ASCII escaped, so that a
// value can neither break the line nor forge another.
std::string Quoted(std::string_view Text);

}  // namespace ravelto
