// vextor: the recorder program. frontend starts it as "./bin/vextor" without
// arguments, from the install folder.
#include "common/log.h"
#include "recorder/system/hooks.h"
#include "recorder/system/system.app.h"

int main() {
    vextor_fill_hooks(vextor_hooks_table());
    dlog::line_buffered_output();
    vextor_main();
}
