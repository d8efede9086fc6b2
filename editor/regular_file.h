// Reads the files the editor is pointed at (the configuration, the gift list, talk scripts, /proc
// entries) without ever blocking on a special file: a FIFO in a file's place would otherwise hold
// the request that reads it for ever. Descriptors are opened close-on-exec, so a program the editor
// starts meanwhile inherits none. Any task may call these; they share no state.
#pragma once

#include <string>

#include "common/status.h"

namespace editor {

// Reads the whole of `path` into `out` (replacing its content). Only a regular file is read; a
// folder, FIFO, socket or device fails with "open <path>: not a regular file" without waiting for
// a writer. Other failures read "open <path>: <reason>" or "read <path>: <reason>". When `missing`
// is set it tells whether the failure was that nothing exists at `path`.
common::Status ReadRegularFile(const std::string& path, std::string& out, bool* missing = nullptr);

}  // namespace editor
