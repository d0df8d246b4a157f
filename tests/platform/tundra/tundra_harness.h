// tundra_harness: the earlier name of the tundra process and loopback
// client of the end-to-end tests, kept for tests written against it; they
// live in tests/support/tundra_process.h.
#pragma once
#include "tundra_process.h"

namespace tundra_test = corvidtest;
