# One static library per subsystem folder under src/, from the sources found there.
function(tessary_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  set(target tessary_${name})
  if(NOT sources)
    # An empty subsystem is still a library, so the chain of dependencies stays the same.
    set(sources ${CMAKE_BINARY_DIR}/empty_${name}.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(${target} STATIC ${sources})
  # Sources are compiled up to 16 to a unit, so that the JSON, {fmt} and library headers are parsed once
  # per batch rather than once per file.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARGN})
endfunction()

# Each folder tools/<name>/ is one stand-in executable, built into libexec/tessary/<name>; the target
# `tools` builds them all.
function(tessary_tools)
  add_custom_target(tools)
  file(GLOB dirs CONFIGURE_DEPENDS LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/tools/*)
  foreach(dir ${dirs})
    if(IS_DIRECTORY ${dir})
      get_filename_component(tool ${dir} NAME)
      file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
      if(sources)
        add_executable(tool_${tool} ${sources})
        list(LENGTH sources count)
        if(count GREATER 1)
          set_target_properties(tool_${tool} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
        endif()
        set_target_properties(tool_${tool} PROPERTIES OUTPUT_NAME ${tool}
                              RUNTIME_OUTPUT_DIRECTORY ${TESSARY_LIBEXEC_DIR})
        target_link_libraries(tool_${tool} PRIVATE tessary_archive)
        add_dependencies(tools tool_${tool})
      endif()
    endif()
  endforeach()
endfunction()

# Each folder tests/<area>/ is one GoogleTest executable, labelled with its area.
function(tessary_test_area area)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${area}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${area} ${sources})
  # Test files are compiled a few to a unit, so that GoogleTest's headers are parsed once per batch.
  set_target_properties(test_${area} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_link_libraries(test_${area} PRIVATE tessary_testsupport ${ARGN})
  gtest_discover_tests(test_${area} PROPERTIES LABELS ${area} DISCOVERY_TIMEOUT 60)
endfunction()
