# support.cmake - defines fvtest_support, the scripted SMTP server for tests
# (plain and TLS) and the test certificates.
# Included from tests/support and tools/scriptserver (whichever comes first),
# so the stand-alone server builds even when the tests are off.
if(NOT TARGET fvtest_support)
  find_package(Threads REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  add_library(fvtest_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/script.cpp
    ${CMAKE_CURRENT_LIST_DIR}/script_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls_transport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/no_answer_listener.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socks_proxy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/raw_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_certs.cpp)
  target_include_directories(fvtest_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(fvtest_support PUBLIC Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
endif()
