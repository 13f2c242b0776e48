# Warning flags for the project's own targets; never exported.
add_library(aerotile_warnings INTERFACE)
if(MSVC)
  target_compile_options(aerotile_warnings INTERFACE /W4 $<$<BOOL:${AEROTILE_WERROR}>:/WX>)
else()
  target_compile_options(aerotile_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-align -Wunused
    $<$<BOOL:${AEROTILE_WERROR}>:-Werror>)
endif()
# GCC's flow analysis gives false -Wmaybe-uninitialized reports in Boost headers once the
# sanitizers rewrite the code.
if(AEROTILE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(aerotile_warnings INTERFACE -Wno-maybe-uninitialized)
endif()
