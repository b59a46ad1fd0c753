# Debian's mingw-w64 cross compiler (POSIX threads, for std::thread) for 64-bit Windows; the
# preset "windows" in CMakePresets.json uses it.
include("${CMAKE_CURRENT_LIST_DIR}/../tests/windows/mingw-w64.cmake")
