// PNG images shared by the widgets, counted by reference.
#pragma once

#include <map>
#include <mutex>
#include <string>

typedef struct _cairo_surface cairo_surface_t;

namespace gui {

class ImageManager {
public:
    static ImageManager& instance();

    // Loads (or finds) the image and takes a reference. nullptr when the
    // file cannot be read as PNG.
    cairo_surface_t* acquire(const std::string& path);
    // Drops one reference; the image is freed at zero.
    void release(const std::string& path);
    // The framework's form: folder and file name.
    void release(const std::string& folder, const std::string& file) { release(folder + "/" + file); }
    // Looks the image up without taking a reference (drawing).
    cairo_surface_t* peek(const std::string& path);
    int references(const std::string& path);
    size_t cached();

private:
    struct Entry {
        cairo_surface_t* surface = nullptr;
        int refs = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> images_;
};

}  // namespace gui
