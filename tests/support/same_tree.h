// Comparing a tree that came back from an archive with the tree it was made of.
#pragma once

#include <string>

namespace tessary::testing {

// Scans both trees and expects them equal entry for entry, every property a read-back compares included.
void expect_same_tree(const std::string& restored, const std::string& original);

}  // namespace tessary::testing
