// Every image a dialog file of either skin places is drawn at its widget's
// size (the images the program switches onto the same widget, the other
// positions of an option button, too), and every text drawn into such an
// image keeps clear of the image's left and right edges, measured with the
// font the image tool draws with.
#include <cairo.h>
#include <filesystem>
#include <fontconfig/fontconfig.h>
#include <fstream>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kInstall = DASHCAM_INSTALL_DIR;
// A text comes no nearer than this to a button's left or right edge.
constexpr double kMargin = 4;
// The progress bars' widths are set by the programs as the work goes on.
const std::set<std::string> kStretched = {"share/images/player/progress_bar.png",
                                          "share/silver_images/player/progress_bar.png",
                                          "share/images/popup/upgrade/bar.png"};

struct Placement {
    std::string dialog, widget, image;
    int w, h;
};

int intAttr(xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    const int r = v ? std::atoi(reinterpret_cast<const char*>(v)) : -1;
    xmlFree(v);
    return r;
}

std::string strAttr(xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    std::string r = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return r;
}

void collect(xmlNode* n, const std::string& dialog, std::vector<Placement>& out) {
    for (; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        for (const char* a : {"image", "selimage", "pressimage", "selpressimage", "bgimage"}) {
            const std::string img = strAttr(n, a);
            if (!img.empty()) out.push_back({dialog, strAttr(n, "name"), img, intAttr(n, "w"), intAttr(n, "h")});
        }
        collect(n->children, dialog, out);
    }
}

// Every image of the dialog files of both skins, with its widget's size.
std::vector<Placement> placements() {
    std::vector<Placement> out;
    for (const char* skin : {"script", "silver_script"}) {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(kInstall / "share" / skin))
            if (e.path().extension() == ".xml") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) {
            xmlDoc* doc = xmlReadFile(f.c_str(), nullptr, XML_PARSE_NONET);
            EXPECT_NE(doc, nullptr) << f;
            if (!doc) continue;
            collect(xmlDocGetRootElement(doc), std::string(skin) + "/" + f.filename().string(), out);
            xmlFreeDoc(doc);
        }
    }
    return out;
}

// The other images of an option button's family: "<stem>_NN_n.png",
// "<stem>_NN_p.png" and "<stem>_NN.png" beside a placed "<stem>_00...".
std::vector<std::string> family(const std::string& image) {
    static const std::regex kFirst(R"((.*)_00((_n|_p)?\.png)$)");
    std::smatch m;
    std::vector<std::string> out{image};
    if (!std::regex_match(image, m, kFirst)) return out;
    for (int i = 1; i < 100; ++i) {
        char nn[8];
        std::snprintf(nn, sizeof nn, "_%02d", i);
        const std::string sibling = m[1].str() + nn + m[2].str();
        if (!fs::exists(kInstall / sibling)) break;
        out.push_back(sibling);
    }
    return out;
}

std::pair<int, int> pngSize(const fs::path& p) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(p.c_str());
    std::pair<int, int> r{-1, -1};
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS)
        r = {cairo_image_surface_get_width(s), cairo_image_surface_get_height(s)};
    cairo_surface_destroy(s);
    return r;
}

// A text line the image tool drew: its centre's x, the font's size.
struct Text {
    double cx, size;
    std::string text;
};

// The image tool's list of what it wrote: "<image>\t<centre x>\t<size>\t<text>".
std::multimap<std::string, Text> drawnTexts() {
    std::multimap<std::string, Text> out;
    std::ifstream in(IMAGE_TEXTS_FILE);
    for (std::string line; std::getline(in, line);) {
        std::stringstream ss(line);
        std::string image, cx, size, text;
        if (std::getline(ss, image, '\t') && std::getline(ss, cx, '\t') && std::getline(ss, size, '\t') &&
            std::getline(ss, text))
            out.insert({image, {std::stod(cx), std::stod(size), text}});
    }
    return out;
}

// The ink's left and right x of a line centred on cx, in the font and
// weight the images are drawn with.
std::pair<double, double> inkSpan(const Text& t) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(s);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, t.size);
    cairo_text_extents_t te;
    cairo_text_extents(cr, t.text.c_str(), &te);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    const double left = t.cx - te.x_advance / 2 + te.x_bearing;
    return {left, left + te.width};
}

// Fontconfig keeps what the measurements loaded until it is told to let go.
class FontCaches : public ::testing::Environment {
public:
    void TearDown() override {
        cairo_debug_reset_static_data();
        FcFini();
    }
};
const auto* const kFontCaches = ::testing::AddGlobalTestEnvironment(new FontCaches);

TEST(DialogImages, EveryPlacedImageHasItsWidgetsSize) {
    const auto all = placements();
    ASSERT_GT(all.size(), 300u);
    std::set<std::string> checked;
    int images = 0;
    std::vector<std::string> wrong;
    for (const Placement& p : all) {
        if (kStretched.count(p.image)) continue;
        for (const std::string& img : family(p.image)) {
            ++images;
            const auto [w, h] = pngSize(kInstall / img);
            if (w != p.w || h != p.h) {
                std::ostringstream o;
                o << p.dialog << " " << p.widget << " " << p.w << "x" << p.h << ": " << img << " is " << w << "x" << h;
                wrong.push_back(o.str());
            }
        }
    }
    std::ostringstream list;
    for (const auto& s : wrong) list << "\n  " << s;
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << images << " placed images do not fit their widget:"
                               << list.str();
}

TEST(DialogImages, NoTextComesNearItsImagesLeftOrRightEdge) {
    const auto texts = drawnTexts();
    ASSERT_FALSE(texts.empty()) << "no texts listed in " << IMAGE_TEXTS_FILE;
    int lines = 0;
    std::vector<std::string> wrong;
    std::set<std::string> seen;
    for (const Placement& p : placements()) {
        for (const std::string& img : family(p.image)) {
            if (!seen.insert(p.dialog + " " + p.widget + " " + img).second) continue;
            auto [from, to] = texts.equal_range(img);
            for (auto it = from; it != to; ++it) {
                ++lines;
                const auto [left, right] = inkSpan(it->second);
                if (left < kMargin || right > p.w - kMargin) {
                    std::ostringstream o;
                    o << p.dialog << " " << p.widget << " (" << p.w << " wide): \"" << it->second.text << "\" in "
                      << img << " spans " << left << " to " << right;
                    wrong.push_back(o.str());
                }
            }
        }
    }
    // The images the program sets itself (the live view's notices) by their
    // own width.
    for (const auto& [img, t] : texts) {
        const int w = pngSize(kInstall / img).first;
        const auto [left, right] = inkSpan(t);
        if (left < kMargin || right > w - kMargin) {
            std::ostringstream o;
            o << img << " (" << w << " wide): \"" << t.text << "\" spans " << left << " to " << right;
            wrong.push_back(o.str());
        }
    }
    EXPECT_GT(lines, 300);
    std::ostringstream list;
    for (const auto& s : wrong) list << "\n  " << s;
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << lines << " texts come within " << kMargin
                               << " px of their button's edge:" << list.str();
}

}  // namespace
