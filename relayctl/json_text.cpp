/*
 * Builds relayctl's JSON text: jsonString copies a string byte by byte, escaping quotes,
 * backslashes and control bytes, keeping multi-byte characters that the panel's characterLength
 * accepts and replacing any other high byte; jsonByte gives a number or null.
 */
#include "relayctl/json_text.h"

#include "relaypanel/core/script_item.h"

#include <cstdio>

namespace relayctl {

std::string jsonString(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t n = relaypanel::characterLength(text, i); n > 1) {
            // A well-formed multi-byte character, by the panel's one reading.
            out.append(text.substr(i, n));
            i += n;
        } else {
            // Each stray high byte gives one U+FFFD, written as its three UTF-8 bytes.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    out += '"';
    return out;
}

std::string jsonByte(const std::optional<int>& value)
{
    return value ? std::to_string(*value) : std::string("null");
}

} // namespace relayctl
