/*
 * Creates the UI's one shared status record from its in-class defaults.
 */
#include "SysStat.h"

SysStat g_sysStat;
