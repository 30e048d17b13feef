/*
 * Reads and writes REGEDIT4 text files for keys below HKEY_CURRENT_USER in the store. A save walks
 * a key and its subkeys in one store transaction to build the text (FormatKeyTree, FormatKey,
 * AppendValue), then puts it in place through a synced temporary file and a rename
 * (WriteFileReplacing). A load reads the file whole, has Parser turn it into sections of values,
 * and checks them before any store call. RestoreKeyFromFile then empties the target key and writes
 * the sections in one transaction, while ImportRegFile writes them from the store's root over what
 * is already there. Failures come back as false with a message in *error, and the save, restore,
 * import and parse entry points accept a null error pointer.
 */
#include "store/RegFile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "support/ErrorText.h"
#include "support/ShownText.h"

namespace zk40 {

namespace {

// regedit writes CR LF; so do we, so that the files open cleanly anywhere.
constexpr const char* kEol = "\r\n";
// Written as the first line, and the only header Run accepts: the first nonblank line must match
// it exactly, case included, with only trailing blanks allowed.
constexpr const char* kHeader = "REGEDIT4";
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
// regedit keeps hex lines within 80 columns; the trailing '\' counts.
constexpr size_t kHexWidth = 78;

// ASCII case-blind comparison; the sizes are compared first, so strncasecmp only ever sees two
// views of the same length.
bool IEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IStartsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

std::string_view TrimLeft(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

std::string_view TrimRight(std::string_view s) {
    size_t n = s.size();
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
    return s.substr(0, n);
}

// Only spaces and tabs count as blank here; the parser strips a line's '\r' itself before any
// trimming.
std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses 1 to maxDigits hex digits, nothing else.
bool ParseHexNumber(std::string_view s, size_t maxDigits, uint32_t* out) {
    // Taking at most maxDigits (8 for 32 bits) keeps the shifts from losing bits: "ffffffff" gives
    // 0xffffffff, while nine digits or an empty string fail, so "hex():" is refused.
    if (s.empty() || s.size() > maxDigits) return false;
    uint32_t v = 0;
    for (char c : s) {
        int d = HexDigit(c);
        if (d < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

// Whether a REG_SZ can go out as "text" and come back as the same bytes.
// The one-zero-byte form is how the store keeps "", so "" stands for it.
bool QuotableString(std::string_view data) {
    // The lone zero byte goes out as "". Empty data, any other zero byte, control characters, DEL
    // or bad UTF-8 send the REG_SZ to the hex(N): form instead, since the quoted form escapes only
    // '\' and '"' and must stay on one line.
    if (data.size() == 1 && data[0] == '\0') return true;
    if (data.empty()) return false;
    for (unsigned char c : data)
        if (c < 0x20 || c == 0x7f) return false;
    return IsValidUtf8(data);
}

// Names must stay on one line of the file.
bool NameFitsOnLine(std::string_view name) {
    // The explicit length 3 puts the zero byte into the set; the literal alone would end at it.
    return name.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Escapes exactly the two characters Quoted accepts back, so a"b\c is written "a\"b\\c" and reads
// back unchanged.
void AppendQuoted(std::string* out, std::string_view text) {
    out->push_back('"');
    for (char c : text) {
        if (c == '\\' || c == '"') out->push_back('\\');
        out->push_back(c);
    }
    out->push_back('"');
}

// Each byte takes "xx," and the last one "xx". A token that would pass column 78 starts a new line
// after a '\', indented by two spaces. Example: after "@=hex:" (6 columns), 24 bytes reach column
// 78, so the 25th goes on the next line and the '\' sits in column 79. Empty data leaves the bare
// prefix.
void AppendHex(std::string* out, std::string_view prefix, std::string_view data) {
    static const char kDigits[] = "0123456789abcdef";
    out->append(prefix);
    size_t col = prefix.size();
    for (size_t i = 0; i < data.size(); ++i) {
        auto b = static_cast<unsigned char>(data[i]);
        char token[3] = {kDigits[b >> 4], kDigits[b & 15], ','};
        size_t len = i + 1 < data.size() ? 3 : 2;
        if (col + len > kHexWidth) {
            out->append("\\");
            out->append(kEol);
            out->append("  ");
            col = 2;
        }
        out->append(token, len);
        col += len;
    }
}

// The default value (empty name) is written as @. A DWORD of other than four bytes, and every type
// without a form of its own, goes out as hex(N): with N in lower-case hex, which Value reads back
// into the type; for example, type 7 gives hex(7):.
void AppendValue(std::string* out, const RegNamedValue& v) {
    std::string prefix;
    if (v.name.empty()) {
        prefix = "@";
    } else {
        AppendQuoted(&prefix, v.name);
    }
    prefix.push_back('=');
    const std::string& d = v.value.data;
    if (v.value.type == REG_SZ && QuotableString(d)) {
        out->append(prefix);
        AppendQuoted(out, d.size() == 1 && d[0] == '\0' ? std::string_view() : std::string_view(d));
    } else if (v.value.type == REG_DWORD && d.size() == 4) {
        uint32_t n = 0;
        DecodeDword(d, &n);
        char buf[16];
        // %08x pads to eight digits; the parser takes 1 to 8, so either form reads back.
        snprintf(buf, sizeof buf, "dword:%08x", n);
        out->append(prefix);
        out->append(buf);
    } else if (v.value.type == REG_BINARY) {
        AppendHex(out, prefix + "hex:", d);
    } else {
        char buf[24];
        snprintf(buf, sizeof buf, "hex(%x):", v.value.type);
        AppendHex(out, prefix + buf, d);
    }
    out->append(kEol);
}

// Writes the key's header, its values and a blank line, then each subkey under path\name,
// depth-first, so every parent precedes its children in the file. The first failure ends the whole
// walk and leaves a partial text, which SaveKeyToFile then does not write.
bool FormatKey(TStore& store, KeyId key, const std::string& path, std::string* out,
               std::string* error) {
    // The path goes inside a bracketed header line, which must stay a single line when read back.
    if (!NameFitsOnLine(path)) {
        *error = "cannot save key '" + path +
                 "': its name holds a line break or zero byte, which a .reg file cannot carry";
        return false;
    }
    out->append("[").append(path).append("]").append(kEol);
    std::vector<RegNamedValue> values;
    long rc = store.LoadValues(key, &values);
    if (rc != kRegOk) {
        *error = "cannot read the values of key '" + path + "': " + ErrorText(rc);
        return false;
    }
    for (const auto& v : values) {
        if (!NameFitsOnLine(v.name)) {
            *error = "cannot save value '" + v.name + "' of key '" + path +
                     "': its name holds a line break or zero byte, which a .reg file cannot carry";
            return false;
        }
        AppendValue(out, v);
    }
    out->append(kEol);
    std::vector<std::string> subkeys;
    rc = store.ListSubKeys(key, &subkeys);
    if (rc != kRegOk) {
        *error = "cannot list the subkeys of key '" + path + "': " + ErrorText(rc);
        return false;
    }
    for (const auto& name : subkeys) {
        // A KeyId of 0 means failure, with rc holding the reason.
        KeyId child = store.OpenKey(key, name, false, nullptr, nullptr, &rc);
        if (child == 0) {
            *error = "cannot open key '" + path + "\\" + name + "': " + ErrorText(rc);
            return false;
        }
        if (!FormatKey(store, child, path + "\\" + name, out, error)) return false;
    }
    return true;
}

std::string Errno(int err) { return std::strerror(err); }

// Loops over short writes and retries on EINTR; any other error returns false with errno left for
// the caller.
bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Writes into a temporary file beside the target and renames it into place,
// so the target is either the old file or the whole new one, never a part.
bool WriteFileReplacing(const std::string& file, const std::string& text, bool overwrite,
                        std::string* error) {
    // The directory part keeps its '/': "/tmp/a.reg" gives dir "/tmp/" and base "a.reg", hence the
    // temporary "/tmp/.a.reg.XXXXXX". A bare "a.reg" gives "./.a.reg.XXXXXX", and a name ending in
    // '/' is refused.
    size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : file.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    if (base.empty()) {
        *error = "cannot save to " + file + ": that is a folder, not a file name";
        return false;
    }
    std::string tmp = dir + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
    // mkstemp fills in the XXXXXX in place, so tmp then names the file it created.
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        *error = "cannot save to " + file + ": cannot create a temporary file in " + dir + ": " +
                 Errno(errno);
        return false;
    }
    // Takes errno as an argument, so close and unlink cannot change the error that is reported.
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        *error = "cannot save to " + file + ": " + Errno(err);
        return false;
    };
    // fsync comes before the rename, so the name never points at data not yet on disk.
    if (!WriteAll(fd, text) || fsync(fd) != 0) return fail(errno);
    // Closed apart from fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        *error = "cannot save to " + file + ": " + Errno(err);
        return false;
    }
    int rc;
    if (overwrite) {
        rc = ::rename(tmp.c_str(), file.c_str());
    } else {
        // No-replace rename closes the gap between our existence check and
        // the rename; file systems without it get the same with link().
        rc = renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE);
        // EINVAL or ENOSYS means the flag or the call is unsupported. link() refuses an existing
        // target with EEXIST just the same, and on success the temporary name is dropped.
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            rc = ::link(tmp.c_str(), file.c_str());
            if (rc == 0) ::unlink(tmp.c_str());
        }
    }
    // Either no-replace path fails with EEXIST when the file exists, which gets its own message;
    // the temporary file is removed on every failure.
    if (rc != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        *error = err == EEXIST ? "cannot save to " + file + ": the file already exists"
                               : "cannot save to " + file + ": " + Errno(err);
        return false;
    }
    return true;
}

// Names compare whole and case-blind: for a target of Software\A, software\a\B is below it and
// Software\AB is not. An empty target, from a bare HKCU path, holds every path.
bool BelowOrAt(const std::vector<std::string>& path, const std::vector<std::string>& target) {
    if (path.size() < target.size()) return false;
    for (size_t i = 0; i < target.size(); ++i)
        if (!IEquals(path[i], target[i])) return false;
    return true;
}

// Example: ["Software","A","B"] from 2 gives "B", and from 3 gives "", which ApplySections takes
// as the base key itself.
std::string JoinPath(const std::vector<std::string>& names, size_t from) {
    std::string s;
    for (size_t i = from; i < names.size(); ++i) {
        if (!s.empty()) s.push_back('\\');
        s += names[i];
    }
    return s;
}

// Creates the keys of the sections (paths taken from element `skip` on, below
// base) and sets their values. Runs inside the caller's transaction.
bool ApplySections(TStore& store, KeyId base, size_t skip, const RegFileContents& contents,
                   const std::string& file, std::string* error) {
    for (const auto& sec : contents.sections) {
        long rc = kRegOk;
        std::string rel = JoinPath(sec.path, skip);
        // OpenKey with create set makes the key when it is missing; an id of 0 means it failed.
        KeyId id = rel.empty() ? base : store.OpenKey(base, rel, true, nullptr, nullptr, &rc);
        if (id == 0) {
            *error = file + ": line " + std::to_string(sec.line) + ": cannot create key '" +
                     sec.header + "': " + ErrorText(rc);
            return false;
        }
        for (const auto& v : sec.values) {
            rc = store.SetValue(id, v.name, v.value.type, v.value.data);
            // Errors name the line of the section's header, since values keep no line of their
            // own.
            if (rc != kRegOk) {
                *error = file + ": line " + std::to_string(sec.line) + ": cannot set value '" +
                         (v.name.empty() ? std::string("@") : v.name) + "' of key '" + sec.header +
                         "': " + ErrorText(rc);
                return false;
            }
        }
    }
    return true;
}

class Parser {
public:
    // The lines are views into text, so text must outlive the parser, as it does in ParseRegFile.
    Parser(std::string_view text, RegFileContents* out, std::string* error)
        : out_(out), error_(error) {
        // A UTF-8 byte order mark from a Windows editor is not part of the header.
        if (text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
        size_t pos = 0;
        // Splitting at '\n' and dropping one '\r' reads LF and CR LF files alike, and going on
        // while pos equals the size keeps a last line that has no line end. Example: "a\r\nb\r\n"
        // yields "a", "b" and an empty line, which the check below removes.
        while (pos <= text.size()) {
            size_t nl = text.find('\n', pos);
            if (nl == std::string_view::npos) nl = text.size();
            std::string_view line = text.substr(pos, nl - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines_.push_back(line);
            pos = nl + 1;
        }
        // The file's final line end leaves no line of its own.
        if (lines_.size() > 1 && lines_.back().empty() && !text.empty() && text.back() == '\n')
            lines_.pop_back();
    }

    bool Run() {
        // Cleared first, so contents reused from an earlier parse keeps none of its sections.
        out_->sections.clear();
        size_t i = 0;
        while (i < lines_.size() && Trim(lines_[i]).empty()) ++i;
        if (i == lines_.size()) return Fail(1, "missing REGEDIT4 header: the file is empty");
        // A UTF-16 byte order mark shows in the first two bytes of the header line.
        if (lines_[i].substr(0, 2) == "\xff\xfe" || lines_[i].substr(0, 2) == "\xfe\xff")
            return Fail(i + 1, "the file is UTF-16 text; only REGEDIT4 files (UTF-8) are read");
        if (TrimRight(lines_[i]) != kHeader)
            return Fail(i + 1, "unknown header '" + std::string(Shorten(lines_[i])) +
                                   "' (expected REGEDIT4)");
        for (++i; i < lines_.size(); ++i) {
            std::string_view line = TrimLeft(lines_[i]);
            // Blank lines and ';' comments are skipped anywhere after the header.
            if (line.empty() || line[0] == ';') continue;
            bool ok;
            if (line[0] == '[') {
                ok = Section(i, line);
            } else if (line[0] == '"' || line[0] == '@') {
                // Value takes the index by pointer, since hex data continued over several lines
                // moves it to the last line used.
                ok = Value(&i, line);
            } else {
                ok = Fail(i + 1, "unrecognised line '" + std::string(Shorten(line)) + "'");
            }
            if (!ok) return false;
        }
        return true;
    }

private:
    static std::string_view Shorten(std::string_view s) { return s.substr(0, 60); }

    bool Fail(size_t line, const std::string& why) {
        *error_ = "line " + std::to_string(line) + ": " + why;
        return false;
    }

    bool Section(size_t i, std::string_view line) {
        line = TrimRight(line);
        // After TrimLeft the line begins with '[', so back() always has a character. "[" alone
        // fails here, and "[]" gives an empty path that SplitUserKeyPath rejects.
        if (line.back() != ']') return Fail(i + 1, "missing ']' at the end of the key line");
        std::string_view path = line.substr(1, line.size() - 2);
        if (!path.empty() && path[0] == '-')
            return Fail(i + 1, "deleting a key ([-key]) is not supported");
        RegFileSection sec;
        std::string why;
        if (!SplitUserKeyPath(std::string(path), &sec.path, &why)) return Fail(i + 1, why);
        sec.line = static_cast<int>(i + 1);
        sec.header.assign(path);
        out_->sections.push_back(std::move(sec));
        // Duplicate names are merged only within one section; a second section with the same
        // header is kept as a section of its own.
        valueIndex_.clear();
        return true;
    }

    // Reads a quoted string starting at line[*pos] == '"'; leaves *pos after
    // the closing quote.
    bool Quoted(size_t i, std::string_view line, size_t* pos, std::string* text) {
        text->clear();
        size_t p = *pos + 1;
        for (; p < line.size(); ++p) {
            char c = line[p];
            if (c == '"') {
                *pos = p + 1;
                return true;
            }
            if (c == '\\') {
                if (p + 1 >= line.size()) break;
                char e = line[++p];
                if (e != '\\' && e != '"')
                    return Fail(i + 1, std::string("bad escape '\\") + e +
                                           "' (only \\\\ and \\\" are allowed)");
                c = e;
            }
            text->push_back(c);
        }
        return Fail(i + 1, "unterminated string");
    }

    bool Value(size_t* index, std::string_view line) {
        size_t i = *index;
        if (out_->sections.empty()) return Fail(i + 1, "value before any key");
        RegNamedValue v;
        size_t pos = 0;
        // @ is the default value, whose name is empty.
        if (line[0] == '@') {
            pos = 1;
        } else {
            if (!Quoted(i, line, &pos, &v.name)) return false;
            if (v.name.size() > kMaxValueName)
                return Fail(i + 1, "value name longer than 16383 characters");
        }
        std::string_view rest = TrimLeft(line.substr(pos));
        if (rest.empty() || rest[0] != '=') return Fail(i + 1, "missing '=' after the value name");
        rest = TrimLeft(rest.substr(1));
        if (rest.empty()) return Fail(i + 1, "missing data after '='");
        // Only a lone '-' is a deletion; other data starting with '-' reaches the unknown-type
        // error below.
        if (rest[0] == '-' && Trim(rest) == "-")
            return Fail(i + 1, "deleting a value (\"name\"=-) is not supported");
        if (rest[0] == '"') {
            size_t p = 0;
            std::string text;
            if (!Quoted(i, rest, &p, &text)) return false;
            if (!Trim(rest.substr(p)).empty())
                return Fail(i + 1, "unexpected text after the string");
            v.value.type = REG_SZ;
            v.value.data = EncodeRegString(text);
        } else if (IStartsWith(rest, "dword:")) {
            std::string_view digits = Trim(rest.substr(6));
            uint32_t n;
            if (!ParseHexNumber(digits, 8, &n))
                return Fail(i + 1, "bad dword '" + std::string(Shorten(digits)) +
                                       "' (expected 1 to 8 hex digits)");
            v.value.type = REG_DWORD;
            v.value.data = EncodeDword(n);
        } else if (IStartsWith(rest, "hex")) {
            std::string_view t = rest.substr(3);
            if (!t.empty() && t[0] == ':') {
                v.value.type = REG_BINARY;
                t.remove_prefix(1);
            } else {
                // Example: "hex(7):01,02" leaves t = "(7):01,02"; close is 2 and t[3] is ':', so
                // the digits "7" become the type, and dropping close + 2 characters leaves
                // "01,02".
                size_t close = t.find(')');
                if (t.empty() || t[0] != '(' || close == std::string_view::npos ||
                    close + 1 >= t.size() || t[close + 1] != ':' ||
                    !ParseHexNumber(t.substr(1, close - 1), 8, &v.value.type))
                    return Fail(i + 1, "bad value type '" + std::string(Shorten(rest)) +
                                           "' (expected hex: or hex(N): with N in hex)");
                t.remove_prefix(close + 2);
            }
            if (!HexBytes(index, t, &v.value.data)) return false;
        } else {
            return Fail(i + 1, "unknown value type in '" + std::string(Shorten(rest)) + "'");
        }
        // The same name twice in one key: the later one wins, as when the
        // lines are applied one after another. Looked up, not searched for:
        // a key of many values would otherwise cost their square.
        auto& values = out_->sections.back().values;
        // emplace finds an earlier entry with the same lower-cased name, and the later value then
        // takes its place, spelling of the name included: "A"=1, "b"=2, "a"=3 leave a=3 first and
        // b=2 second.
        auto [at, fresh] = valueIndex_.emplace(Lower(v.name), values.size());
        if (fresh)
            values.push_back(std::move(v));
        else
            values[at->second] = std::move(v);
        return true;
    }

    // Value names match regardless of (ASCII) case, as the store's do.
    static std::string Lower(std::string_view s) {
        std::string out(s);
        // Bytes outside A-Z, UTF-8 ones included, stay as they are.
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }

    // Comma-separated bytes, continued onto following lines by a trailing '\'.
    bool HexBytes(size_t* index, std::string_view first, std::string* data) {
        data->clear();
        std::string_view part = Trim(first);
        bool any = false, wantMore = false;
        for (;;) {
            // A trailing '\' continues the data on the next line. *index moves there, so Run
            // resumes after it and errors name the line where they occur.
            bool continues = !part.empty() && part.back() == '\\';
            if (continues) part = TrimRight(part.substr(0, part.size() - 1));
            size_t p = 0;
            while (p < part.size()) {
                size_t comma = part.find(',', p);
                if (comma == std::string_view::npos) comma = part.size();
                std::string_view tok = Trim(part.substr(p, comma - p));
                uint32_t b;
                // Each token is one or two hex digits, so "a" is 0x0a. An empty token, as in
                // "01,,02", fails, while no data at all after hex: gives zero bytes.
                if (!ParseHexNumber(tok, 2, &b))
                    return Fail(*index + 1,
                                tok.empty() ? std::string("missing hex byte")
                                            : "bad hex byte '" + std::string(Shorten(tok)) + "'");
                data->push_back(static_cast<char>(b));
                any = true;
                // Records whether the last token had a comma after it; a token on a continuation
                // line resets it.
                wantMore = comma < part.size();
                p = comma + 1;
            }
            if (!continues) break;
            if (*index + 1 >= lines_.size())
                return Fail(*index + 1, "the file ends inside a continued hex value");
            part = Trim(lines_[++*index]);
        }
        // "aa,bb," promises another byte that never came.
        if (any && wantMore) return Fail(*index + 1, "missing hex byte after ','");
        return true;
    }

    std::vector<std::string_view> lines_;
    // The value names of the last section (lower case), to where they are.
    std::unordered_map<std::string, size_t> valueIndex_;
    RegFileContents* out_;
    std::string* error_;
};

}  // namespace

bool ReadWholeFile(const std::string& file, std::string* text, std::string* error) {
    // Not blocking in the open: a pipe or a device given as a file would
    // otherwise hold the reader (the running program, for an import) until
    // something wrote to it.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = "cannot read " + file + ": " + Errno(errno);
        return false;
    }
    struct stat st {};
    // fstat on the opened descriptor turns away FIFOs, devices and directories; for a regular
    // file, O_NONBLOCK does not change how read behaves.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = "cannot read " + file + ": not a regular file";
        return false;
    }
    text->clear();
    char buf[65536];
    for (;;) {
        // Reads in 64 KiB pieces until read returns 0, retrying on EINTR.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = "cannot read " + file + ": " + Errno(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// The first name must be HKEY_CURRENT_USER or HKCU, in any case, and is not put in names:
// "HKCU\Software\A" gives ["Software","A"] and a bare "HKCU" gives none.
bool SplitUserKeyPath(const std::string& path, std::vector<std::string>* names,
                      std::string* error) {
    names->clear();
    std::string_view p = path;
    size_t root = p.find('\\');
    std::string_view head = p.substr(0, root);
    if (!IEquals(head, "HKEY_CURRENT_USER") && !IEquals(head, "HKCU")) {
        *error = "key '" + path + "' is outside HKEY_CURRENT_USER";
        return false;
    }
    if (root == std::string_view::npos) return true;
    p.remove_prefix(root + 1);
    // A single trailing '\' ends the loop without an empty name, so "HKCU\A\" gives ["A"]; two
    // backslashes in a row fail on the empty name between them.
    while (!p.empty()) {
        size_t end = p.find('\\');
        std::string_view name = p.substr(0, end);
        if (name.empty()) {
            *error = "key '" + path + "' has an empty key name";
            return false;
        }
        if (name.size() > kMaxKeyName) {
            *error = "key '" + path + "' has a key name longer than 255 characters";
            return false;
        }
        names->emplace_back(name);
        if (end == std::string_view::npos) break;
        p.remove_prefix(end + 1);
    }
    return true;
}

bool ParseRegFile(const std::string& text, RegFileContents* out, std::string* error) {
    std::string dummy;
    // A null error pointer gets a local string, so Parser always has somewhere to write.
    return Parser(text, out, error ? error : &dummy).Run();
}

bool FormatKeyTree(TStore& store, KeyId key, const std::string& keyPath, std::string* text,
                   std::string* error) {
    std::string dummy;
    if (!error) error = &dummy;
    // The header and a blank line are written before the transaction; on failure, text holds a
    // partial file.
    text->assign(kHeader).append(kEol).append(kEol);
    // One transaction gives one consistent picture of the tree even while
    // another process writes.
    return store.Transaction([&] {
        if (!store.KeyExists(key)) {
            *error = "cannot save key '" + keyPath + "': the key does not exist";
            return false;
        }
        return FormatKey(store, key, keyPath, text, error);
    });
}

bool SaveKeyToFile(TStore& store, KeyId key, const std::string& keyPath, const std::string& file,
                   bool overwrite, std::string* error) {
    std::string dummy;
    if (!error) error = &dummy;
    struct stat st {};
    // lstat does not follow links, so even a dangling link counts as existing. This early check
    // saves the formatting work, and the no-replace rename still catches a file created meanwhile.
    if (!overwrite && lstat(file.c_str(), &st) == 0) {
        *error = "cannot save to " + file + ": the file already exists";
        return false;
    }
    std::string text;
    // Cleared so that an empty message after a false return can be told apart: the transaction
    // failed without the walk saying why, which is reported as busy.
    error->clear();
    if (!FormatKeyTree(store, key, keyPath, &text, error)) {
        if (error->empty()) *error = "cannot save key '" + keyPath + "': the store is busy";
        return false;
    }
    return WriteFileReplacing(file, text, overwrite, error);
}

bool RestoreKeyFromFile(TStore& store, KeyId key, const std::string& keyPath,
                        const std::string& file, std::string* error) {
    std::string dummy;
    if (!error) error = &dummy;
    std::vector<std::string> target;
    // Everything is checked before the store is touched: the key path, the file's syntax, that the
    // file holds a section, and that each section lies at or below keyPath.
    if (!SplitUserKeyPath(keyPath, &target, error)) return false;
    std::string text;
    if (!ReadWholeFile(file, &text, error)) return false;
    RegFileContents contents;
    if (!ParseRegFile(text, &contents, error)) {
        *error = file + ": " + *error;
        return false;
    }
    // A file without keys did not come from a save; taking it as "empty the
    // key" would throw away everything on a mistake.
    if (contents.sections.empty()) {
        *error = file + ": the file holds no keys";
        return false;
    }
    for (const auto& sec : contents.sections) {
        if (!BelowOrAt(sec.path, target)) {
            *error = file + ": line " + std::to_string(sec.line) + ": key '" + sec.header +
                     "' is not " + keyPath + " or below it";
            return false;
        }
    }
    error->clear();
    bool ok = store.Transaction([&] {
        if (!store.KeyExists(key)) {
            *error = "cannot restore key '" + keyPath + "': the key does not exist";
            return false;
        }
        // The key's old contents go first, inside the same transaction as the writes.
        long rc = store.ClearKey(key);
        if (rc != kRegOk) {
            *error = "cannot empty key '" + keyPath + "': " + ErrorText(rc);
            return false;
        }
        // Skipping target.size() names makes section paths relative to key: for keyPath
        // HKCU\Software\A, [HKCU\Software\A\B] becomes the subkey B.
        return ApplySections(store, key, target.size(), contents, file, error);
    });
    if (!ok && error->empty()) *error = "cannot restore key '" + keyPath + "': the store is busy";
    return ok;
}

bool ImportRegFile(TStore& store, const std::string& file, std::string* error) {
    std::string dummy;
    if (!error) error = &dummy;
    std::string text;
    if (!ReadWholeFile(file, &text, error)) return false;
    RegFileContents contents;
    if (!ParseRegFile(text, &contents, error)) {
        *error = file + ": " + *error;
        return false;
    }
    error->clear();
    // Applied from the store's root with nothing skipped, so each section's full path below
    // HKEY_CURRENT_USER is used. Nothing is cleared first, and a file with no sections changes
    // nothing.
    bool ok = store.Transaction(
        [&] { return ApplySections(store, store.RootId(), 0, contents, file, error); });
    if (!ok && error->empty()) *error = "cannot import " + file + ": the store is busy";
    return ok;
}

}  // namespace zk40
