// Start-up of the GUI framework, and the rule for its windows and threads.
//
// The window rule. The window tree (every window and widget, their signals,
// the screen's pressed widget and top-level window) belongs to one thread,
// the UI thread: the input thread that gui::init starts. It reads the input
// devices, routes every input event, and runs the work other threads hand
// it; like a GUI toolkit's event loop it never waits for another thread.
// - Only the UI thread creates and deletes windows (DialogManager loads and
//   Window::destroy hand themselves to it), shows and hides them (show and
//   hide do the same), and emits window and widget signals:
//   onBeforeHandleInput, onReleased, onShow and onHide run there, and a
//   handler there may hide or delete the window whose signal it handles.
// - Signals of windows and widgets are connected and cut only on the UI
//   thread (from elsewhere inside gui::invoke); no other thread copies them.
// - Any other thread (timers, the message thread, worker queues) reaches the
//   tree by handing work to the UI thread: gui::invoke(fn) runs fn there and
//   returns when it has run (bounded, logged when dropped); gui::post(fn)
//   queues fn and returns, and fn finds its windows again (Screen::isLive
//   with the window's serial) before it touches them. Short state calls on a
//   window the caller keeps alive by its own protocol (set a text or an
//   image, read isShown, find a widget) may also be made from any thread:
//   they take the tree lock and draw under it, and never emit.
// - No thread invokes while it holds the tree lock or a lock that UI-thread
//   code takes; UI-thread work takes such locks only briefly and never waits
//   for another thread, so no wait can close a circle. A screen keeps its
//   own state under its own lock and changes it on the UI thread.
// - Timers run their handlers on their own threads (MMSTimer); a handler
//   that reaches windows follows the rule like any other thread.
// Before the input thread runs, and after it stops, the thread that calls in
// owns the tree (start-up, tests).
//
// The configuration file (XML, root <framework>):
//   <graphics device="/dev/fb0" width="480" height="272"/>
//   <input device="/dev/input/event0" kind="touch" maxx="4095" maxy="4095"/>
//   <theme name="default"/> <language code="2"/> <fonts folder="share/fonts"/>
// Every element is optional; a missing file gives these defaults.
#pragma once

#include "framework/dialog_manager.h"
#include "framework/image_manager.h"
#include "framework/input.h"
#include "framework/mms_error.h"
#include "framework/mms_event.h"
#include "framework/mms_thread.h"
#include "framework/mms_timer.h"
#include "framework/process.h"
#include "framework/screen.h"
#include "framework/signal_tracker.h"
#include "framework/theme.h"
#include "framework/ui_thread.h"
#include "framework/window.h"

#include <string>

namespace gui {

struct Config {
    std::string fbDevice = "/dev/fb0";
    int width = 480;
    int height = 272;
    struct InputDevice {
        std::string path, kind;
        int maxX = 0, maxY = 0;
    };
    std::vector<InputDevice> inputs{{"/dev/input/event0", "touch", 0, 0}};
    std::string theme = "default";
    int language = 2;
    std::string fontFolder = "share/fonts";
};

// Reads a configuration file; false (and the defaults) when it is missing or
// malformed.
bool readConfig(const std::string& path, Config& out);

// Starts the framework: reads the configuration, opens the frame buffer,
// creates the root window and starts the input thread. flags, the names and
// the command line are kept for the program's own use. False when the frame
// buffer cannot be opened.
bool init(unsigned flags, int argc, char* argv[], const std::string& configFile, const std::string& appName,
          const std::string& shortName);
bool isInitialized();
// Stops the input thread and closes the frame buffer (tests).
void shutdown();
const std::string& applicationName();

}  // namespace gui
