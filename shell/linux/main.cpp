/*
 * Passes the command line to startShell, with two options that build macros switch on.
 */
#include "shell.h"

int main(int argc, char** argv) {
  tavo::ShellOptions options;
#ifdef TAVO_ALLOW_AUTOMATION
  options.allowAutomation = true;
#endif
#ifdef TAVO_REPORT_FIRST_FRAME
  options.reportFirstFrame = true;
#endif
  return tavo::startShell(argc, argv, options);
}
