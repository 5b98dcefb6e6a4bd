/*
 * Keeps the process-wide hook table and remembers which missing hooks were logged.
 */
#include "recorder/system/hooks.h"

#include "common/log.h"

#include <mutex>
#include <set>
#include <string>

vextor_hooks& vextor_hooks_table() {
    // Built on the first call, so registrars running before main find it constructed.
    static vextor_hooks table;
    return table;
}

void vextor_hook_missing(const char* name) {
    static std::mutex lock;
    static std::set<std::string> reported;
    std::lock_guard guard(lock);
    if (reported.insert(name).second) VPRINT("[system] %s : module not built\n", name);
}
