// The helpers that every kernel may use, by purpose: column views
// (columns.h), missing values, the double range and rounding (numeric.h),
// memory hints and scratch (memory.h) and compiler hints (compiler.h).  A
// unit includes the ones it needs; this header brings them all.
#pragma once

#include "columns.h"
#include "compiler.h"
#include "memory.h"
#include "numeric.h"
