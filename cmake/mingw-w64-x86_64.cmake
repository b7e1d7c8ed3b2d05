# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix thread model:
# the win32 one lacks parts of <thread> and <mutex>).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries come from the prefixes of scripts/windows-deps, never from the build machine.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DROMLIN_WINDOWS_DEPS)
set(DROMLIN_DEP_PREFIXES ${DROMLIN_WINDOWS_DEPS})
include(${CMAKE_CURRENT_LIST_DIR}/dep-prefixes.cmake)
