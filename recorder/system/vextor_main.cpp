// vextor: the recorder program. frontend starts it as "./bin/vextor" without
// arguments, from the install folder.
#include "recorder/system/system_app.h"

int main() { vextor_main(); }
