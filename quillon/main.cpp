/*
 * Prepares the output, then returns quillon_main's result as exit status.
 */
#include "common/log.h"
#include "quillon/quillon.h"

int main(int argc, char** argv) {
    dlog::line_buffered_output();
    return quillon::quillon_main(argc, argv);
}
