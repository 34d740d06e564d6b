# The firmware container module (container reader and CRC-16 of flash images),
# which the V5 driver compiles in as well. Like the shared modules above, each
# driver builds its own copy with its own namespace and log prefix:
#
#   ristel_add_firmware_module(NAME NAMESPACE ns LOG_PREFIX Tavlon/FwLoad/
#                              [LOG_NEWLINE_FIRST])
#
# FirmwareContainer.cpp only parses bytes; FirmwareFile.cpp reads files and
# board memory through the kernel layer.
set(RISTEL_FIRMWARE_MODULE_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/FirmwareContainer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/FirmwareFile.cpp
  CACHE INTERNAL "")

function(ristel_add_firmware_module name)
  cmake_parse_arguments(ARG "LOG_NEWLINE_FIRST" "NAMESPACE;LOG_PREFIX" "" ${ARGN})
  add_library(${name} STATIC ${RISTEL_FIRMWARE_MODULE_SOURCES})
  target_link_libraries(${name} PUBLIC pb_settings pb_kernel)
  if(ARG_LOG_NEWLINE_FIRST)
    set(_newline_first 1)
  else()
    set(_newline_first 0)
  endif()
  target_compile_definitions(${name}
    PUBLIC DRIVER_MODULE_NAMESPACE=${ARG_NAMESPACE}
    PRIVATE DRIVER_LOG_PREFIX=${ARG_LOG_PREFIX} DRIVER_LOG_NEWLINE_FIRST=${_newline_first})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON POSITION_INDEPENDENT_CODE ON)
endfunction()

# The V6 copy, built here so the module is tested on its own.
ristel_add_firmware_module(ristel_firmware_module
  NAMESPACE ristel LOG_PREFIX Ristel/ LOG_NEWLINE_FIRST)

pb_add_test(ristel_firmware_tests
  SOURCES tests/FirmwareContainerTest.cpp tests/FirmwareFileTest.cpp
  LIBS ristel_firmware_module sim_firmware pb_kernel_testing)

# The parser alone: it needs no kernel, so the fuzz build (clang) does not
# build the kernel layer.
pb_add_fuzz(fuzz_firmware_container
  SOURCES fuzz/FirmwareContainerFuzz.cpp ${CMAKE_CURRENT_SOURCE_DIR}/FirmwareContainer.cpp)
if(TARGET fuzz_firmware_container)
  target_compile_definitions(fuzz_firmware_container PRIVATE DRIVER_MODULE_NAMESPACE=ristel)
endif()
