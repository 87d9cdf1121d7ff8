# What makes a build cheaper without changing what it builds: a compiler
# cache and a faster linker, each used only where the machine has it.
# Precompiled headers were measured and left out: with GoogleTest, nlohmann
# json and the standard library precompiled, a test's compile took as long
# or longer (-O2 -g: 0.98-1.10x; ASan -O0: 0.99-1.35x), since code generation
# and template instantiation, not parsing, dominate it.

option(VELMO_CCACHE "Compile through ccache when it is installed" ON)
option(VELMO_FAST_LINKER "Link with mold or lld when the compiler can" ON)

if(VELMO_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(VELMO_CCACHE_PROGRAM ccache)
  if(VELMO_CCACHE_PROGRAM)
    # Paths below the source tree are hashed relative to it and the build
    # folder is left out of the hash, so clones in other folders share the
    # cache (a hit's debug information then names the folder that filled it;
    # its file and line tables stay relative). A fresh clone's files are
    # seconds old, which ccache would otherwise take as still being written.
    set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
        "CCACHE_SLOPPINESS=include_file_mtime,include_file_ctime" ${VELMO_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  endif()
endif()

if(VELMO_FAST_LINKER)
  include(CheckLinkerFlag)
  foreach(linker mold lld)
    string(MAKE_C_IDENTIFIER "VELMO_LINKER_${linker}_${CMAKE_CXX_COMPILER_ID}" probe)
    check_linker_flag(CXX -fuse-ld=${linker} ${probe})
    if(${probe})
      add_link_options(-fuse-ld=${linker})
      break()
    endif()
  endforeach()
endif()

# Line tables only: backtraces and sanitizer reports keep their files and
# lines, and the compiler skips the variable tracking and type information
# that take a fifth of a test's compile. For throwaway trees (scripts/test.sh).
option(VELMO_LINE_TABLES_ONLY "Debug information as line tables only" OFF)
if(VELMO_LINE_TABLES_ONLY)
  add_compile_options(-g1)
endif()
