// tavo.exe: a GUI-subsystem program (no console).
#include "shell.h"

#ifdef TAVO_TEST_DRIVER
#include "test_driver.h"
#endif

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  tavo::win::ShellOptions options;
#ifdef TAVO_TEST_DRIVER
  // Fills in the options before startShell() reads them; builds without TAVO_TEST_DRIVER start
  // with the defaults.
  tavo::win::test::configure(options);
#endif
  return tavo::win::startShell(instance, options);
}
