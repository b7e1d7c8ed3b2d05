# The static x86-64 Linux build of the release archive: one file that runs on
# any Linux, linked against the prefixes of scripts/static-deps (the list
# DROMLIN_STATIC_DEPS) and the static glibc and libstdc++ of the build machine.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DROMLIN_STATIC_DEPS)
set(DROMLIN_DEP_PREFIXES ${DROMLIN_STATIC_DEPS})
include(${CMAKE_CURRENT_LIST_DIR}/dep-prefixes.cmake)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -s")
