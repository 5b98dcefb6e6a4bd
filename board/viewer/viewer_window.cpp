/*
 * Shows the composed board screen in an SDL window and passes the left mouse button on as a
 * finger. open must succeed before step is called; the caller then repeats step, which first
 * drains the waiting events, then reads and composes the layers and draws them. Drawing and mouse
 * mapping both take their rectangle from screen_rect and the current window size, so they agree
 * after a resize.
 */
#include "board/viewer/viewer_window.h"

#include "board/viewer/screen_compose.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>

namespace board_viewer {

// Cross-multiplying compares the two shapes without fractions. For a 1000 x 600 window, 272000 <=
// 288000 selects full width: the height is 272000 / 480 = 566, and y = 17 centres it. A window
// without area gives an empty rectangle.
Rect screen_rect(int win_w, int win_h) {
    Rect r;
    if (win_w <= 0 || win_h <= 0) return r;
    // The widest screen that fits: full width, or full height.
    if (static_cast<long>(win_w) * kScreenHeight <= static_cast<long>(win_h) * kScreenWidth) {
        r.w = win_w;
        r.h = static_cast<int>(static_cast<long>(win_w) * kScreenHeight / kScreenWidth);
    } else {
        r.h = win_h;
        r.w = static_cast<int>(static_cast<long>(win_h) * kScreenWidth / kScreenHeight);
    }
    r.x = (win_w - r.w) / 2;
    r.y = (win_h - r.h) / 2;
    return r;
}

bool window_to_lcd(const Rect& s, int wx, int wy, int* x, int* y) {
    // An empty rectangle would mean a division by zero below.
    if (s.w <= 0 || s.h <= 0) {
        *x = *y = 0;
        return false;
    }
    // Decided on window points, not on the scaled result: one pixel left of a screen 1000 wide,
    // -480 / 1000 truncates to 0 and would look like column 0.
    const bool inside = wx >= s.x && wx < s.x + s.w && wy >= s.y && wy < s.y + s.h;
    const long lx = static_cast<long>(wx - s.x) * kScreenWidth / s.w;
    const long ly = static_cast<long>(wy - s.y) * kScreenHeight / s.h;
    *x = static_cast<int>(std::clamp(lx, 0L, static_cast<long>(kScreenWidth - 1)));
    *y = static_cast<int>(std::clamp(ly, 0L, static_cast<long>(kScreenHeight - 1)));
    return inside;
}

struct ViewerWindow::Impl {
    SDL_Window* win = nullptr;
    SDL_Renderer* ren = nullptr;
    SDL_Texture* tex = nullptr;
    bool sdl = false;
    std::string last_error;
    board_touch::Finger finger;
    bool pressed = false;

    Rect rect() const {
        int w = 0, h = 0;
        SDL_GetWindowSize(win, &w, &h);
        return screen_rect(w, h);
    }

    // One mouse event as the finger on the panel.
    void mouse(const SDL_Event& e) {
        int x = 0, y = 0;
        if (e.type == SDL_MOUSEBUTTONDOWN && e.button.button == SDL_BUTTON_LEFT) {
            // A touch must begin inside the screen and reach the FIFO; otherwise pressed stays
            // false and the drag and release that follow are ignored.
            if (window_to_lcd(rect(), e.button.x, e.button.y, &x, &y) && finger.press(x, y)) pressed = true;
        } else if (e.type == SDL_MOUSEMOTION && pressed) {
            // The result is ignored on purpose: a drag that leaves the screen goes on along its
            // edge.
            window_to_lcd(rect(), e.motion.x, e.motion.y, &x, &y);
            finger.move(x, y);
        } else if (e.type == SDL_MOUSEBUTTONUP && e.button.button == SDL_BUTTON_LEFT && pressed) {
            window_to_lcd(rect(), e.button.x, e.button.y, &x, &y);
            // Brings the finger to the point of release first, since the last motion event may
            // have been elsewhere.
            finger.move(x, y);
            finger.release();
            pressed = false;
        }
    }

    // Lifts a finger that is still down, so the panel is not left touched, then frees the SDL
    // objects in reverse order of creation. The null checks also cover an open that stopped
    // halfway.
    ~Impl() {
        if (pressed) finger.release();
        if (tex) SDL_DestroyTexture(tex);
        if (ren) SDL_DestroyRenderer(ren);
        if (win) SDL_DestroyWindow(win);
        if (sdl) SDL_Quit();
    }
};

ViewerWindow::ViewerWindow() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
ViewerWindow::~ViewerWindow() = default;

bool ViewerWindow::open(int scale, std::string* error) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        *error = SDL_GetError();
        return false;
    }
    Impl& m = *impl_;
    m.sdl = true;
    m.win = SDL_CreateWindow("board screen (the mouse is a finger)", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                             kScreenWidth * scale, kScreenHeight * scale, SDL_WINDOW_RESIZABLE);
    m.ren = m.win ? SDL_CreateRenderer(m.win, -1, 0) : nullptr;
    // Falls back to software rendering when no default renderer can be created.
    if (m.win && !m.ren) m.ren = SDL_CreateRenderer(m.win, -1, SDL_RENDERER_SOFTWARE);
    m.tex = m.ren ? SDL_CreateTexture(m.ren, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, kScreenWidth,
                                      kScreenHeight)
                  : nullptr;
    // A failed window or renderer leaves the texture null too, so this one test covers all three.
    if (!m.tex) {
        *error = SDL_GetError();
        return false;
    }
    return true;
}

bool ViewerWindow::step() {
    Impl& m = *impl_;
    bool running = true;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (e.type == SDL_QUIT) running = false;
        if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE) running = false;
        if (e.type == SDL_KEYDOWN && (e.key.keysym.sym == SDLK_ESCAPE || e.key.keysym.sym == SDLK_q)) running = false;
        m.mouse(e);
    }
    if (!running) return false;
    Layers layers;
    std::string error;
    if (read_layers(&layers, &error) == 0) {
        const auto screen = compose(layers);
        // The texture format is the same 32-bit word that compose produces, so no conversion is
        // needed; the pitch is in bytes. When the read fails, the texture keeps its last picture.
        SDL_UpdateTexture(m.tex, nullptr, screen.data(), kScreenWidth * 4);
        error.clear();
    } else if (error != m.last_error) {
        std::fprintf(stderr, "board-viewer: %s\n", error.c_str());  // once per new reason
    }
    // Empty after a good read, so a failure that comes back later is reported again.
    m.last_error = error;
    const Rect r = m.rect();
    const SDL_Rect dst{r.x, r.y, r.w, r.h};
    SDL_SetRenderDrawColor(m.ren, 0, 0, 0, 255);
    SDL_RenderClear(m.ren);
    SDL_RenderCopy(m.ren, m.tex, nullptr, &dst);
    SDL_RenderPresent(m.ren);
    return true;
}

}  // namespace board_viewer
