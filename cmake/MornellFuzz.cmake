# libFuzzer targets live in projects of their own, built by clang (the tree's compiler is GCC)
# under AddressSanitizer and UndefinedBehaviorSanitizer, and CTest runs each for a bounded time.
find_program(MORNELL_CLANGXX NAMES clang++ clang++-14)
include(ExternalProject)

# mornell_fuzz_project(NAME SOURCE_DIR): builds the clang project into the current binary folder's
# subfolder of the same name as the source folder.
function(mornell_fuzz_project name source_dir)
  get_filename_component(folder ${source_dir} NAME)
  set(MORNELL_FUZZ_BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/${folder} PARENT_SCOPE)
  if(MORNELL_CLANGXX)
    ExternalProject_Add(${name}
      SOURCE_DIR ${source_dir}
      BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/${folder}
      CMAKE_ARGS -DCMAKE_CXX_COMPILER=${MORNELL_CLANGXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
                 -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM}
      BUILD_ALWAYS ON
      INSTALL_COMMAND "")
  endif()
endfunction()

# mornell_fuzz_test(NAME FUZZER SEEDS SECONDS LABEL): runs FUZZER from its seeds and the corpus it
# gathered in earlier runs for SECONDS; a missing fuzzer skips (fails under CI=true).
function(mornell_fuzz_test name fuzzer seeds seconds label)
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run_fuzz.sh ${fuzzer} ${seeds} ${CMAKE_CURRENT_BINARY_DIR}/fuzz-corpus/${name}/corpus ${seconds})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS ${label})
endfunction()
