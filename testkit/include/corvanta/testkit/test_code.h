// A test file includes this after its own includes: the file's own code, its
// cases, fixtures and helpers, builds from here on at -O1, while what it calls
// (the code under test, the standard library, GoogleTest) builds as the rest
// of the tree. At -O3 the optimiser's time in a test unit goes mostly on
// inlining and unrolling the cases' bodies, which run once; at -O1 the test
// programs compile in about a fifth less time and the code they test is the
// same. A unit of several test files restores the tree's level after each
// file (corvanta_test), so a header that a later file includes first is not
// built at -O1. No include guard: each file of a unit includes it again.
#if defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__)
#pragma GCC optimize("O1")
#endif
