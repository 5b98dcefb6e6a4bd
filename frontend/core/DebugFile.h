// The debug file /mnt/SD0/SYSTEM/debug.xml: optional switches for testing,
// read at start by frontend and by the upgrade program. Each program keeps
// its own switches and its own log lines; the file and its reading are the
// same for both:
//
//   <debug>
//     <function name="active">
//       <func name="nodelete" enable="true"/>
//       ...
//     </function>
//   </debug>
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

inline constexpr const char* DEBUG_CONFIG_PATH = "/mnt/SD0/SYSTEM/debug.xml";

struct DebugFile {
    // A debug file holds a few dozen switches of a line each; a file longer
    // than this is no debug file of the device, and parsing it whole would
    // hold the start-up (and its memory) for as long as it is.
    static constexpr size_t kMaxBytes = 64 * 1024;

    enum class Status {
        Missing,     // no such file: no switches
        TooLong,     // longer than kMaxBytes: not parsed
        Unreadable,  // it cannot be opened or read (a folder, for one)
        NotParsed,   // no XML document with a root element
        Read,
    };
    // Which "function" elements named "active" are read.
    enum class Functions { FirstActive, EveryActive };

    Status status = Status::Missing;
    // False when the root element is not named "debug" (it is read all the same).
    bool debugRoot = true;
    // The name and enable text of each "func" element, in the file's order;
    // one without either is left out.
    std::vector<std::pair<std::string, std::string>> switches;

    // Reads the file no further than one byte past kMaxBytes.
    static DebugFile read(const char* path, Functions functions);
};
