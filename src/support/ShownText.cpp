/*
 * Checks UTF-8 text and rewrites it for display and for JSON. Every routine walks the bytes
 * through CharAt, which yields one well-formed character or 0. The callers differ only in what
 * they do with a 0: IsValidUtf8 stops, HasControlCharacter skips the byte, and ShownText and
 * JsonString escape that one byte and go on with the next.
 */
#include "support/ShownText.h"

#include <cstdint>
#include <cstdio>

namespace zk40 {

namespace {

// The length of the well-formed UTF-8 character at s[i] and its code point;
// 0 when the bytes there are not one.
size_t CharAt(std::string_view s, size_t i, uint32_t* cp) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    // Callers keep i below s.size(); only the continuation bytes are checked against n.
    unsigned char c = p[i];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    size_t len;
    uint32_t v;
    if ((c & 0xe0) == 0xc0) {
        len = 2;
        v = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
        len = 3;
        v = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
        len = 4;
        v = c & 0x07;
    } else {
        return 0;
    }
    // A character cut off by the end of the text is not one: a lone "\xE2\x82" at the end gives 0.
    if (i + len > n) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((p[i + k] & 0xc0) != 0x80) return 0;
        v = (v << 6) | (p[i + k] & 0x3f);
    }
    // Overlong forms, surrogates and code points past Unicode would not
    // survive an editor or a terminal that re-encodes the text.
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Example: C0 80 decodes to 0, below kMin[2] = 0x80, so it is rejected as overlong.
    if (v < kMin[len] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
    *cp = v;
    return len;
}

bool IsControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

void AppendEscape(std::string* out, const char* format, unsigned value) {
    char buf[8];
    snprintf(buf, sizeof buf, format, value);
    *out += buf;
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
    uint32_t cp;
    for (size_t i = 0, len; i < s.size(); i += len)
        if ((len = CharAt(s, i, &cp)) == 0) return false;
    return true;
}

bool HasControlCharacter(std::string_view s) {
    uint32_t cp;
    for (size_t i = 0; i < s.size();) {
        size_t len = CharAt(s, i, &cp);
        if (len == 0) {
            ++i;
            continue;
        }
        if (IsControl(cp)) return true;
        i += len;
    }
    return false;
}

std::string ShownText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    uint32_t cp;
    for (size_t i = 0; i < s.size();) {
        size_t len = CharAt(s, i, &cp);
        // Bad bytes are escaped one at a time, so a valid character that starts at the next byte
        // is still kept.
        if (len == 0 || cp < 0x20 || cp == 0x7f) {
            AppendEscape(&out, "\\x%02X", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        if (IsControl(cp))
            AppendEscape(&out, "\\u%04X", cp);
        else
            out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

std::string JsonString(std::string_view s) {
    std::string out = "\"";
    out.reserve(s.size() + 2);
    uint32_t cp;
    for (size_t i = 0; i < s.size();) {
        size_t len = CharAt(s, i, &cp);
        if (len == 0) {
            // JSON has no bytes, only characters: the byte goes as text.
            AppendEscape(&out, "\\\\x%02X", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (IsControl(cp))
                    AppendEscape(&out, "\\u%04x", cp);
                else
                    out.append(s.substr(i, len));
        }
        i += len;
    }
    return out + "\"";
}

}  // namespace zk40
