# Each target of the fuzz project runs for a bounded time from its seeds (fuzz/seeds/NAME).
foreach(target
    usbip_management_fuzz usbip_session_fuzz control_port_fuzz lunthe_options_fuzz host_output_fuzz
    capscope_fuzz winstate_fuzz command_line_fuzz standin_wire_fuzz wav_file_fuzz bridge_reader_fuzz
    cable_tap_fuzz engine_section_fuzz instance_ports_fuzz)
  mornell_fuzz_test(${target} ${MORNELL_FUZZ_BINARY_DIR}/${target} ${CMAKE_CURRENT_LIST_DIR}/seeds/${target} 10 fuzz)
endforeach()

# The runner turns a finding into a failed test.
add_test(NAME fuzz_runner_fails_on_a_crash
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/runner_check.sh ${MORNELL_FUZZ_BINARY_DIR}/crash_probe_fuzz
          ${CMAKE_CURRENT_LIST_DIR}/seeds/crash_probe_fuzz ${CMAKE_CURRENT_BINARY_DIR}/fuzz-corpus/crash_probe_fuzz)
set_tests_properties(fuzz_runner_fails_on_a_crash PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS fuzz)

# The command lines the stand-ins and the tools parse inline, as processes with mutated arguments.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND AND MORNELL_EQUALIZER)
  add_test(NAME command_lines_fuzz
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/command_lines.py ${MORNELL_STANDIN_BIN}
            $<TARGET_FILE:winstate-tool> $<TARGET_FILE:eqtext> $<TARGET_FILE:presetlib> 100)
  set_tests_properties(command_lines_fuzz PROPERTIES TIMEOUT 300 LABELS fuzz)
endif()
