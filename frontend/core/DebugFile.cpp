/*
 * Reads the debug XML in two steps: the text is loaded into memory up to a bound, then libxml
 * parses it and the switches are collected. Each failing step leaves its own status and an empty
 * switch list, so a caller can tell a missing file from a bad one.
 */
#include "frontend/core/DebugFile.h"

#include "common/board_fs.h"

#include <cerrno>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <optional>
#include <unistd.h>

namespace {

// The file's text, read no further than one byte past the bound.
DebugFile::Status readText(const char* path, std::string& text) {
    int fd = bfs::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return DebugFile::Status::Unreadable;
    DebugFile::Status result = DebugFile::Status::Read;
    text.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = DebugFile::Status::Unreadable;
            break;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Checked after each append, so a file of exactly 65536 bytes still passes and one byte
        // more is TooLong.
        if (text.size() > DebugFile::kMaxBytes) {
            result = DebugFile::Status::TooLong;
            break;
        }
    }
    ::close(fd);
    return result;
}

std::optional<std::string> attribute(xmlNodePtr n, const char* name) {
    // xmlGetProp returns an allocated copy that must go back through xmlFree; null means the
    // attribute is absent, kept apart here from an empty value.
    xmlChar* v = xmlGetProp(n, BAD_CAST name);
    if (!v) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
}

bool isElement(xmlNodePtr n, const char* name) {
    return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

}  // namespace

DebugFile DebugFile::read(const char* path, Functions functions) {
    DebugFile file;
    if (!bfs::exists(path)) return file;
    LIBXML_TEST_VERSION
    std::string text;
    file.status = readText(path, text);
    if (file.status != Status::Read) return file;
    // The bound in readText keeps the size well within int. Empty text gives no root and ends as
    // NotParsed.
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), path, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlNodePtr root = doc ? xmlDocGetRootElement(doc) : nullptr;
    if (!root) {
        file.status = Status::NotParsed;
        if (doc) xmlFreeDoc(doc);
        return file;
    }
    file.debugRoot = xmlStrcmp(root->name, BAD_CAST "debug") == 0;
    for (xmlNodePtr fn = root->children; fn; fn = fn->next) {
        if (!isElement(fn, "function")) continue;
        // An element without a name gives nullopt, which never equals "active", so it is skipped
        // too.
        if (attribute(fn, "name") != std::optional<std::string>("active")) continue;
        for (xmlNodePtr f = fn->children; f; f = f->next) {
            if (!isElement(f, "func")) continue;
            auto n = attribute(f, "name");
            auto e = attribute(f, "enable");
            if (n && e) file.switches.emplace_back(std::move(*n), std::move(*e));
        }
        if (functions == Functions::FirstActive) break;
    }
    xmlFreeDoc(doc);
    return file;
}
