# Include roots: each layer publishes one root of its own,
# <build>/include/<name>, holding a single link <prefix> -> its source folder
# (prefix: the folder's path below lib/, or below the top outside lib/, as
# the includes name it: zvapi/core, util, cm, commands/lib). A target sees
# only the roots of itself and the layers it links, so a header of a higher
# layer is not found (scripts/check-layers.sh checks the finer rules).
function(zorv_include_root name out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^lib/" "" prefix "${rel}")
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  get_filename_component(parent ${root}/${prefix} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${root}/${prefix})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${prefix} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
  set(${out}_link ${root}/${prefix} PARENT_SCOPE)
endfunction()

# zorv_layer(NAME [DEPS ...] [EXCLUDE subdir ...]): a library made of every
# .cpp in the current source directory and its subfolders, but for the
# subfolders named by EXCLUDE (an interface library while it has none).
# It publishes its include root (above) and those of its DEPS.
function(zorv_layer name)
  cmake_parse_arguments(Z "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(x ${Z_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${x}/")
  endforeach()
  zorv_include_root(${name} root)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${root})
  # File names in traces and fatal messages stay the source paths.
  target_compile_options(${name} ${scope} "-fmacro-prefix-map=${root_link}=${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${name} ${scope} ${Z_DEPS} Threads::Threads)
endfunction()

# zorv_tests(NAME LIBS ...): one GoogleTest program of every .cpp in the
# current source directory. It sees the include roots of LIBS and tests/.
function(zorv_tests name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  # The tests' own code is compiled lightly (it is mostly template-heavy
  # assertions around calls into the optimised libraries): that more than
  # halves the build of the test programs.
  target_compile_options(${name} PRIVATE ${ZORV_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # ZORV_TEST_ENV_MOD, set by the calling folder to one change of the
  # ENVIRONMENT_MODIFICATION form ("NAME=set:value"), applies to its tests.
  set(extra)
  if(ZORV_TEST_ENV_MOD)
    set(extra ENVIRONMENT_MODIFICATION "${ZORV_TEST_ENV_MOD}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ${extra} ENVIRONMENT "ZORV_TEST_SRC=${PROJECT_SOURCE_DIR};ZORV_BUILD=${PROJECT_BINARY_DIR}")
endfunction()
