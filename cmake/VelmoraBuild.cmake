# Compiler launcher, warnings, sanitizers and job pools shared by every target.

find_program(VELMORA_CCACHE ccache)
if(VELMORA_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${VELMORA_CCACHE}")
endif()

# Heavy translation units (Beast, Asio coroutines) take up to 2.5 GB each: cap
# how many of them compile at once, whatever -j says.
set(VELMORA_HEAVY_JOBS 2 CACHE STRING "Parallel compiles of heavy translation units")
set_property(GLOBAL APPEND PROPERTY JOB_POOLS velmora_heavy=${VELMORA_HEAVY_JOBS})

add_library(velmora_warnings INTERFACE)
# Designated initializers that leave members at their defaults are the normal
# way to pass options here, so that warning is off.
target_compile_options(velmora_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)

if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer for the concurrent parts (worker-thread publishing, the
# sandbox server's thread): a build of its own, since it cannot be combined
# with AddressSanitizer.
if(VELMORA_TSAN)
  if(VELMORA_SANITIZE)
    message(FATAL_ERROR "VELMORA_TSAN and VELMORA_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
