// WriteFileAtomic: replaces a file's content so that a crash at any moment leaves either the
// old or the new content, never a truncated file. The data goes to a temporary file beside
// the real target (a symbolic link is followed to it, so the link stays), which takes the
// existing file's mode and owner (new_mode for a new file), is synced, renamed over the
// target, and the directory is synced; the temporary file is removed on any failure.
// Callable from any thread; concurrent writers of one path leave one of their contents.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace korvel::localconf {

base::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode);

}  // namespace korvel::localconf
