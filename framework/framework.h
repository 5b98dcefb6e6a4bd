// Start-up of the GUI framework.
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
