# AEROTILE_SANITIZE instruments every target of the build with ASan and UBSan. The flags are
# probed first, so a compiler without them fails at configure time with a clear message.
if(AEROTILE_SANITIZE)
  include(CheckCXXSourceCompiles)
  set(_aerotile_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  set(CMAKE_REQUIRED_FLAGS "${_aerotile_san}")
  set(CMAKE_REQUIRED_LINK_OPTIONS ${_aerotile_san})
  check_cxx_source_compiles("int main() { return 0; }" AEROTILE_HAVE_SANITIZERS)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT AEROTILE_HAVE_SANITIZERS)
    message(FATAL_ERROR "AEROTILE_SANITIZE: the compiler does not take ${_aerotile_san}")
  endif()
  add_compile_options(${_aerotile_san})
  add_link_options(${_aerotile_san})
endif()

# Fuzz builds instrument the library for coverage too, not only the fuzz targets.
if(AEROTILE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# AEROTILE_TSAN instruments every target with ThreadSanitizer instead (it cannot be combined
# with AddressSanitizer). GDAL, libcurl and cpp-httplib come uninstrumented from the system:
# tests/tsan.supp names what TSan cannot see through in them.
option(AEROTILE_TSAN "Build everything with ThreadSanitizer" OFF)
if(AEROTILE_TSAN)
  if(AEROTILE_SANITIZE)
    message(FATAL_ERROR "AEROTILE_TSAN and AEROTILE_SANITIZE cannot be combined")
  endif()
  include(CheckCXXSourceCompiles)
  set(_aerotile_tsan -fsanitize=thread -fno-omit-frame-pointer)
  set(CMAKE_REQUIRED_FLAGS "${_aerotile_tsan}")
  set(CMAKE_REQUIRED_LINK_OPTIONS ${_aerotile_tsan})
  check_cxx_source_compiles("int main() { return 0; }" AEROTILE_HAVE_TSAN)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT AEROTILE_HAVE_TSAN)
    message(FATAL_ERROR "AEROTILE_TSAN: the compiler does not take ${_aerotile_tsan}")
  endif()
  add_compile_options(${_aerotile_tsan})
  add_link_options(${_aerotile_tsan})
endif()
