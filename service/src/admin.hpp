#pragma once
// The operator's commands, run beside a live service against the database it uses:
//   tavo-sync accounts list | show ADDRESS | end-sessions ADDRESS | delete ADDRESS [--yes]
//   tavo-sync backup FILE
//   tavo-sync mark-restored
// Each takes --db URL (else TAVO_SYNC_DB, else the service's default) and --json.
#include <string_view>

namespace tavo {

bool is_admin_command(std::string_view first_argument);
// Runs the command in argv[1..] and returns the process's exit status (0 done, 1 failed,
// 2 the command line was wrong). Never throws.
int run_admin_command(int argc, const char* const* argv);

}  // namespace tavo
