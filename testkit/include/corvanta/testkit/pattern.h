#pragma once
// Regular expressions for tests' checks of a text's shape, through RE2,
// compiled once in pattern.cpp (std::regex's templates cost every test file
// that used them seconds of compile time). RE2's syntax: \d, \s, \w, {n},
// groups and alternatives as usual, no back-references.
//
//   EXPECT_TRUE(testkit::full_match(id, "custom-[0-9a-f]+")) << id;
//   auto groups = testkit::search(line, R"(^(\d+): )");  // groups[1]

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::testkit {

// Whether all of `text` matches `pattern`. A pattern RE2 refuses throws
// std::invalid_argument with RE2's reason.
bool full_match(std::string_view text, std::string_view pattern);
// The groups of a match of all of `text` (the whole text first), or nullopt.
std::optional<std::vector<std::string>> full_match_groups(std::string_view text, std::string_view pattern);
// The groups of the first match anywhere in `text` (the match first), or
// nullopt.
std::optional<std::vector<std::string>> search(std::string_view text, std::string_view pattern);
// Every match in `text`, left to right and not overlapping, each with its
// groups (the match first).
std::vector<std::vector<std::string>> find_all(std::string_view text, std::string_view pattern);

}  // namespace corvanta::testkit
