// The LCD: the window tree, its drawing onto the frame buffer and the
// routing of input events to windows.
#pragma once

#include "framework/framebuffer.h"
#include "framework/input_event.h"
#include "framework/ui_thread.h"
#include "framework/window.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _cairo_surface cairo_surface_t;

namespace gui {

class Screen {
public:
    static Screen& instance();

    int width() const { return width_; }
    int height() const { return height_; }

    // Opens the frame buffer device (nullptr frame buffer: draw off-screen only).
    bool attach(const std::string& fbDevice, int width, int height);
    void detach();
    FrameBuffer* frameBuffer() { return fb_.get(); }

    // The application's root window: full screen, transparent, always shown.
    Window* rootWindow();

    // The window that receives input now.
    Window* inputWindow();
    // Makes a window the receiver of input while it is shown (nullptr: none).
    void setToplevel(Window* w);
    Window* getToplevel() const { return toplevel_; }

    // Draws the shown windows and pushes the picture to the frame buffer.
    void update();
    // Hands an input event to the window that receives input.
    void dispatchInput(const MMSINPUTEVENT& ev);

    // Copy of the last drawn picture as 0xAARRGGBB words (tests, viewer).
    std::vector<uint32_t> snapshot();
    // Number of pictures drawn so far.
    uint64_t updates() const { return updates_; }

    // The lock of the window tree (recursive).
    TreeMutex& treeMutex() { return mutex_; }

    // Window registry (the tree calls these).
    void addTopLevel(Window* w);
    void removeWindow(Window* w);
    bool isLive(const Window* w);
    // The window is still the one created with this serial (a freed window's
    // address may be taken by a new one).
    bool isLive(const Window* w, uint64_t serial);

private:
    Screen();
    void dispatchHere(const MMSINPUTEVENT& ev);
    int width_ = 480;
    int height_ = 272;
    TreeMutex mutex_;
    std::vector<Window*> topLevel_;
    std::vector<const Window*> live_;
    Window* root_ = nullptr;
    Window* toplevel_ = nullptr;
    Window* pressWindow_ = nullptr;
    Widget* pressWidget_ = nullptr;
    std::unique_ptr<FrameBuffer> fb_;
    cairo_surface_t* surface_ = nullptr;
    uint64_t updates_ = 0;
};

}  // namespace gui
