// Parameterised test cases with a `name` member print as that name, which
// keeps failure messages and the test names CTest discovers readable. A test
// file brings it in with `using test::PrintTo;` in the namespace of its cases.
#pragma once

#include <ostream>

namespace morvane_headset::test {

template <class Case>
requires requires(const Case& c) { *static_cast<std::ostream*>(nullptr) << c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

}  // namespace morvane_headset::test
