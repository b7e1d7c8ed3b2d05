# The static x86-64 Linux build of the release archive: one file that runs on
# any Linux, linked against the prefixes of scripts/static-deps (the list
# DROMLIN_STATIC_DEPS) and the static glibc and libstdc++ of the build machine.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DROMLIN_STATIC_DEPS)
set(CMAKE_FIND_ROOT_PATH ${DROMLIN_STATIC_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -s")

set(pkg_config_dirs)
foreach(prefix ${DROMLIN_STATIC_DEPS})
  list(APPEND pkg_config_dirs ${prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" pkg_config_dirs "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
