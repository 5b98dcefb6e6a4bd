/*
 * Keeps one decoded cairo surface for each path and counts its users. The first acquire loads the
 * file and later ones raise the count; each successful acquire needs one release with the same
 * path string, and the last release frees the surface. The mutex is held during loading too, so
 * two threads asking for one image do not decode it twice.
 */
#include "framework/image_manager.h"

#include "common/board_fs.h"

#include <cairo.h>
#include <cstdio>

namespace gui {
namespace {

// A short read means the file ended too early, so it is reported as an error and not as a smaller
// block.
cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length) {
    FILE* f = static_cast<FILE*>(closure);
    return std::fread(data, 1, length, f) == length ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_READ_ERROR;
}

cairo_surface_t* load(const std::string& path) {
    FILE* f = bfs::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    cairo_surface_t* s = cairo_image_surface_create_from_png_stream(read_png, f);
    std::fclose(f);
    // Cairo returns a surface object even for a bad PNG, so the status tells success, not the
    // pointer.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    return s;
}

}  // namespace

// Never destroyed: a timer or the UI thread may still draw while the program
// exits, and the images a kept window holds stay reachable to the end.
ImageManager& ImageManager::instance() {
    static ImageManager* m = new ImageManager;
    return *m;
}

cairo_surface_t* ImageManager::acquire(const std::string& path) {
    if (path.empty()) return nullptr;
    std::lock_guard lock(mutex_);
    auto it = images_.find(path);
    if (it != images_.end()) {
        ++it->second.refs;
        return it->second.surface;
    }
    cairo_surface_t* s = load(path);
    // A failure is not stored, so the next acquire tries the file again.
    if (!s) return nullptr;
    images_[path] = Entry{s, 1};
    return s;
}

void ImageManager::release(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = images_.find(path);
    if (it == images_.end()) return;
    if (--it->second.refs <= 0) {
        cairo_surface_destroy(it->second.surface);
        images_.erase(it);
    }
}

// Does not load a missing image. The lock ends on return, so the surface stays valid only while
// someone holds a reference.
cairo_surface_t* ImageManager::peek(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = images_.find(path);
    return it == images_.end() ? nullptr : it->second.surface;
}

int ImageManager::references(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = images_.find(path);
    return it == images_.end() ? 0 : it->second.refs;
}

size_t ImageManager::cached() {
    std::lock_guard lock(mutex_);
    return images_.size();
}

}  // namespace gui
