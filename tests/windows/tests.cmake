# The Windows test programs, built by win32/CMakeLists.txt with the cross
# toolchain and run under Wine by scripts/check-windows.sh:
#   fvwin_loadcheck  loads FVMAIL32.DLL by name only: DllGetVersion and a
#                    LoadString of an error text;
#   fvwin_addca      adds a test CA to the machine's root store;
#   fvwin_tests      GoogleTest through the import library: core,
#                    conversation, asynchronous mode, the blocking pump,
#                    trace, STARTTLS and the type library, against scripted
#                    servers that the runner starts on the Linux side
#                    (ports in FVWIN_PORT_<NAME>);
#   fvwin_unit_tests the POSIX build's unit suites that build for Windows
#                    unchanged (client table, socket wrappers and address
#                    text, the data conversion, SASLprep), linked with the library's
#                    objects and its resources.
# This folder holds no CMakeLists.txt, so the POSIX build's test glob
# leaves it alone.
set(FV_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian's googletest package)")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${FV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(FV_WINDOWS_TESTS ${CMAKE_CURRENT_LIST_DIR})

add_executable(fvwin_loadcheck ${FV_WINDOWS_TESTS}/loadcheck.cpp)
target_include_directories(fvwin_loadcheck PRIVATE ${FV_TOP}/include)
add_dependencies(fvwin_loadcheck fvmail32)

add_executable(fvwin_addca ${FV_WINDOWS_TESTS}/addca.cpp)
target_link_libraries(fvwin_addca PRIVATE crypt32 advapi32)

add_executable(fvwin_tests
  ${FV_WINDOWS_TESTS}/core_test.cpp
  ${FV_WINDOWS_TESTS}/conversation_test.cpp
  ${FV_WINDOWS_TESTS}/async_test.cpp
  ${FV_WINDOWS_TESTS}/secure_test.cpp
  ${FV_WINDOWS_TESTS}/trace_test.cpp
  ${FV_WINDOWS_TESTS}/typelib_test.cpp)
target_link_libraries(fvwin_tests PRIVATE fvmail32_import gtest_main user32 oleaut32 ole32 uuid)
add_dependencies(fvwin_tests wirelog32)
target_compile_definitions(fvwin_loadcheck PRIVATE FVWIN_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
                           FVWIN_VERSION_MINOR=${PROJECT_VERSION_MINOR} FVWIN_VERSION_BUILD=${PROJECT_VERSION_PATCH})

add_executable(fvwin_unit_tests
  ${FV_TOP}/tests/core/client_test.cpp
  ${FV_TOP}/tests/net/inet_test.cpp
  ${FV_TOP}/tests/smtp/conversion_test.cpp
  ${FV_TOP}/tests/smtp/saslprep_test.cpp
  ${FV_WINDOWS_TESTS}/attach.cpp
  $<TARGET_OBJECTS:fvmail32_objects>
  ${FV_RC})
target_include_directories(fvwin_unit_tests PRIVATE ${FV_TOP}/include ${FV_TOP} ${FV_GENERATED_DIR})
target_compile_definitions(fvwin_unit_tests PRIVATE FV_BUILDING_LIBRARY)
target_link_libraries(fvwin_unit_tests PRIVATE gtest_main user32)

# fvwin_suites: the POSIX build's integration suites (conversation, connect,
# data, envelope, pipelining, asynchronous mode, SCRAM over the system's
# normalization), compiled for Windows. The
# cases reach into the client record, so they link the library's objects,
# the code of FVMAIL32.DLL; their scripted servers, test certificates and
# quiet listeners are made on the Linux side by fvscriptserver --control
# (tests/windows/remote), whose port the runner passes in
# FVWIN_CONTROL_PORT. fvwin_secure: the secure channel and required TLS, in
# a program of their own as on Linux.
set(FV_REMOTE_SOURCES
  ${FV_TOP}/tests/support/script.cpp
  ${FV_WINDOWS_TESTS}/remote/control_line.cpp
  ${FV_WINDOWS_TESTS}/remote/remote_server.cpp
  ${FV_WINDOWS_TESTS}/remote/remote_certs.cpp
  ${FV_WINDOWS_TESTS}/remote/remote_no_answer.cpp
  ${FV_WINDOWS_TESTS}/remote/loopback_win32.cpp)
set(FV_REMOTE_INCLUDES ${FV_WINDOWS_TESTS}/remote ${FV_TOP}/tests/support ${FV_TOP}/tests/smtp
  ${FV_TOP}/include ${FV_TOP} ${FV_GENERATED_DIR})
add_executable(fvwin_suites
  ${FV_REMOTE_SOURCES}
  ${FV_TOP}/tests/smtp/reply_test.cpp
  ${FV_TOP}/tests/smtp/wait_test.cpp
  ${FV_TOP}/tests/smtp/hello_test.cpp
  ${FV_TOP}/tests/smtp/events_test.cpp
  ${FV_TOP}/tests/smtp/auth_test.cpp
  ${FV_TOP}/tests/smtp/auth_ex_test.cpp
  ${FV_TOP}/tests/smtp/scram_prep_test.cpp
  ${FV_TOP}/tests/smtp/date_test.cpp
  ${FV_TOP}/tests/smtp/bad_handle_test.cpp
  ${FV_TOP}/tests/smtp/write_test.cpp
  ${FV_TOP}/tests/smtp/source_test.cpp
  ${FV_TOP}/tests/smtp/address_test.cpp
  ${FV_TOP}/tests/smtp/envelope_test.cpp
  ${FV_TOP}/tests/smtp/pipeline_test.cpp
  ${FV_TOP}/tests/smtp/connect_test.cpp
  ${FV_TOP}/tests/events/connect_test.cpp
  ${FV_TOP}/tests/events/burst_test.cpp
  ${FV_TOP}/tests/events/notify_test.cpp
  ${FV_TOP}/tests/events/freeze_test.cpp
  ${FV_WINDOWS_TESTS}/attach.cpp
  $<TARGET_OBJECTS:fvmail32_objects>
  ${FV_RC})
target_include_directories(fvwin_suites PRIVATE ${FV_REMOTE_INCLUDES})
target_compile_definitions(fvwin_suites PRIVATE FV_BUILDING_LIBRARY)
target_link_libraries(fvwin_suites PRIVATE gtest_main user32 ws2_32)

add_executable(fvwin_secure
  ${FV_REMOTE_SOURCES}
  ${FV_TOP}/tests/secure/secure_main.cpp
  ${FV_TOP}/tests/secure/handshake_test.cpp
  ${FV_TOP}/tests/secure/certificate_test.cpp
  ${FV_TOP}/tests/secure/records_test.cpp
  ${FV_TOP}/tests/secure/sends_test.cpp
  ${FV_TOP}/tests/secure/information_test.cpp
  ${FV_TOP}/tests/secure/async_test.cpp
  ${FV_TOP}/tests/secure/required_test.cpp
  ${FV_TOP}/tests/secure/reason_test.cpp
  ${FV_TOP}/tests/secure/strength_test.cpp
  ${FV_WINDOWS_TESTS}/attach.cpp
  $<TARGET_OBJECTS:fvmail32_objects>
  ${FV_RC})
target_include_directories(fvwin_secure PRIVATE ${FV_REMOTE_INCLUDES})
target_compile_definitions(fvwin_secure PRIVATE FV_BUILDING_LIBRARY)
target_link_libraries(fvwin_secure PRIVATE gtest user32 ws2_32 crypt32)

# Reproductions outside the library of what Wine does unlike Windows (each
# says what in its opening comment); built, run by hand.
add_executable(fvwin_repro_schannel_plain_answer ${FV_WINDOWS_TESTS}/repro/schannel_plain_answer.cpp)
target_link_libraries(fvwin_repro_schannel_plain_answer PRIVATE ws2_32 secur32)
add_executable(fvwin_repro_cert_ip_name ${FV_WINDOWS_TESTS}/repro/cert_ip_name.cpp)
target_link_libraries(fvwin_repro_cert_ip_name PRIVATE crypt32)
add_executable(fvwin_repro_cert_untrusted_root ${FV_WINDOWS_TESTS}/repro/cert_untrusted_root.cpp)
target_link_libraries(fvwin_repro_cert_untrusted_root PRIVATE crypt32)
add_executable(fvwin_repro_cert_root_delete ${FV_WINDOWS_TESTS}/repro/cert_root_delete.cpp)
target_link_libraries(fvwin_repro_cert_root_delete PRIVATE crypt32)
add_executable(fvwin_repro_schannel_cbc_suite ${FV_WINDOWS_TESTS}/repro/schannel_cbc_suite.cpp)
target_link_libraries(fvwin_repro_schannel_cbc_suite PRIVATE ws2_32 secur32)
add_executable(fvwin_repro_schannel_close_notify ${FV_WINDOWS_TESTS}/repro/schannel_close_notify.cpp)
target_link_libraries(fvwin_repro_schannel_close_notify PRIVATE ws2_32 secur32)
add_executable(fvwin_repro_pfx_ec_key ${FV_WINDOWS_TESTS}/repro/pfx_ec_key.cpp)
target_link_libraries(fvwin_repro_pfx_ec_key PRIVATE crypt32)
add_executable(fvwin_repro_schannel_renegotiate ${FV_WINDOWS_TESTS}/repro/schannel_renegotiate.cpp)
target_link_libraries(fvwin_repro_schannel_renegotiate PRIVATE ws2_32 secur32)
