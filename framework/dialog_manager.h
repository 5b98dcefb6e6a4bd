// Builds windows and widgets from dialog files.
//
// A dialog file is XML: a <dialog> root holding one <window> (kind "main",
// "popup" or "child"; name; x, y, w, h relative to its parent; bgcolor
// "#RRGGBB[AA]"; bgimage; focusable) with <button> (image, selimage,
// pressimage, selpressimage), <label> (text, font, size, color, align),
// <image> (image), <progressbar> (progress, color, bgcolor) and nested
// <window> elements (shown with their parent unless shown="false"). Widgets take name, x, y, w, h and visible.
#pragma once

#include "framework/mms_error.h"
#include "framework/window.h"

#include <mutex>
#include <string>

namespace gui {

class DialogManager {
public:
    explicit DialogManager(Window* defaultParent = nullptr) : defaultParent_(defaultParent) {}

    // Loads a dialog as a child of parent (default: the manager's default
    // parent; none: a top-level window). The window starts hidden. Throws
    // MMSDialogManagerError when the file cannot be read or is not a valid
    // dialog; returns nullptr when it holds no window (or, logged, when the
    // UI thread did not take the load in time). The windows are built on the
    // UI thread, whatever thread asks.
    Window* loadDialog(const std::string& path, Window* parent = nullptr);
    // Loads a dialog as a child of the first window this manager loaded.
    Window* loadChildDialog(const std::string& path);
    Window* firstWindow() const;

private:
    Window* loadHere(const std::string& path, Window* parent);
    Window* defaultParent_;
    mutable std::mutex mutex_;
    Window* first_ = nullptr;
};

}  // namespace gui
