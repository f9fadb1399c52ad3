#pragma once
// Files and directories. Errors read like "open /x/y: no such file or directory"
// and keep the errno as their code.

#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

base::Result<std::string> ReadFile(const std::string& path);
// Creates path and any missing parents with the given mode.
base::Error MkdirAll(const std::string& path, unsigned mode);
// Replaces the file's content as one step: the data goes to a temporary file in
// the same directory, which is flushed to disk and renamed over path. A reader sees
// the old or the new content, never a part.
base::Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);
// Names in a directory, sorted, without "." and "..".
base::Result<std::vector<std::string>> ReadDirNames(const std::string& path);
// True when a file-information query on path succeeds.
bool Exists(const std::string& path);
base::Error Remove(const std::string& path);
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace platform
