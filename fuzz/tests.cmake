# Each target of the fuzz project runs for a bounded time from its seeds (fuzz/seeds/NAME).
foreach(target
    usbip_management_fuzz usbip_session_fuzz control_port_fuzz lunthe_options_fuzz host_output_fuzz
    capscope_fuzz winstate_fuzz command_line_fuzz standin_wire_fuzz wav_file_fuzz bridge_reader_fuzz
    cable_tap_fuzz engine_section_fuzz)
  mornell_fuzz_test(${target} ${MORNELL_FUZZ_BINARY_DIR}/${target} ${CMAKE_CURRENT_LIST_DIR}/seeds/${target} 10 fuzz)
endforeach()
