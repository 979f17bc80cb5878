// A property check for the fuzz targets: a violated property is reported on
// standard error and ends the run, so libFuzzer (or the replay driver) keeps
// the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define VQS_FUZZ_CHECK(condition)                                                      \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, \
                         #condition);                                                  \
            std::abort();                                                              \
        }                                                                              \
    } while (false)
