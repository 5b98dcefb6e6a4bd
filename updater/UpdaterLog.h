// Log lines of the upgrade program: "[<<stamp>> class:function:line] text"
// in the program's colour on standard error.
#pragma once

#include "common/log.h"

#define ULOG_AT(cls, func, fmt, ...) ::dlog::ui_printf(cls, func, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
