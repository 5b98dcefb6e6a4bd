/*
 * Loads theme and translation XML files and keeps the results for other threads to read. Both
 * singletons work alike: the setter parses the file into local variables, then takes its mutex
 * just to put the new values in place, and the getters copy out under that mutex. A missing or
 * unparsable file is not an error: the theme gets the built-in font and white, the translator an
 * empty table.
 */
#include "framework/theme.h"

#include "common/board_fs.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace gui {
namespace {

std::string attr(xmlNode* n, const char* name) {
    // xmlGetProp returns a fresh copy that has to be freed here. A missing attribute and an empty
    // one both end up as "".
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    if (!v) return "";
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
}

// The caller owns the returned document and frees it with xmlFreeDoc.
xmlDoc* read_xml(const std::string& path) {
    std::string text;
    if (bfs::read_file(path.c_str(), text) != 0) return nullptr;
    return xmlReadMemory(text.data(), static_cast<int>(text.size()), path.c_str(), nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

}  // namespace

ThemeManager& ThemeManager::instance() {
    static ThemeManager t;
    return t;
}

void ThemeManager::setTheme(const std::string& name) {
    std::string font = "DejaVuSans.ttf";
    Color color{255, 255, 255, 255};
    if (xmlDoc* doc = read_xml("share/themes/" + name + "/theme.xml")) {
        xmlNode* root = xmlDocGetRootElement(doc);
        for (xmlNode* n = root ? root->children : nullptr; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE) continue;
            if (xmlStrcmp(n->name, BAD_CAST "label") == 0) {
                if (auto f = attr(n, "font"); !f.empty()) font = f;
                Color c;
                // parseColor fails on a missing or malformed colour, which keeps the value set so
                // far. With several label elements the last usable value wins.
                if (parseColor(attr(n, "color"), c)) color = c;
            }
        }
        xmlFreeDoc(doc);
    }
    std::lock_guard lock(mutex_);
    name_ = name;
    font_ = font;
    color_ = color;
}

std::string ThemeManager::getTheme() const {
    std::lock_guard lock(mutex_);
    return name_;
}

// Takes no lock itself: getTheme locks the mutex, which is not recursive.
std::string ThemeManager::folder() const { return "share/themes/" + getTheme(); }

std::string ThemeManager::defaultFont() const {
    std::lock_guard lock(mutex_);
    return font_;
}

Color ThemeManager::defaultTextColor() const {
    std::lock_guard lock(mutex_);
    return color_;
}

Translator& Translator::instance() {
    static Translator t;
    return t;
}

void Translator::setTargetLang(int language) {
    std::map<std::string, std::string> table;
    if (xmlDoc* doc = read_xml("share/translations/lang_" + std::to_string(language) + ".xml")) {
        xmlNode* root = xmlDocGetRootElement(doc);
        for (xmlNode* n = root ? root->children : nullptr; n; n = n->next)
            if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST "text") == 0)
                table[attr(n, "from")] = attr(n, "to");
        xmlFreeDoc(doc);
    }
    std::lock_guard lock(mutex_);
    language_ = language;
    // The old table moves into the local, which is destroyed after the lock is released.
    table_.swap(table);
}

int Translator::getTargetLang() const {
    std::lock_guard lock(mutex_);
    return language_;
}

std::string Translator::translate(const std::string& text) const {
    std::lock_guard lock(mutex_);
    auto it = table_.find(text);
    return it == table_.end() ? text : it->second;
}

size_t Translator::entries() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

}  // namespace gui
