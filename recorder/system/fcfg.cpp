/*
 * Turns section-and-key text into comment-free lines and answers queries by scanning them afresh.
 * Opening reads the whole file and passes it to the parser; the getters share one lookup that
 * finds the section, walks to the next header and returns a view of the value. Such views point
 * into the reader's lines, so they must not outlive the reader; the public getters therefore copy
 * or convert the value before they return.
 */
#include "recorder/system/fcfg.h"

#include "common/board_fs.h"
#include "common/log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kMaxFileSize = 64 * 1024;

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The result borrows the storage of its argument. Only spaces and tabs are removed, not a CR.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Cuts a line at its first "#" and its first "//".
std::string strip_comment(std::string_view line) {
    size_t cut = line.find('#');
    size_t slashes = line.find("//");
    // A missing marker yields npos, the largest value, so the smaller position is the earlier
    // marker, and with neither the whole line stays. Quotes have no meaning here: "path = a//b"
    // reads as "a".
    if (slashes < cut) cut = slashes;
    return std::string(line.substr(0, cut));
}

bool is_section_line(std::string_view line) {
    // Both brackets anywhere in a line make it a header, so the value of a setting cannot hold the
    // pair.
    return line.find('[') != std::string_view::npos && line.find(']') != std::string_view::npos;
}

// The section name of a line "[NAME]", or false.
bool section_name(std::string_view line, std::string_view* name) {
    size_t open = line.find('[');
    if (open == std::string_view::npos) return false;
    // The search starts behind the opening bracket, so the length computed from the two positions
    // cannot go below zero. The name is not trimmed: "[ A ]" does not match "A".
    size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos) return false;
    *name = line.substr(open + 1, close - open - 1);
    return true;
}

// Index of the first line after the section header, or -1.
long find_section(const fcfg* reader, const char* section) {
    if (!reader || !section) return -1;
    for (size_t i = 0; i < reader->lines.size(); ++i) {
        std::string_view name;
        // The first header of that name wins. For a header on the last line the index equals the
        // line count, which the loop in find_value takes as an empty section.
        if (section_name(reader->lines[i], &name) && name == section) return static_cast<long>(i) + 1;
    }
    return -1;
}

// Finds the key within the section. Returns FCFG_FOUND with the text after
// "=", or FCFG_NO_SECTION / FCFG_NO_KEY.
int find_value(const fcfg* reader, const char* section, const char* key, std::string_view* value) {
    long start = find_section(reader, section);
    if (start < 0) return FCFG_NO_SECTION;
    if (!key || !*key) return FCFG_NO_KEY;
    std::string_view k(key);
    for (size_t i = static_cast<size_t>(start); i < reader->lines.size(); ++i) {
        std::string_view line = reader->lines[i];
        if (is_section_line(line)) break;
        std::string_view body = line;
        while (!body.empty() && is_space(body.front())) body.remove_prefix(1);
        if (body.substr(0, k.size()) != k) continue;
        std::string_view rest = body.substr(k.size());
        // For the key "fps", the line "fps2 = 5" leaves "2 = 5" and is passed over, while "fps =
        // 5" leaves " = 5" and is accepted.
        if (!rest.empty() && !is_space(rest.front()) && rest.front() != '=') continue;  // a longer key
        rest = trim(rest);
        // A bare key ends the search even if a later line repeats it with a value. "key =" does
        // have a value, the empty one, and counts as found.
        if (rest.empty() || rest.front() != '=') return FCFG_NO_KEY;  // key without a value
        *value = trim(rest.substr(1));
        return FCFG_FOUND;
    }
    return FCFG_NO_KEY;
}

}  // namespace

std::unique_ptr<fcfg> fcfg_parse(std::string_view text) {
    auto reader = std::make_unique<fcfg>();
    size_t pos = 0;
    // The text "a\nb\n" gives two lines, because the position then equals the size and no empty
    // third line is added.
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // The CR must go here, since trim would leave it on the value and a number would then be
        // refused.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        reader->lines.push_back(strip_comment(line));
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return reader;
}

std::unique_ptr<fcfg> fcfg_open(const char* path, const char* mode) {
    (void)mode;
    if (!path) return nullptr;
    FILE* f = bfs::fopen(path, "rb");
    if (!f) return nullptr;
    std::string text;
    char buf[4096];
    size_t n;
    bool too_big = false;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
        // Checking after every chunk keeps the text at no more than one buffer beyond the limit.
        // Exactly 64 KiB is still accepted.
        if (text.size() > kMaxFileSize) {
            too_big = true;
            break;
        }
    }
    // The error flag has to be read before the stream is closed. Closing ahead of the checks below
    // lets them return without leaking it.
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (too_big) {
        VPRINT_ERR("%s:%d <%s is larger than %zu bytes>\n", "fcfg_open", __LINE__, path, kMaxFileSize);
        return nullptr;
    }
    if (failed) return nullptr;
    return fcfg_parse(text);
}

void fcfg_close(std::unique_ptr<fcfg>& reader) { reader.reset(); }

int fcfg_has_section(const char* section, const fcfg* reader) { return find_section(reader, section) >= 0 ? 1 : 0; }

int fcfg_get_string(const char* section, const char* key, char* dst, size_t length, const fcfg* reader) {
    std::string_view value;
    int r = find_value(reader, section, key, &value);
    if (r != FCFG_FOUND) return r;
    if (dst && length > 0) {
        // One byte is kept for the NUL: length 4 turns "abcdef" into "abc", still reported as
        // found. A null dst or length 0 only asks whether the key exists.
        size_t n = std::min(value.size(), length - 1);
        std::memcpy(dst, value.data(), n);
        dst[n] = '\0';
    }
    return FCFG_FOUND;
}

bool fcfg_parse_number(std::string_view text, long long* out) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // A bare "0x" is too short for this branch and fails at the "x" as a decimal. A leading zero
    // alone does not mean octal: "010" is 10.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Blank text, a lone sign and an empty value end here.
    if (text.empty()) return false;
    unsigned long long v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // The limit is divided instead of multiplying v, so the test itself cannot overflow.
        // 9223372036854775807 passes and a last digit of 8 is refused, with a minus sign too.
        if (v > (static_cast<unsigned long long>(LLONG_MAX) - static_cast<unsigned>(d)) / static_cast<unsigned>(base))
            return false;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    long long s = static_cast<long long>(v);
    // The magnitude is at most LLONG_MAX, so negating it cannot overflow.
    if (out) *out = negative ? -s : s;
    return true;
}

int fcfg_get_int(const char* section, const char* key, long long* out, const fcfg* reader) {
    std::string_view value;
    int r = find_value(reader, section, key, &value);
    if (r != FCFG_FOUND) return r;
    long long v = 0;
    // The number goes through a local, so out is written only on success and a default set by the
    // caller survives a failure.
    if (!fcfg_parse_number(value, &v)) return FCFG_BAD_VALUE;
    if (out) *out = v;
    return FCFG_FOUND;
}

long long fcfg_get_int_or_zero(const char* section, const char* key, const fcfg* reader) {
    long long v = 0;
    int r = fcfg_get_int(section, key, &v, reader);
    if (r == FCFG_FOUND) return v;
    // A malformed number is logged as an error, a missing section or key as an ordinary message.
    // Both give 0, so a caller that must tell them from a stored 0 needs fcfg_get_int.
    if (r == FCFG_BAD_VALUE)
        VPRINT_ERR("<\"%s:%s\" is not a number!>\n", section, key);
    else
        VPRINT("<\"%s:%s:%d\" is not exist!>\n", section, key, r);
    return 0;
}
