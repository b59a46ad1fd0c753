// The test build's driver (tavo-test.exe only, never shipped): with --test-driver the shell runs
// without a web view and takes JSON lines on stdin, {"id", "command", "args"} plus optionally
// "window" and "page" (the calling window's label and page URI, by default main and our page),
// calls the host command through the same check and table as a page call, and answers one JSON
// line per call on stdout: {"id", "ok", "value"} or {"id", "ok": false, "error"}. Commands
// beginning with "test:" report or drive what a page cannot: test:state, test:tray {message},
// test:taskbarCreated. --test-instance-delay=MS holds the single-instance window back.
#pragma once

#include "shell.h"

namespace tavo::win::test {

void configure(ShellOptions& options);

}  // namespace tavo::win::test
