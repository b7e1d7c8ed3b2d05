# Included by a toolchain file that sets DROMLIN_DEP_PREFIXES: libraries,
# headers, CMake packages and pkg-config files come from those prefixes only
# (scripts/windows-deps, scripts/static-deps), never from the build machine.
set(CMAKE_FIND_ROOT_PATH ${DROMLIN_DEP_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(pkg_config_dirs)
foreach(prefix ${DROMLIN_DEP_PREFIXES})
  list(APPEND pkg_config_dirs ${prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" pkg_config_dirs "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
