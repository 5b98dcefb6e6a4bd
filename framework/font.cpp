/*
 * Loads TrueType files through FreeType and sets them on cairo contexts. selectFont asks face_for,
 * which makes a cairo face at the first use of a file string and answers later requests from a
 * map. A failed load is kept there as null, so the file is not tried again. One mutex guards the
 * map, the library handle and the folder.
 */
#include "framework/font.h"

#include "common/board_fs.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <map>
#include <mutex>

namespace gui {
namespace {

struct Fonts {
    std::mutex mutex;
    FT_Library library = nullptr;
    std::string folder = "share/fonts";
    std::map<std::string, cairo_font_face_t*> faces;  // nullptr: failed
};

Fonts& fonts() {
    static Fonts f;
    return f;
}

// Cairo tells user data apart by the address of this key; its content does not matter.
const cairo_user_data_key_t kFaceKey{};
constexpr const char* kSystemFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

cairo_font_face_t* face_for(const std::string& file) {
    auto& f = fonts();
    std::lock_guard lock(f.mutex);
    auto it = f.faces.find(file);
    if (it != f.faces.end()) return it->second;
    cairo_font_face_t* result = nullptr;
    if (!f.library && FT_Init_FreeType(&f.library) != 0) f.library = nullptr;
    if (f.library) {
        // A bare name such as a.ttf becomes share/fonts/a.ttf with the default folder; a name with
        // a slash is used as a path.
        std::string path = file.find('/') == std::string::npos ? f.folder + "/" + file : file;
        FT_Face face = nullptr;
        // The install folder's font, else the system's own DejaVu face.
        if (FT_New_Face(f.library, bfs::host_path(path).c_str(), 0, &face) == 0 ||
            FT_New_Face(f.library, kSystemFont, 0, &face) == 0) {
            result = cairo_ft_font_face_create_for_ft_face(face, 0);
            // The FreeType face lives as long as the cairo face.
            cairo_font_face_set_user_data(result, &kFaceKey, face,
                                          [](void* p) { FT_Done_Face(static_cast<FT_Face>(p)); });
        }
    }
    f.faces[file] = result;
    return result;
}

}  // namespace

// Call this before the first text is drawn: a name already in the map keeps its face, whatever the
// new folder holds.
void setFontFolder(const std::string& folder) {
    auto& f = fonts();
    std::lock_guard lock(f.mutex);
    f.folder = folder;
}

bool selectFont(cairo_t* cr, const std::string& file, int size) {
    cairo_font_face_t* face = face_for(file);
    if (face)
        cairo_set_font_face(cr, face);
    else
        cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    return face != nullptr;
}

}  // namespace gui
