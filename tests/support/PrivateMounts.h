#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace velmora::test {

// A full or read-only disk for one test: the test runs again by itself in a
// child process with its own mount namespace (`unshare -m`), where it may
// mount over its folders; nothing outside the child sees those mounts.
enum class PrivateMounts {
  inside,       // this is the child: go on with the test
  ranInside,    // this is the parent: the child ran, and its result was checked
  unavailable,  // no unshare or not root here
};
PrivateMounts rerunWithPrivateMounts();

// Inside only: mounts a tmpfs of `bytes` over `dir`.
bool mountTmpfs(const std::filesystem::path& dir, std::size_t bytes, std::string& error);
// Inside only: makes the tmpfs at `dir` read-only, or writable again.
bool remountTmpfs(const std::filesystem::path& dir, bool readOnly, std::string& error);
// Writes into `dir` until the disk is full; the bytes written.
std::size_t fillDisk(const std::filesystem::path& dir);

}  // namespace velmora::test
