# Installs the built library into a scratch prefix, then configures, builds and runs a
# small outside project twice: once finding kalvorcore with find_package, once through
# pkg-config (only PKG_CONFIG_PATH points at the prefix, as a pkg-config user sets it).
# The README's C++ example (the block that reads the input files) is built beside it.
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BINARY_DIR}" --prefix "${prefix}"
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()

# The installed .pc file names the scratch prefix, not the configure-time one.
file(GLOB_RECURSE pc_files "${prefix}/*/kalvorcore.pc")
list(LENGTH pc_files pc_count)
if(NOT pc_count EQUAL 1)
  message(FATAL_ERROR "expected one installed kalvorcore.pc, found: ${pc_files}")
endif()
get_filename_component(pc_dir "${pc_files}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
execute_process(COMMAND pkg-config --cflags --libs kalvorcore
  RESULT_VARIABLE rc OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc)
  message(FATAL_ERROR "pkg-config --cflags --libs kalvorcore failed: ${rc}")
endif()
get_filename_component(lib_dir "${pc_dir}" DIRECTORY)
foreach(flag_dir "-I;${prefix}/include" "-L;${lib_dir}")
  list(GET flag_dir 0 flag)
  list(GET flag_dir 1 dir)
  if(NOT flags MATCHES "${flag}([^ ]+)")
    message(FATAL_ERROR "pkg-config --cflags --libs kalvorcore gave '${flags}', without ${flag}")
  endif()
  file(REAL_PATH "${CMAKE_MATCH_1}" given)
  file(REAL_PATH "${dir}" expected)
  if(NOT given STREQUAL expected)
    message(FATAL_ERROR "pkg-config gave ${flag}${CMAKE_MATCH_1}, which is not ${expected}")
  endif()
endforeach()

set(extra "")
if(SANITIZE)
  list(APPEND extra "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined")
endif()

file(READ "${SOURCE_DIR}/README.md" readme)
# A block's opening line may name the tasks it runs for ("```cpp tasks=…").
string(REGEX MATCH "```cpp[^\n]*\n[^`]*read_json_with_pandas[^`]*```" snippet "${readme}")
if(NOT snippet)
  message(FATAL_ERROR "README.md holds no C++ example that reads the input files")
endif()
string(REGEX REPLACE "^```cpp[^\n]*\n|```$" "" snippet "${snippet}")
file(WRITE "${WORK_DIR}/readme_snippet.cpp" "${snippet}")

function(build_and_run way)
  set(build "${WORK_DIR}/build-${way}")
  if(way STREQUAL "pkg-config")
    set(find_it "-DTHROUGH_PKG_CONFIG=ON")
  else()
    set(find_it "-DCMAKE_PREFIX_PATH=${prefix}" "-DREADME_SNIPPET=${WORK_DIR}/readme_snippet.cpp")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/package/outside" -B "${build}"
    -G "${GENERATOR}" ${find_it} ${extra} RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "configuring the outside project (${way}) failed: ${rc}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${build}" RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "building the outside project (${way}) failed: ${rc}")
  endif()
  # The font stack keeps its caches for the life of the process, as in the library's own tests.
  set(ENV{LSAN_OPTIONS} "suppressions=${SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0")
  execute_process(COMMAND "${build}/outside" WORKING_DIRECTORY "${build}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  message(STATUS "outside project (${way}) printed: ${out}")
  if(rc OR NOT out MATCHES "kalvorcore 0\\.2\\.1")
    message(FATAL_ERROR "the outside project (${way}) did not run as expected: ${rc}\n${err}")
  endif()
endfunction()

build_and_run(find_package)
build_and_run(pkg-config)
