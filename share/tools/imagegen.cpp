// Draws the UI's images at build time: popup backgrounds with their texts,
// the popup buttons and the loading animation, in the standard and the
// silver palette.
//
// imagegen <popups.txt> <output share folder> [menus.txt [share folder
//          texts-list]]
//
// With the share folder, every image is drawn at the size its dialog files
// (script/ and silver_script/) place it; the other positions of an option
// button take the size of its first. Every text drawn is listed in
// texts-list, one line each: "<image>\t<centre x>\t<font size>\t<text>",
// the image named as the dialog files name it ("share/images/...").
#include "draw.h"

#include <algorithm>
#include <cairo.h>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Red, green and blue of each colour, in cairo's range of 0 to 1. The palettes below are filled by
// position, so a new or moved field must be matched in both of them.
struct Palette {
    double panel[3], border[3], text[3], button[3], buttonPressed[3], accent[3];
};

const Palette kStandard{{0.10, 0.12, 0.16}, {0.20, 0.55, 0.90}, {1, 1, 1}, {0.18, 0.40, 0.70}, {0.10, 0.25, 0.50},
                        {0.25, 0.70, 1.00}};
const Palette kSilver{{0.78, 0.80, 0.83}, {0.45, 0.47, 0.50}, {0.08, 0.08, 0.10}, {0.60, 0.62, 0.66},
                      {0.42, 0.44, 0.48}, {0.20, 0.22, 0.26}};

using drawing::rounded;

// Sets the source that the next fill, stroke or text uses, so it has to come before each drawing
// step whose colour differs.
void rgb(cairo_t* cr, const double (&c)[3], double a = 1.0) { cairo_set_source_rgba(cr, c[0], c[1], c[2], a); }

const char* const kFamily = "DejaVu Sans";
// The room a text leaves to its image's left and right edge, and the
// smallest size a text is drawn in to get it.
constexpr double kSidePad = 8, kMinSize = 10;

// ---- where the dialogs place the images ----------------------------------------------------

fs::path g_out;  // the output share folder
// Size by image name, as the dialog files write the name. readPlacements fills it before anything
// is drawn; without a share folder it stays empty and sized falls back to the sizes given in this
// tool.
std::map<std::string, std::pair<int, int>> g_placed;
// Opened only when a texts-list is given; texts checks for that before it lists a line.
std::ofstream g_texts;

// An image's name in the dialog files.
std::string dialogName(const fs::path& file) { return "share/" + file.lexically_relative(g_out).generic_string(); }

// The player sets the bar's width as the playback goes on: drawn at its own size.
bool stretched(const std::string& name) { return name.size() >= 23 && name.ends_with("/player/progress_bar.png"); }

// A missing attribute and an empty one both come back as "". xmlGetProp returns an allocated copy,
// which is why it is freed here once the string has been taken.
std::string attr(xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    std::string r = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return r;
}

// Walks the siblings in a loop and the children by recursion, so a null node, such as the children
// of an empty element, simply ends the walk.
void placements(xmlNode* n, const fs::path& file) {
    for (; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        const std::string w = attr(n, "w"), h = attr(n, "h");
        for (const char* a : {"image", "selimage", "pressimage", "selpressimage", "bgimage"}) {
            const std::string img = attr(n, a);
            // An image counts as placed only on an element that has both w and h; otherwise
            // another element or the tool's default decides its size.
            if (img.empty() || w.empty() || h.empty() || stretched(img)) continue;
            const std::pair<int, int> size{std::stoi(w), std::stoi(h)};
            // emplace leaves an existing entry alone, so the first placement of an image wins. A
            // later one of the same size passes silently; a different size is reported, but is not
            // an error and changes nothing.
            auto [at, fresh] = g_placed.emplace(img, size);
            if (!fresh && at->second != size)
                std::fprintf(stderr, "imagegen: %s: %s placed at %dx%d, elsewhere at %dx%d\n", file.c_str(), img.c_str(),
                             size.first, size.second, at->second.first, at->second.second);
        }
        placements(n->children, file);
    }
}

bool readPlacements(const fs::path& share) {
    bool ok = true;
    for (const char* skin : {"script", "silver_script"}) {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(share / skin))
            if (e.path().extension() == ".xml") files.push_back(e.path());
        // Directory order is unspecified. Since the first placement of an image wins, sorting
        // makes the chosen size the same on every machine.
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) {
            xmlDoc* doc = xmlReadFile(f.c_str(), nullptr, XML_PARSE_NONET);
            if (!doc) {
                std::fprintf(stderr, "imagegen: cannot read %s\n", f.c_str());
                ok = false;
                // The remaining files are still read, so that one run reports every unreadable
                // one; the false result then makes main stop before drawing.
                continue;
            }
            // placements copies names and sizes into g_placed, so the document can be freed right
            // after it.
            placements(xmlDocGetRootElement(doc), f);
            xmlFreeDoc(doc);
        }
    }
    return ok;
}

// The size an image is drawn at: where a dialog places it, or where it
// places the first position of the same option button ("_00"), else the
// tool's own.
std::pair<int, int> sized(const fs::path& file, int w, int h) {
    // An exact placement comes first. Otherwise "share/images/live/btn_bbx_mic_01_n.png" is split
    // into "share/images/live/btn_bbx_mic" and "_n.png", and looked up as
    // "share/images/live/btn_bbx_mic_00_n.png". The suffix is kept, so a pressed image follows the
    // pressed image of position 00, not the normal one.
    const std::string name = dialogName(file);
    if (auto at = g_placed.find(name); at != g_placed.end()) return at->second;
    static const std::regex kPosition(R"((.*)_[0-9][0-9]((_n|_p)?\.png)$)");
    std::smatch m;
    if (std::regex_match(name, m, kPosition))
        if (auto at = g_placed.find(m[1].str() + "_00" + m[2].str()); at != g_placed.end()) return at->second;
    return {w, h};
}

// ---- texts ---------------------------------------------------------------------------------

double inkWidth(cairo_t* cr, const std::string& text, double size, double* bearing = nullptr) {
    // Family, slant, weight and size must be the same as in drawing::centredText, or the width
    // measured here would not be the width drawn.
    cairo_select_font_face(cr, kFamily, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t te;
    cairo_text_extents(cr, text.c_str(), &te);
    // Where the ink begins, counted from the centre of the line: centredText starts the text half
    // its advance left of the centre, and the ink begins x_bearing after that point.
    if (bearing) *bearing = te.x_bearing - te.x_advance / 2;
    return te.width;
}

// Whether a line centred in width w keeps the side room at that size.
bool fits(cairo_t* cr, const std::string& text, double size, double w) {
    // Works with the ink, not the advance. In an image 110 wide, a text with advance 60, bearing 2
    // and ink 55 has its ink start at 2 - 30 + 55 = 27 and end at 82; both lie within 8 to 102, so
    // it fits.
    double left = 0;
    const double ink = inkWidth(cr, text, size, &left);
    left += w / 2;
    return left >= kSidePad && left + ink <= w - kSidePad;
}

// An option's "caption: value" goes on two lines when it is too wide for one.
std::vector<std::string> lines(cairo_t* cr, const std::string& text, double size, double w) {
    // Only the first ": " splits, and it is dropped: "Mic: On" becomes "Mic" and "On". The test
    // uses the size passed in, the largest one, so a caption is split before texts starts to
    // shrink it. A text without ": " stays on one line and can only shrink.
    const auto colon = text.find(": ");
    if (colon == std::string::npos || fits(cr, text, size, w)) return {text};
    return {text.substr(0, colon), text.substr(colon + 2)};
}

// Lines centred in width w, spread evenly between top and bottom, in the
// largest size up to maxSize at which every line keeps its side room and
// the lines their height; each is listed.
void texts(cairo_t* cr, const fs::path& file, const std::vector<std::string>& text, double w, double top,
           double bottom, double maxSize) {
    double size = maxSize;
    auto fitsAll = [&] {
        // Each line is counted as 1.15 times the font size. Five lines between 20 and 126 need
        // 126.5 at size 22, more than the 106 there are; going down by halves, 18.5 still needs
        // 106.4 and 18 needs 103.5, so the height allows 18.
        if (text.size() * size * 1.15 > bottom - top) return false;
        for (const auto& l : text)
            if (!fits(cr, l, size, w)) return false;
        return true;
    };
    while (size > kMinSize && !fitsAll()) size -= 0.5;
    // The loop also ends at the smallest size, so the test is repeated to tell a fit from giving
    // up. The text is drawn all the same and the exit code does not change; the message is the
    // only sign.
    if (!fitsAll())
        std::fprintf(stderr, "imagegen: %s: its text does not fit at %.1f\n", file.c_str(), size);
    // One gap more than there are lines, so the outer lines keep the same distance to the edges as
    // to each other. Two lines between 20 and 126 are centred at about 55.3 and 90.7, a single one
    // at 73.
    const double step = (bottom - top) / (text.size() + 1);
    for (size_t i = 0; i < text.size(); ++i) {
        drawing::centredText(cr, kFamily, text[i], w / 2.0, top + step * (i + 1), size);
        if (g_texts.is_open()) g_texts << dialogName(file) << '\t' << w / 2.0 << '\t' << size << '\t' << text[i] << '\n';
    }
}

bool save(cairo_surface_t* s, const fs::path& path) { return drawing::savePng(s, path, "imagegen"); }

// An empty field in the middle is kept, but one at the end is not: "a||b" gives three parts,
// "a|b|" two and "" none. A list line whose fifth field is empty therefore has only four and is
// skipped by the callers' count.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string part; std::getline(ss, part, sep);) out.push_back(part);
    return out;
}

// A popup background: transparent outside, the message in the upper part
// when the dialog has buttons.
bool popup(const fs::path& path, const Palette& p, const std::vector<std::string>& lines, bool buttons) {
    const auto [w, h] = sized(path, 360, 200);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    // The outline is 4 wide and centred on this path, so it reaches 2 pixels outwards and leaves 2
    // clear pixels at the image's edge.
    rounded(cr, 4, 4, w - 8, h - 8, 14);
    rgb(cr, p.panel);
    // fill_preserve keeps the path for the stroke below; a plain cairo_fill would clear it and no
    // border would be drawn.
    cairo_fill_preserve(cr);
    rgb(cr, p.border);
    cairo_set_line_width(cr, 4);
    cairo_stroke(cr);
    rgb(cr, p.text);
    // The parameter lines hides the function of that name here: a popup's lines come ready split
    // and are never divided at a colon.
    texts(cr, path, lines, w, buttons ? 20 : 30, buttons ? 126 : 170, 22);
    // The context holds its own reference to the surface, so it is released first; savePng then
    // drops the last one.
    cairo_destroy(cr);
    return save(s, path);
}

bool frame(const fs::path& path, const Palette& p) {
    const auto [w, h] = sized(path, 360, 200);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    rounded(cr, 0, 0, w, h, 16);
    rgb(cr, p.border, 0.85);
    cairo_fill(cr);
    cairo_destroy(cr);
    return save(s, path);
}

// The size passed in is only a fallback, as sized may replace it. The normal and the pressed image
// have the same shape and text and differ in their fill, so swapping them does not move anything.
bool button(const fs::path& path, const Palette& p, const std::string& text, bool pressed, int defaultW,
            int defaultH) {
    const auto [w, h] = sized(path, defaultW, defaultH);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    rounded(cr, 2, 2, w - 4, h - 4, 10);
    rgb(cr, pressed ? p.buttonPressed : p.button);
    cairo_fill_preserve(cr);
    rgb(cr, p.accent);
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);
    rgb(cr, p.text);
    // The text may use the full height: a caption and its value in a 72 high button are centred at
    // 24 and 48.
    texts(cr, path, lines(cr, text, 18, w), w, 0, h, 18);
    cairo_destroy(cr);
    return save(s, path);
}

// Eight dots on a circle; frame n highlights dot n.
bool loading(const fs::path& path, const Palette& p, int n) {
    // Frames are numbered from 1, dots from 0, hence the n - 1 below. The size is fixed, as sized
    // is not asked here.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 80, 80);
    cairo_t* cr = cairo_create(s);
    for (int i = 0; i < 8; ++i) {
        // Dot 0 is at the top, and since y grows downwards the dots run clockwise: frame 1
        // highlights (40, 12) and frame 3 highlights (68, 40).
        double a = i * M_PI / 4 - M_PI / 2;
        cairo_arc(cr, 40 + 28 * std::cos(a), 40 + 28 * std::sin(a), i == n - 1 ? 8 : 5, 0, 2 * M_PI);
        rgb(cr, i == n - 1 ? p.accent : p.border, i == n - 1 ? 1.0 : 0.6);
        // Filling also clears the path, so each dot needs its own fill; otherwise the next arc
        // would be joined to this one by a line.
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    return save(s, path);
}

// A solid picture with a centred text (icons, backgrounds).
bool plate(const fs::path& path, const double (&fill)[3], double alpha, const double (&ink)[3], const std::string& text,
           int defaultW, int defaultH, double size, double radius) {
    // alpha applies to the fill alone; the text is drawn opaque. With radius 0 the fill covers the
    // image to its corners, with a larger one it is inset by a pixel. An empty text draws nothing
    // and leaves no line in the texts-list.
    const auto [w, h] = sized(path, defaultW, defaultH);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    if (radius > 0)
        rounded(cr, 1, 1, w - 2, h - 2, radius);
    else
        cairo_rectangle(cr, 0, 0, w, h);
    rgb(cr, fill, alpha);
    cairo_fill(cr);
    if (!text.empty()) {
        rgb(cr, ink);
        texts(cr, path, lines(cr, text, size, w), w, 0, h, size);
    }
    cairo_destroy(cr);
    return save(s, path);
}

// The live view's buttons (two option images each, normal and pressed),
// its status icons and the background of the layouts without video.
bool live(const fs::path& share, const char* folder, const Palette& p) {
    bool ok = true;
    const fs::path dir = share / folder / "live";
    struct Option {
        const char* base;
        const char* text[2];
    };
    // The index in text becomes the position in the file name: "MIC ON" is btn_bbx_mic_00 and "MIC
    // OFF" btn_bbx_mic_01. It is enough for a dialog to place position 00, since sized gives its
    // size to the other.
    const Option options[] = {{"btn_bbx_ready_rec", {"REC", "EVENT"}},
                              {"btn_bbx_mic", {"MIC ON", "MIC OFF"}},
                              {"btn_bbx_parking", {"PARK ON", "PARK OFF"}}};
    for (const Option& o : options)
        for (int i = 0; i < 2; ++i) {
            char n[64], pr[64];
            std::snprintf(n, sizeof n, "%s_%02d_n.png", o.base, i);
            std::snprintf(pr, sizeof pr, "%s_%02d_p.png", o.base, i);
            // The drawing call stands left of && ok on purpose, here and in the functions below:
            // after one failure the remaining images are still drawn, while ok stays false. The
            // other way round, the first failure would skip them all.
            ok = button(dir / n, p, o.text[i], false, 110, 52) && ok;
            ok = button(dir / pr, p, o.text[i], true, 110, 52) && ok;
        }
    ok = button(dir / "btn_bbx_system_n.png", p, "MENU", false, 110, 52) && ok;
    ok = button(dir / "btn_bbx_system_p.png", p, "MENU", true, 110, 52) && ok;
    ok = button(dir / "btn_cvbs_n.png", p, "TV", false, 72, 40) && ok;
    ok = button(dir / "btn_cvbs_p.png", p, "TV", true, 72, 40) && ok;
    const double red[3] = {0.85, 0.10, 0.10}, white[3] = {1, 1, 1}, green[3] = {0.10, 0.65, 0.25};
    ok = plate(dir / "rec.png", red, 1.0, white, "REC", 44, 20, 12, 4) && ok;
    ok = plate(dir / "rec_on.png", p.accent, 1.0, white, "EVT", 44, 20, 12, 4) && ok;
    ok = plate(dir / "gps.png", green, 1.0, white, "GPS", 44, 20, 12, 4) && ok;
    ok = plate(dir / "img_debug.png", p.panel, 0.8, p.text, "DBG", 60, 24, 12, 4) && ok;
    const double top[3] = {0.05, 0.05, 0.07};
    ok = plate(dir / "top_bar.png", top, 0.75, white, "", 480, 28, 0, 0) && ok;
    ok = plate(share / folder / "common" / "background.png", p.panel, 1.0, p.text, "", 480, 272, 0, 0) && ok;
    return ok;
}

// A button that takes no touch.
const double kDisabled[3] = {0.30, 0.30, 0.32}, kDisabledInk[3] = {0.55, 0.55, 0.58};

// The lane calibration screen: the title of every step (both skins), and in
// the standard folder the arrows, the selection bar, the lines and the tire
// marks by width offset.
bool calibration(const fs::path& share, const char* folder, const Palette& p, bool titlesOnly) {
    bool ok = true;
    const fs::path dir = share / folder / "calibration";
    const std::pair<const char*, const char*> titles[] = {
        {"top_bonnet", "Set the bonnet line"},   {"top_line", "Set the top line"},
        {"top_tire_pos", "Set the tire marks"},  {"top_l_tire", "Left tire mark"},
        {"top_r_tire", "Right tire mark"},       {"top_man", "Manual calibration"},
        {"top_auto", "Automatic calibration"},   {"top_sens", "Calibrating..."},
        {"top_sens_complete", "Calibration complete"}, {"top_guide", "Calibration guide"},
        {"top_horiz", "Horizon"},                {"topbar", ""}};
    for (const auto& [stem, text] : titles)
        ok = plate(dir / (std::string(stem) + ".png"), p.panel, 1.0, p.text, text, 480, 40, 16, 0) && ok;
    if (titlesOnly) return ok;
    const std::pair<const char*, const char*> buttons[] = {
        {"cancle", "HOME"}, {"rec", "BACK"},     {"left", "<"},       {"right", ">"},     {"up", "UP"},
        {"down", "DOWN"},   {"pos", "MOVE"},     {"wide", "<>"},      {"narrow", "><"},   {"width", "WIDTH"},
        {"bline", "BONNET"}, {"vline", "TOP"},   {"tire", "TIRES"},   {"ltire", "L TIRE"}, {"rtire", "R TIRE"},
        {"position-", "POS"}};
    for (const auto& [stem, text] : buttons) {
        const std::string s = stem;
        // A stem that ends in '-' takes its suffix directly: "position-" gives position-n.png,
        // while "up" gives up_n.png.
        const std::string sep = s.back() == '-' ? "" : "_";
        ok = button(dir / (s + sep + "n.png"), p, text, false, 88, 40) && ok;
        ok = button(dir / (s + sep + "p.png"), p, text, true, 88, 40) && ok;
    }
    const double yellow[3] = {1.0, 0.85, 0.10}, green[3] = {0.10, 0.85, 0.30};
    ok = plate(dir / "horizontal.png", yellow, 1.0, yellow, "", 378, 3, 0, 0) && ok;
    ok = plate(dir / "bottom_sub.png", p.panel, 1.0, p.text, "", 480, 44, 0, 0) && ok;
    // Eleven marks, tire00_n.png to tire10_n.png. No underscore stands before the digits, so sized
    // does not apply its position 00 rule to them: each one needs its own placement or is drawn at
    // 36x20.
    for (int i = 0; i <= 10; ++i) {
        char n[32];
        std::snprintf(n, sizeof n, "tire%02d_n.png", i);
        ok = plate(dir / n, green, 1.0, p.text, std::to_string(i), 36, 20, 12, 0) && ok;
    }
    return ok;
}

// A name of menus.txt written "standard~silver" differs in the silver skin.
std::string skinned(const std::string& text, bool silver) {
    // "Sound~Audio" gives "Audio" in the silver skin and "Sound" in the standard one. A text
    // without '~', or with nothing after it, is the same in both.
    auto forms = split(text, '~');
    return silver && forms.size() > 1 ? forms[1] : forms[0];
}

// The settings pages of menus.txt: the title bar, the page buttons
// ("_normal"/"_press") and every position of the option buttons
// ("_%02d_n"/"_%02d_p"), with "home" and "save" in common/.
bool menus(const fs::path& list, const fs::path& share, const char* folder, const Palette& p) {
    std::ifstream in(list);
    if (!in) {
        std::fprintf(stderr, "imagegen: cannot read %s\n", list.c_str());
        return false;
    }
    bool ok = true;
    const fs::path common = share / folder / "common";
    ok = button(common / "btn_home_n.png", p, "HOME", false, 72, 36) && ok;
    ok = button(common / "btn_home_p.png", p, "HOME", true, 72, 36) && ok;
    ok = button(common / "btn_save_n.png", p, "SAVE", false, 72, 36) && ok;
    ok = button(common / "btn_save_p.png", p, "SAVE", true, 72, 36) && ok;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // Five fields: the second is the page's folder, the third the end of the title image's
        // name, the fourth the title and the fifth the buttons, separated by commas. The first is
        // not used here. A line with another number of fields is skipped without a message.
        auto f = split(line, '|');
        if (f.size() != 5) continue;
        const fs::path dir = share / folder / f[1];
        ok = plate(dir / ("img_setting_title_" + f[2] + ".png"), p.panel, 1.0, p.text, f[3], 480, 44, 20, 0) && ok;
        const bool silver = std::string(folder) == "silver_images";
        // A further image family of an option button is drawn at that button's size.
        std::map<std::string, std::pair<int, int>> optionSize;
        for (const std::string& spec : split(f[4], ',')) {
            // A button is key:kind:stem:caption, with a list of values separated by '/' as a fifth
            // field for some kinds. Captions and values therefore cannot contain ':' or ','.
            // Unknown kinds and entries with too few fields draw nothing.
            auto b = split(spec, ':');
            // Done before the values are split, so '~' separates whole lists: "On/Off~Yes/No"
            // gives the silver skin Yes and No. Kind and stem can differ between the skins in the
            // same way.
            for (std::string& field : b) field = skinned(field, silver);
            if (b.size() >= 4 && b[1] == "nav") {
                ok = button(dir / (b[2] + "_normal.png"), p, b[3], false, 108, 72) && ok;
                ok = button(dir / (b[2] + "_press.png"), p, b[3], true, 108, 72) && ok;
            } else if (b.size() >= 4 && b[1] == "fix") {
                ok = button(dir / (b[2] + "_n.png"), p, b[3], false, 144, 72) && ok;
                ok = button(dir / (b[2] + "_p.png"), p, b[3], true, 144, 72) && ok;
                // Besides the normal and pressed pair, this kind gets a greyed image without a
                // suffix.
                ok = plate(dir / (b[2] + ".png"), kDisabled, 1.0, kDisabledInk, b[3], 144, 72, 18, 10) && ok;
            } else if (b.size() >= 4 && b[1] == "label") {
                // Neither the stem nor the caption of a label is used: all labels of a folder
                // share this one blank panel, which is simply drawn again for each.
                ok = plate(dir / "set_inf.png", p.panel, 0.6, p.text, "", 300, 216, 0, 0) && ok;
            } else if (b.size() >= 5 && b[1] == "img") {
                auto values = split(b[4], '/');
                for (size_t i = 0; i < values.size(); ++i) {
                    char n[96];
                    std::snprintf(n, sizeof n, "%s_%02zu.png", b[2].c_str(), i);
                    ok = plate(dir / n, p.panel, 1.0, p.text, b[3] + ": " + values[i], 144, 72, 14, 0) && ok;
                }
            } else if (b.size() >= 5 && (b[1] == "opt" || b[1] == "alt" || b[1] == "optd")) {
                auto values = split(b[4], '/');
                auto found = optionSize.find(b[0]);
                // An "alt" takes the size stored under the same key, so it has to follow its "opt"
                // or "optd" on the same line; before it, it is sized like any other. The result is
                // still a default: button asks sized again, and an image's own placement wins.
                const auto [ow, oh] = b[1] == "alt" && found != optionSize.end()
                                          ? found->second
                                          : sized(dir / (b[2] + "_00_n.png"), 144, 72);
                if (b[1] != "alt") optionSize[b[0]] = {ow, oh};
                for (size_t i = 0; i < values.size(); ++i) {
                    char n[96], pr[96];
                    // The name has to fit in 96 bytes with its 9 character ending and the
                    // terminator, which leaves 86 characters for the stem.
                    std::snprintf(n, sizeof n, "%s_%02zu_n.png", b[2].c_str(), i);
                    std::snprintf(pr, sizeof pr, "%s_%02zu_p.png", b[2].c_str(), i);
                    // The ": " put in here is what lines looks for when the text is too wide for
                    // the button and has to go on two lines.
                    const std::string text = b[3] + ": " + values[i];
                    ok = button(dir / n, p, text, false, ow, oh) && ok;
                    ok = button(dir / pr, p, text, true, ow, oh) && ok;
                    // "optd" adds a greyed image per position, named without _n or _p. The buffer
                    // n can be reused, as the normal image has already been written.
                    if (b[1] == "optd") {
                        std::snprintf(n, sizeof n, "%s_%02zu.png", b[2].c_str(), i);
                        ok = plate(dir / n, kDisabled, 1.0, kDisabledInk, text, ow, oh, 18, 10) && ok;
                    }
                }
            }
        }
    }
    return ok;
}

}  // namespace

// The recording browser: six tabs, the paging and return buttons, the
// camera marks of the list items and the list's background.
bool browser(const fs::path& share, const char* folder, const Palette& p) {
    bool ok = true;
    const fs::path dir = share / folder / "browser";
    struct Named {
        const char* stem;
        const char* text;
        int w, h;
    };
    const Named buttons[] = {{"btn_thumb_total", "ALL", 78, 46},     {"btn_thumb_n", "NORMAL", 78, 46},
                             {"btn_thumb_parking", "PARK", 78, 46},  {"btn_thumb_event", "EVENT", 78, 46},
                             {"btn_thumb_cam", "MANUAL", 78, 46},    {"btn_thumb_myfolder", "MY", 78, 46},
                             {"btn_thumb_pprev", "<<", 70, 46},      {"btn_thumb_prev", "<", 70, 46},
                             {"btn_thumb_next", ">", 70, 46},        {"btn_thumb_nnext", ">>", 70, 46},
                             {"btn_thumb_return", "BACK", 90, 46}};
    // Width and height in the table are defaults that a dialog's placement overrides; both states
    // of a button start from the same ones.
    for (const Named& b : buttons) {
        ok = button(dir / (std::string(b.stem) + "_n.png"), p, b.text, false, b.w, b.h) && ok;
        ok = button(dir / (std::string(b.stem) + "_p.png"), p, b.text, true, b.w, b.h) && ok;
    }
    ok = button(dir / "text_front_n.png", p, "F", false, 60, 36) && ok;
    ok = button(dir / "text_front_p.png", p, "F", true, 60, 36) && ok;
    ok = button(dir / "text_frontrear_n.png", p, "F+R", false, 60, 36) && ok;
    ok = button(dir / "text_frontrear_p.png", p, "F+R", true, 60, 36) && ok;
    ok = plate(dir / "img_thumb_centerbg.png", p.panel, 1.0, p.text, "", 480, 272, 0, 0) && ok;
    return ok;
}

// The date and time page (its fields, the arrows, the backdrop) and the
// touch calibration screen (the target and the four guides).
bool clockAndTouch(const fs::path& share, const char* folder, const Palette& p) {
    bool ok = true;
    const fs::path tz = share / folder / "menu_timezone";
    ok = plate(tz / "img_setting_title_timezone.png", p.panel, 1.0, p.text, "Date and time", 480, 44, 20, 0) && ok;
    ok = plate(tz / "icon_setting_clock_bg.png", p.panel, 0.6, p.text, "", 480, 228, 0, 0) && ok;
    struct Field {
        const char* stem;
        int w, h;
    };
    // The fields are drawn blank: "2014" and "04" are only file names. The pressed state differs
    // in its fill alone.
    for (const Field& f : {Field{"2014", 96, 48}, Field{"04", 64, 48}}) {
        ok = plate(tz / (std::string(f.stem) + "_n.png"), p.button, 1.0, p.text, "", f.w, f.h, 0, 8) && ok;
        ok = plate(tz / (std::string(f.stem) + "_p.png"), p.accent, 1.0, p.text, "", f.w, f.h, 0, 8) && ok;
    }
    ok = plate(tz / "utc.png", p.button, 1.0, p.text, "", 320, 48, 0, 8) && ok;
    ok = plate(tz / "utc_p.png", p.accent, 1.0, p.text, "", 320, 48, 0, 8) && ok;
    for (auto [stem, text] : {std::pair{"up", "UP"}, std::pair{"down", "DOWN"}}) {
        ok = button(tz / (std::string(stem) + "_n.png"), p, text, false, 96, 72) && ok;
        ok = button(tz / (std::string(stem) + "_p.png"), p, text, true, 96, 72) && ok;
    }
    const fs::path touch = share / folder / "menu_touch";
    const double red[3] = {0.95, 0.15, 0.10};
    // The side room of 8 on both sides leaves 8 of the 24 pixels for the sign, so texts lowers its
    // size from 14 as far as that needs.
    ok = plate(touch / "point.png", red, 1.0, p.text, "+", 24, 24, 14, 12) && ok;
    for (auto [stem, text] : {std::pair{"start", "Touch each target"}, std::pair{"verify", "Touch again to check"},
                              std::pair{"complete", "Calibration done"}, std::pair{"retry", "Check failed: retry"}})
        ok = plate(touch / (std::string(stem) + ".png"), p.panel, 0.9, p.text, text, 240, 72, 18, 10) && ok;
    return ok;
}

// The player's buttons, its bar and ball.
bool playerImages(const fs::path& share, const char* folder, const Palette& p) {
    bool ok = true;
    const fs::path dir = share / folder / "player";
    const std::pair<const char*, const char*> buttons[] = {
        {"btn_player_back", "BACK"}, {"btn_player_rewind", "|<"}, {"btn_player_play", "PLAY"},
        {"btn_player_pause", "||"},  {"btn_player_wind", ">|"},   {"btn_player_keep", "KEEP"},
        {"btn_player_toggle", "F/R"}};
    for (const auto& [stem, text] : buttons) {
        ok = button(dir / (std::string(stem) + "_n.png"), p, text, false, 60, 44) && ok;
        ok = button(dir / (std::string(stem) + "_p.png"), p, text, true, 60, 44) && ok;
    }
    const double white[3] = {1, 1, 1};
    // placements passes over this image, so it is drawn 400x8 whatever width a dialog gives it.
    ok = plate(dir / "progress_bar.png", p.accent, 1.0, white, "", 400, 8, 0, 0) && ok;
    ok = plate(dir / "progress_ball.png", white, 1.0, white, "", 16, 16, 0, 8) && ok;
    ok = plate(dir / "top_bar.png", p.panel, 0.8, white, "", 480, 28, 0, 0) && ok;
    return ok;
}

int main(int argc, char** argv) {
    // Five is refused because the share folder and the texts-list only come together.
    if (argc != 3 && argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: %s popups.txt output-share-folder [menus.txt [share-folder texts-list]]\n",
                     argv[0]);
        return 2;
    }
    // Must be set before the first image: dialogName strips this folder from a path to get the
    // name that g_placed and the texts-list use.
    g_out = argv[2];
    if (argc == 6) {
        // Comes before any drawing, because sized looks up each image as it is drawn. An
        // unreadable dialog file ends the run here, before the texts-list is emptied.
        if (!readPlacements(argv[4])) return 1;
        g_texts.open(argv[5], std::ios::trunc);
        if (!g_texts) {
            std::fprintf(stderr, "imagegen: cannot write %s\n", argv[5]);
            return 1;
        }
    }
    std::ifstream list(argv[1]);
    if (!list) {
        std::fprintf(stderr, "imagegen: cannot read %s\n", argv[1]);
        return 1;
    }
    struct Entry {
        std::string stem;
        bool buttons;
        std::vector<std::string> lines;
    };
    std::vector<Entry> entries;
    for (std::string line; std::getline(list, line);) {
        if (line.empty() || line[0] == '#') continue;
        auto f = split(line, '|');
        if (f.size() != 5) continue;
        // Anything but "notice" in the second field means a dialog with buttons, whose text keeps
        // to the upper part. The lines in the fifth field are separated by ';', and the third and
        // fourth fields are not used.
        entries.push_back({f[0], f[1] != "notice", split(f[4], ';')});
    }
    // Backgrounds that the popup service sets itself.
    entries.push_back({"popup_parking_cutvoltoff", false, {"Parking mode", "Voltage cut-off off"}});
    // The entries added here have no buttons, so their text is spread over the taller area from 30
    // to 170.
    entries.push_back({"popup_parking_shutdown", false, {"Parking time over", "Shutting down"}});
    entries.push_back({"popup_rcam_in_restart", false, {"Rear camera connected", "Restarting"}});
    // Notices of the live view's toggles (shown in popup_general).
    entries.push_back({"yes_voice", false, {"Voice recording on"}});
    entries.push_back({"no_voice", false, {"Voice recording off"}});
    entries.push_back({"yes_park", false, {"Parking recording on"}});
    entries.push_back({"no_park", false, {"Parking recording off"}});
    // A settings page whose file could not be written.
    entries.push_back({"save_error", false, {"Settings not saved", "Check the memory card"}});
    entries.push_back({"popup_volt", false, {"Low-voltage cut-off off", "Mind the car battery"}});
    // An image page whose levels the camera did not take.
    entries.push_back({"camera_error", false, {"Camera not set", "Settings not saved"}});
    // A recording the player cannot play.
    entries.push_back({"play_error", false, {"File cannot be played", "It may be damaged"}});

    fs::path out = argv[2];
    bool ok = true;
    // Both skins get the same file names in their own folder, so a dialog switches skin by its
    // folder alone.
    for (auto [folder, palette] : {std::pair{"images", &kStandard}, std::pair{"silver_images", &kSilver}}) {
        fs::path dir = out / folder / "popup";
        // The built-in entries come after those of the list, so a listed popup with the same stem
        // would be overwritten by the built-in one.
        for (const auto& e : entries) ok = popup(dir / (e.stem + ".png"), *palette, e.lines, e.buttons) && ok;
        ok = frame(dir / "popup_frame.png", *palette) && ok;
        for (auto [name, text] : {std::pair{"yes", "YES"}, std::pair{"no", "NO"}}) {
            ok = button(dir / (std::string("btn_") + name + "_n.png"), *palette, text, false, 120, 44) && ok;
            ok = button(dir / (std::string("btn_") + name + "_p.png"), *palette, text, true, 120, 44) && ok;
        }
        for (auto [name, text] : {std::pair{"korean", "Korean"}, std::pair{"english", "English"},
                                  std::pair{"japanese", "Japanese"}}) {
            ok = button(dir / (std::string("btn_") + name + "_n.png"), *palette, text, false, 100, 44) && ok;
            ok = button(dir / (std::string("btn_") + name + "_p.png"), *palette, text, true, 100, 44) && ok;
        }
        for (int n = 1; n <= 8; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "loading%02d.png", n);
            ok = loading(dir / "loading" / name, *palette, n) && ok;
        }
        ok = live(out, folder, *palette) && ok;
        if (argc >= 4) ok = menus(argv[3], out, folder, *palette) && ok;
        ok = browser(out, folder, *palette) && ok;
        // The silver skin gets only the titles. The test compares addresses, so the loop has to
        // hold pointers to the palettes, not copies.
        ok = calibration(out, folder, *palette, palette == &kSilver) && ok;
        ok = playerImages(out, folder, *palette) && ok;
        ok = clockAndTouch(out, folder, *palette) && ok;
    }
    // 1 when any image could not be written or menus.txt could not be read. Texts that do not fit
    // and differing placements are only reported and leave the result at 0.
    return ok ? 0 : 1;
}
