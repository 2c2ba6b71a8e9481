#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

// Files that Velmora writes for the user are private to the user and never
// reached through a link that someone else planted.

// Creates missing folders with mode 0700. Returns false with a reason.
bool createPrivateDirectories(const std::filesystem::path& dir, std::string& error);

// A real folder, not a link, owned by this user and closed to everyone else.
bool isOwnPrivateFolder(const std::filesystem::path& dir);

// Opens (creating with mode 0600) a regular file owned by this user, with
// no other hard link, for
// writing, without following a link at its last component. With `truncate`
// the contents are emptied through the descriptor. Returns -1 with a reason.
int openPrivateFile(const std::filesystem::path& path, bool truncate, std::string& error);

// Like openPrivateFile, but fails when the file already exists.
int createPrivateFileExclusive(const std::filesystem::path& path, std::string& error);

// Reads `name` inside `dir` as the writer wrote it: `dir` a real folder and
// `name` a regular file of this user's, neither reached through a link, of
// at most `maximumBytes`. Never blocks on a FIFO or a device. None with a
// reason otherwise.
std::optional<std::string> readPrivateFile(const std::filesystem::path& dir, const std::string& name,
                                           std::size_t maximumBytes, std::string& error);

}  // namespace velmora
