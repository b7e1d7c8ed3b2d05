# The Windows executable: one static file needing only the DLLs Windows ships,
# and the zip that carries it with the README and the licences of what it links.
target_compile_definitions(dromlin_platform PUBLIC NOMINMAX WIN32_LEAN_AND_MEAN CURL_STATICLIB PCRE2_STATIC LZMA_API_STATIC)
target_link_libraries(dromlin_platform PUBLIC bcrypt winhttp crypt32 advapi32)
# wmain takes the command line as UTF-16.
target_link_options(dromlin PRIVATE -static -municode -s)

set(DROMLIN_ZIP ${CMAKE_BINARY_DIR}/dromlin-${PROJECT_VERSION}-windows-x64.zip)
set(stage ${CMAKE_BINARY_DIR}/zip-stage)
set(licences)
foreach(prefix ${DROMLIN_WINDOWS_DEPS})
  file(GLOB found ${prefix}/share/licenses/*/*)
  list(APPEND licences ${found})
endforeach()
# The compiler's runtime linked in statically: libstdc++, libgcc, winpthreads.
set(runtime_licences
  /usr/share/doc/gcc-mingw-w64-base/copyright:gcc-runtime
  /usr/share/doc/mingw-w64-common/copyright:mingw-w64-runtime)

set(copy_commands)
foreach(file ${licences})
  get_filename_component(dir ${file} DIRECTORY)
  get_filename_component(lib ${dir} NAME)
  get_filename_component(name ${file} NAME)
  list(APPEND copy_commands COMMAND ${CMAKE_COMMAND} -E copy ${file} ${stage}/licenses/${lib}/${name})
endforeach()
foreach(entry ${runtime_licences})
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 file)
  list(GET parts 1 lib)
  list(APPEND licences ${file})
  list(APPEND copy_commands COMMAND ${CMAKE_COMMAND} -E copy ${file} ${stage}/licenses/${lib}/copyright)
endforeach()

add_custom_command(OUTPUT ${DROMLIN_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/licenses
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:dromlin> ${CMAKE_SOURCE_DIR}/README.md ${stage}/
  ${copy_commands}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${DROMLIN_ZIP}
  COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${CMAKE_COMMAND} -E tar cf ${DROMLIN_ZIP} --format=zip
          dromlin.exe README.md licenses
  DEPENDS dromlin ${CMAKE_SOURCE_DIR}/README.md ${licences}
  VERBATIM)
add_custom_target(windows-zip ALL DEPENDS ${DROMLIN_ZIP})
