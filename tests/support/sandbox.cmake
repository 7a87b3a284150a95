# The sandbox backend (tests/support/sandbox_server.*): a loopback HTTP and
# WebSocket server that speaks the backend protocol. One static library, used
# by the tests and by the velmora_sandbox program, so it is defined wherever
# it is first needed (examples/ may come before tests/). Beast: compiled in
# the capped pool for heavy translation units.
# The self-signed certificate both loopback servers (this one and the scripted
# test server) make at start-up.
if(NOT TARGET velmora_test_cert)
  add_library(velmora_test_cert STATIC ${PROJECT_SOURCE_DIR}/tests/support/self_signed.cpp)
  target_include_directories(velmora_test_cert PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_link_libraries(velmora_test_cert PRIVATE OpenSSL::SSL OpenSSL::Crypto velmora_warnings)
endif()

if(NOT TARGET velmora_sandbox_server)
  add_library(velmora_sandbox_server STATIC ${PROJECT_SOURCE_DIR}/tests/support/sandbox_server.cpp)
  target_include_directories(velmora_sandbox_server PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_link_libraries(velmora_sandbox_server
    PUBLIC velmora::core
    PRIVATE velmora_test_cert Boost::headers Boost::url OpenSSL::SSL OpenSSL::Crypto Threads::Threads velmora_warnings)
  set_property(TARGET velmora_sandbox_server PROPERTY JOB_POOL_COMPILE velmora_heavy)
endif()

# The backend's own endpoints (log-in, telemetry posts, orders...) on a
# sandbox server.
if(NOT TARGET velmora_sandbox_backend)
  add_library(velmora_sandbox_backend STATIC ${PROJECT_SOURCE_DIR}/tests/support/sandbox_backend.cpp)
  target_link_libraries(velmora_sandbox_backend PUBLIC velmora_sandbox_server velmora::core PRIVATE velmora_warnings)
endif()
