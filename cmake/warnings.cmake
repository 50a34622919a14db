# One interface target that every target of the project links, so that all
# code is held to the same warnings. -Werror comes from WARNINGS_AS_ERRORS
# (the `ci` preset); fix a false warning in the code, or silence it in the one
# file with a comment, never here.
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wold-style-cast -Wnon-virtual-dtor -Wimplicit-fallthrough)
if(WARNINGS_AS_ERRORS)
  target_compile_options(project_warnings INTERFACE -Werror)
endif()
