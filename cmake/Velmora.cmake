# A target's sources compile in batches: most of a unit's time goes to the
# same Qt, GoogleTest and standard headers, which a batch parses once. A
# source whose file-local names clash with a neighbour's is listed in
# cmake/UnitySkip.cmake and compiles alone.
option(VELMORA_UNITY_BUILD "Compile each library's and test folder's sources in batches" ON)
include(${CMAKE_CURRENT_LIST_DIR}/UnitySkip.cmake)
# A renamed source keeps its clash under its new name.
foreach(source IN LISTS VELMORA_UNITY_SKIP)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${source})
    message(FATAL_ERROR "cmake/UnitySkip.cmake lists ${source}, which is gone: list what took its place")
  endif()
endforeach()
function(velmora_batch_sources target)
  if(NOT VELMORA_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # A test fixture in an anonymous namespace is fine in a batch too.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    if(relative IN_LIST VELMORA_UNITY_SKIP)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# One static library per source folder. Sources are globbed so that adding a
# file needs no CMake edit; dependencies are declared explicitly and point
# down the layer list only: a library links only libraries defined before it.
# A folder may hold a second library for a path that the application does
# not take: SOURCES names its files and subfolders (relative to the folder),
# and the folder's first library leaves them out with EXCLUDE.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS;SOURCES;EXCLUDE" ${ARGN})
  set(folder ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_SOURCES)
    set(sources)
    foreach(item IN LISTS ARG_SOURCES)
      if(IS_DIRECTORY ${folder}/${item})
        file(GLOB_RECURSE found CONFIGURE_DEPENDS ${folder}/${item}/*.cpp ${folder}/${item}/*.h)
        list(APPEND sources ${found})
      elseif(EXISTS ${folder}/${item})
        list(APPEND sources ${folder}/${item})
      else()
        message(FATAL_ERROR "${name} lists ${item}, which is not in ${folder}")
      endif()
    endforeach()
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/*.h)
  endif()
  foreach(item IN LISTS ARG_EXCLUDE)
    if(NOT EXISTS ${folder}/${item})
      message(FATAL_ERROR "${name} leaves out ${item}, which is not in ${folder}")
    endif()
    string(REGEX REPLACE "([][+.*()^$])" "\\\\\\1" pattern "${folder}/${item}")
    list(FILTER sources EXCLUDE REGEX "^${pattern}(/|$)")
  endforeach()
  foreach(dep IN LISTS ARG_DEPS)
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${name} links ${dep}, which is not above it in the layer list")
    endif()
  endforeach()
  if(NOT sources MATCHES "\\.cpp")
    # A folder whose first sources are still to come.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  velmora_batch_sources(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_LIBS})
endfunction()

# One GoogleTest executable per test folder, labelled with the folder's name.
# E2E names the suites (gtest filter patterns) that run the product against
# an outside peer across processes; they also carry the label "e2e".
function(velmora_test_folder folder)
  cmake_parse_arguments(ARG "" "LOCK" "DEPS;LABELS;E2E;SERIAL;EXECUTABLE;DEVICE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.h)
  if(NOT sources)
    return()
  endif()
  set(target ${folder}Tests)
  add_executable(${target} ${sources})
  velmora_batch_sources(${target})
  # Test code is glue over the optimised libraries: at -Og it compiles in
  # half the time of -O2 and its own loops still run at a fair speed.
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
  target_link_libraries(${target} PRIVATE VelmoraTestSupport ${ARG_DEPS})
  set(local_filter "*")
  set(e2e_suites ${ARG_E2E})
  if(ARG_E2E)
    list(TRANSFORM ARG_E2E APPEND ".*")
    list(JOIN ARG_E2E ":" e2e_filter)
    set(local_filter "*-${e2e_filter}")
    gtest_discover_tests(${target}
      TEST_FILTER "${e2e_filter}" TEST_LIST ${target}_E2E
      DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
  gtest_discover_tests(${target}
    TEST_FILTER "${local_filter}" TEST_LIST ${target}_LOCAL
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  # Properties whose values are lists do not survive gtest_discover_tests,
  # so CTest sets them once both lists are known.
  set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
  set(common [[ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELMORA_TEST_PYTHON=/usr/bin/python3" TIMEOUT 300]])
  # LOCK: the folder's tests share something machine-wide and run one at a time.
  if(ARG_LOCK)
    string(APPEND common " RESOURCE_LOCK ${ARG_LOCK}")
  endif()
  set(labels ${folder} ${ARG_LABELS})
  file(WRITE ${properties_file} "
foreach(name IN LISTS ${target}_LOCAL)
  set_tests_properties(\"\${name}\" PROPERTIES LABELS \"${labels}\" ${common})
endforeach()
foreach(name IN LISTS ${target}_E2E)
  set_tests_properties(\"\${name}\" PROPERTIES LABELS \"${labels};e2e\" ${common})
endforeach()
")
  # SERIAL: suites whose peers answer within the product's own short
  # deadlines; they run alone rather than beside a loaded machine's others.
  foreach(suite IN LISTS ARG_SERIAL)
    file(APPEND ${properties_file} "
foreach(name IN LISTS ${target}_E2E ${target}_LOCAL)
  if(name MATCHES \"^${suite}\\\\.\")
    set_tests_properties(\"\${name}\" PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
")
  endforeach()
  # EXECUTABLE: suites that start velmora itself, whose agent endpoint has
  # the fixed port 9610; they take turns with it.
  # DEVICE: suites that start the bring-up, which ends this user's left-over
  # iproxy and xcodebuild by name and port; they take turns with the Device
  # tests, whose stand-ins those names would match.
  set(locked_suites ${ARG_EXECUTABLE} ${ARG_DEVICE})
  list(REMOVE_DUPLICATES locked_suites)
  foreach(suite IN LISTS locked_suites)
    set(locks ${ARG_LOCK})
    if(suite IN_LIST ARG_EXECUTABLE)
      list(APPEND locks velmora-agent-port)
    endif()
    if(suite IN_LIST ARG_DEVICE)
      list(APPEND locks velmora-device-processes)
    endif()
    file(APPEND ${properties_file} "
foreach(name IN LISTS ${target}_E2E ${target}_LOCAL)
  if(name MATCHES \"^${suite}\\\\.\")
    set_tests_properties(\"\${name}\" PROPERTIES RESOURCE_LOCK \"${locks}\")
  endif()
endforeach()
")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
  # The lists are written by hand: a suite renamed or added must not lose
  # its label and its locks unseen.
  set(list_arguments)
  set(ARG_E2E ${e2e_suites})
  foreach(kind E2E SERIAL EXECUTABLE DEVICE)
    list(JOIN ARG_${kind} "|" joined)
    list(APPEND list_arguments "-D${kind}=${joined}")
  endforeach()
  add_test(NAME ${target}SuiteLists COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> ${list_arguments} -P
                                            ${PROJECT_SOURCE_DIR}/cmake/CheckSuiteLists.cmake)
  set_tests_properties(${target}SuiteLists PROPERTIES LABELS "${folder};build" ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
                                                      TIMEOUT 120)
endfunction()
