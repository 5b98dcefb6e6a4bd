// TrueType fonts through FreeType, drawn with cairo.
#pragma once

#include <string>

typedef struct _cairo cairo_t;

namespace gui {

// Folder of the font files ("share/fonts").
void setFontFolder(const std::string& folder);
// Selects the font file (a name in the font folder or a path) at the size on
// the cairo context. False when the file cannot be loaded; cairo's default
// sans face is used then.
bool selectFont(cairo_t* cr, const std::string& file, int size);

}  // namespace gui
