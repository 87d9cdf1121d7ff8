# Warnings and sanitizer flags for every target of the project.
add_compile_options(-Wall -Wextra)

if(VELMO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VELMO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VELMO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELMO_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(VELMO_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz targets need clang (CC=clang CXX=clang++)")
  endif()
  # Coverage for the libraries under test; the fuzz programs add the driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Hardening of every build (a root network daemon): stack protector,
# fortified libc calls, format checks, relocations read-only and bound at
# start; PIE comes from CMAKE_POSITION_INDEPENDENT_CODE. What the packager's
# flags already give (dpkg-buildflags through CFLAGS, CXXFLAGS and LDFLAGS;
# debhelper adds CPPFLAGS to the first two) is not given a second time in
# another form. Fortify needs the optimiser (at -O0 it only warns) and hides
# from ASan the overflows it would report, so the sanitizer and fuzz trees
# and Debug builds go without it.
option(VELMO_HARDENING "Build with the hardening flags" ON)
if(VELMO_HARDENING)
  foreach(lang C CXX)
    # What reaches the compiler: CMake itself never reads CPPFLAGS.
    set(flags "${CMAKE_${lang}_FLAGS}")
    if(NOT flags MATCHES "-fstack-protector|-fno-stack-protector")
      add_compile_options($<$<COMPILE_LANGUAGE:${lang}>:-fstack-protector-strong>)
    endif()
    if(NOT flags MATCHES "-Wformat")
      add_compile_options($<$<COMPILE_LANGUAGE:${lang}>:-Wformat>)
    endif()
    if(NOT flags MATCHES "format-security")
      add_compile_options($<$<COMPILE_LANGUAGE:${lang}>:-Werror=format-security>)
    endif()
    if(VELMO_SANITIZE STREQUAL "" AND NOT VELMO_BUILD_FUZZ AND NOT flags MATCHES "_FORTIFY_SOURCE")
      # Undefined first: a compiler that defines it of its own would warn of a redefinition.
      add_compile_options("$<$<AND:$<COMPILE_LANGUAGE:${lang}>,$<NOT:$<CONFIG:Debug>>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
    endif()
  endforeach()
  if(NOT CMAKE_EXE_LINKER_FLAGS MATCHES "relro")
    add_link_options(LINKER:-z,relro)
  endif()
  if(NOT CMAKE_EXE_LINKER_FLAGS MATCHES "z,now|-z now|bindnow")
    add_link_options(LINKER:-z,now)
  endif()
endif()

# velmo_module(NAME [DEPS ...]): one static library of the sources (*.cpp, *.c)
# in the calling folder, which is also its include folder. A folder that has no
# sources yet gives a header-only library with the same name and arrows.
function(velmo_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# velmo_add_subdirectories([EXCEPT name ...]): adds every subfolder of the
# calling folder that has a CMakeLists.txt, in name order.
function(velmo_add_subdirectories)
  cmake_parse_arguments(S "" "" "EXCEPT" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(NOT child IN_LIST S_EXCEPT AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
