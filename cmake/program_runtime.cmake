# How the installed programs link the C++ runtime. Release builds carry
# it inside the binary (-static-libstdc++ -static-libgcc): starting harnex
# then loads and relocates only the C library, which takes about a third
# off a short run such as `harnex -- true`. Every other build type (tests,
# sanitizers, fuzzing) links it as a shared library, as before.
add_library(program_runtime INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT APPLE)
  target_link_options(program_runtime INTERFACE
    $<$<CONFIG:Release>:-static-libstdc++ -static-libgcc>)
endif()
