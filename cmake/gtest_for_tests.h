// GoogleTest and GoogleMock for the tests' precompiled header. Their
// templates (the assertions' comparisons and printers, the matchers) are
// instantiated in every test unit for the types it checks, and run once per
// check: they build at -O1, as the tests' own code does (see
// corvanta/testkit/test_code.h), and the code under test as the rest of the tree.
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
