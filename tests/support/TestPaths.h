#pragma once

#include <string>
#include <string_view>

// Where the tree and its build lie. They are read at run time rather than
// compiled into every test, so that a clone in another folder can reuse the
// compiler cache's objects.
namespace velmora::test {

const std::string& sourceDir();
const std::string& binaryDir();
const std::string& fixturesDir();

inline std::string binaryPath(std::string_view relative) { return binaryDir() + std::string(relative); }

}  // namespace velmora::test
