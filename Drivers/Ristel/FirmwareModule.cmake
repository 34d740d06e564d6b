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
  ristel_add_module_copy(${name} ${ARGN} SOURCES ${RISTEL_FIRMWARE_MODULE_SOURCES} LIBS pb_kernel)
endfunction()

# The V6 copy, built here so the module is tested on its own.
ristel_add_firmware_module(ristel_firmware_module
  NAMESPACE ristel LOG_PREFIX Ristel/ LOG_NEWLINE_FIRST)

pb_add_test(ristel_firmware_tests
  SOURCES tests/FirmwareContainerTest.cpp tests/FirmwareFileTest.cpp
  LIBS ristel_firmware_module sim_firmware pb_kernel_testing)

# The container reader alone, on any bytes a firmware file may hold.
pb_add_fuzz(fuzz_firmware_container
  SOURCES fuzz/FirmwareContainerFuzz.cpp ${CMAKE_CURRENT_SOURCE_DIR}/FirmwareContainer.cpp
  DEFINES DRIVER_MODULE_NAMESPACE=ristel
  LIBS sim_firmware)
