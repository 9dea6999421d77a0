// GoogleTest and GoogleMock for the tests' and the benchmarks' precompiled
// headers. Their templates (the assertions' comparisons and printers, the
// matchers) are instantiated for the types each unit checks and run once per
// check: they build at -O1, as the test programs do (CORVANTA_TEST_CODE_LEVEL),
// in the benchmarks' header too, whose programs assert nothing with them.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__)
#pragma GCC push_options
#pragma GCC optimize("O1")
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__)
#pragma GCC pop_options
#endif
