/*
 * Reads the XML configuration and brings the framework up in a fixed order: font folder, frame
 * buffer, theme, language, root window, input devices and last the input thread. readConfig starts
 * from the defaults and replaces what the file gives, so init can go on when it fails. shutdown
 * takes input and screen down again and clears the flag that makes a repeated init return at once.
 */
#include "framework/framework.h"

#include "common/board_fs.h"
#include "common/log.h"
#include "framework/font.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace gui {
namespace {

bool g_initialized = false;
std::string g_appName;

std::string attr(xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, BAD_CAST name);
    if (!v) return "";
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
}

// Falls back to def without a message when the value is missing, has trailing text or lies outside
// 0 to 100000. An overflowing number is caught by the range too, since strtol then returns its
// largest or smallest value.
int num(xmlNode* n, const char* name, int def) {
    std::string s = attr(n, name);
    if (s.empty()) return def;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    return (*end == '\0' && v >= 0 && v <= 100000) ? static_cast<int>(v) : def;
}

}  // namespace

bool readConfig(const std::string& path, Config& out) {
    out = Config{};
    std::string text;
    if (bfs::read_file(path.c_str(), text) != 0) return false;
    xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), path.c_str(), nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return false;
    xmlNode* root = xmlDocGetRootElement(doc);
    if (!root || xmlStrcmp(root->name, BAD_CAST "framework") != 0) {
        xmlFreeDoc(doc);
        return false;
    }
    bool inputsSeen = false;
    for (xmlNode* n = root->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (!xmlStrcmp(n->name, BAD_CAST "graphics")) {
            if (auto d = attr(n, "device"); !d.empty()) out.fbDevice = d;
            out.width = num(n, "width", out.width);
            out.height = num(n, "height", out.height);
        } else if (!xmlStrcmp(n->name, BAD_CAST "input")) {
            // The first <input> replaces the built-in device and later ones add to it. This holds
            // even for an <input> without a device, which leaves the list empty.
            if (!inputsSeen) out.inputs.clear();
            inputsSeen = true;
            Config::InputDevice d{attr(n, "device"), attr(n, "kind"), num(n, "maxx", 0), num(n, "maxy", 0)};
            if (d.kind.empty()) d.kind = "touch";
            if (!d.path.empty()) out.inputs.push_back(d);
        } else if (!xmlStrcmp(n->name, BAD_CAST "theme")) {
            if (auto t = attr(n, "name"); !t.empty()) out.theme = t;
        } else if (!xmlStrcmp(n->name, BAD_CAST "language")) {
            out.language = num(n, "code", out.language);
        } else if (!xmlStrcmp(n->name, BAD_CAST "fonts")) {
            if (auto f = attr(n, "folder"); !f.empty()) out.fontFolder = f;
        }
    }
    xmlFreeDoc(doc);
    return true;
}

bool init(unsigned /*flags*/, int /*argc*/, char* /*argv*/[], const std::string& configFile, const std::string& appName,
          const std::string& /*shortName*/) {
    // The configuration file of a second call is not read until shutdown has run.
    if (g_initialized) return true;
    Config cfg;
    if (!readConfig(configFile, cfg))
        dlog::printf(dlog::Level::Warn, "framework: %s not read, using defaults\n", configFile.c_str());
    // Comes before anything can draw text, because loaded faces are cached by name.
    setFontFolder(cfg.fontFolder);
    // On failure nothing has been started and the flag stays false, so init may be tried again.
    if (!Screen::instance().attach(cfg.fbDevice, cfg.width, cfg.height)) {
        dlog::printf(dlog::Level::Error, "framework: cannot open frame buffer %s\n", cfg.fbDevice.c_str());
        return false;
    }
    ThemeManager::instance().setTheme(cfg.theme);
    Translator::instance().setTargetLang(cfg.language);
    // Makes the root window while this thread still owns the tree, before the input thread starts.
    Screen::instance().rootWindow();
    auto& in = InputManager::instance();
    for (const auto& d : cfg.inputs) in.addDevice(d.path, d.kind);
    // The manager holds one common range, so the last touch entry with both limits wins. A range
    // that a device reports itself goes before it.
    for (const auto& d : cfg.inputs)
        if (d.kind == "touch" && d.maxX > 0 && d.maxY > 0) in.setTouchRange(d.maxX, d.maxY);
    in.start();
    g_appName = appName;
    g_initialized = true;
    return true;
}

bool isInitialized() { return g_initialized; }

// The input thread goes first, since it hands events to the screen and reads its size.
void shutdown() {
    InputManager::instance().stop();
    Screen::instance().detach();
    g_initialized = false;
}

const std::string& applicationName() { return g_appName; }

}  // namespace gui
