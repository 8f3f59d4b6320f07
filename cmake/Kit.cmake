# Shared build rules of the kit.

set(KIT_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(KIT_WERROR)
  list(APPEND KIT_WARNINGS -Werror)
endif()

if(KIT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KIT_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Compile flags for image code: the specified bits depend on separate rounding.
set(KIT_IMAGE_FLAGS -ffp-contract=off -fno-fast-math)

# Where an install puts the kit: every library in one folder (they find each other through $ORIGIN), the
# public headers in a folder of their own. Both are relative to the install prefix.
set(KIT_INSTALL_LIBDIR "${CMAKE_INSTALL_LIBDIR}/kov-camera-kit")
set(KIT_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/kov-camera-kit")

# Public headers lie under kov/<area>/ with the namespace kov::<area> (kov/demosaic/, kov/imaging/, ...).
# Only these first areas keep their flat kov/*.h headers.
set(KIT_FLAT_HEADER_AREAS platform core/common core/sync_table_protocol sim usb/driver usb/hotplug_monitor
  imaging/color_processing)

# kit_public_headers(<target> <folder>): an INTERFACE target <target>_headers carrying the include folder
# (which holds kov/...), linked PUBLIC by <target>; installed unless NO_INSTALL is given.
function(kit_public_headers target dir)
  cmake_parse_arguments(K "NO_INSTALL" "" "LINKS" ${ARGN})
  file(GLOB flat RELATIVE "${dir}" "${dir}/kov/*.h")
  file(RELATIVE_PATH area "${PROJECT_SOURCE_DIR}" "${dir}")
  string(REGEX REPLACE "/include$" "" area "${area}")
  if(flat AND NOT K_NO_INSTALL AND NOT area IN_LIST KIT_FLAT_HEADER_AREAS)
    message(FATAL_ERROR "${area}: public headers go under include/kov/<area>/ with the namespace "
      "kov::<area>, not directly in include/kov/: ${flat}")
  endif()
  add_library(${target}_headers INTERFACE)
  target_include_directories(${target}_headers INTERFACE "${dir}")
  if(K_LINKS)
    target_link_libraries(${target}_headers INTERFACE ${K_LINKS})
  endif()
  target_link_libraries(${target} PUBLIC ${target}_headers)
  # A folder shared by two libraries (a library and its companion) is installed once.
  get_property(installed GLOBAL PROPERTY KIT_INSTALLED_HEADER_DIRS)
  if(NOT K_NO_INSTALL AND NOT dir IN_LIST installed)
    set_property(GLOBAL APPEND PROPERTY KIT_INSTALLED_HEADER_DIRS "${dir}")
    install(DIRECTORY "${dir}/" DESTINATION "${KIT_INSTALL_INCLUDEDIR}" FILES_MATCHING PATTERN "*.h")
  endif()
endfunction()

# kit_library(<name> SOURCES ... [LINKS ...] [INCLUDES ...] [HEADERS dir] [HEADER_LINKS ...] [OUTPUT_DIR dir]
#             [NO_PLATFORM])
# A shared library lib<name>.so: hidden visibility, RUNPATH $ORIGIN, symbolic function binding,
# linked with the platform layer unless NO_PLATFORM is given. Its public include folder (HEADERS, by
# default the folder's include/ when there is one) becomes the INTERFACE target <name>_headers, which
# tests and examples link instead of naming folders; HEADER_LINKS are header targets those headers need.
# A library built into the kit's output folder is a deliverable: installed with its headers. A library
# with an OUTPUT_DIR of its own (tests, variants) is neither installed nor given a header target.
function(kit_library name)
  cmake_parse_arguments(K "NO_PLATFORM" "OUTPUT_DIR;HEADERS" "SOURCES;LINKS;INCLUDES;DEFINES;OPTIONS;HEADER_LINKS"
    ${ARGN})
  add_library(${name} SHARED ${K_SOURCES})
  target_compile_options(${name} PRIVATE ${KIT_WARNINGS} ${K_OPTIONS})
  target_compile_definitions(${name} PRIVATE KOV_BUILDING_LIBRARY ${K_DEFINES}
    MAKER_USB_VENDOR_ID=${MAKER_USB_VENDOR_ID})
  target_include_directories(${name} PRIVATE ${K_INCLUDES})
  if(NOT K_NO_PLATFORM)
    target_link_libraries(${name} PRIVATE kov_platform)
  endif()
  target_link_libraries(${name} PRIVATE ${K_LINKS})
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic-functions -Wl,--no-undefined -Wl,--enable-new-dtags)
  set_target_properties(${name} PROPERTIES
    PREFIX "lib" BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN" SKIP_BUILD_RPATH OFF
    BUILD_WITH_INSTALL_RPATH ON)
  if(K_OUTPUT_DIR)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${K_OUTPUT_DIR}")
    return()
  endif()
  if(NOT K_HEADERS AND IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/include")
    set(K_HEADERS "${CMAKE_CURRENT_SOURCE_DIR}/include")
  endif()
  if(K_HEADERS)
    kit_public_headers(${name} "${K_HEADERS}" LINKS ${K_HEADER_LINKS})
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION "${KIT_INSTALL_LIBDIR}")
endfunction()

# kit_static_library(<name> SOURCES ... [LINKS ...] [INCLUDES ...] [HEADERS dir] [DEFINES ...] [OPTIONS ...])
# Code compiled into the libraries that link it (hidden, never exported), and a unit that tests link alone.
# LINKS are PUBLIC. HEADERS as for kit_library (its headers are installed: the libraries' public headers
# use them).
function(kit_static_library name)
  cmake_parse_arguments(K "" "HEADERS" "SOURCES;LINKS;INCLUDES;DEFINES;OPTIONS;HEADER_LINKS" ${ARGN})
  add_library(${name} STATIC ${K_SOURCES})
  target_compile_options(${name} PRIVATE ${KIT_WARNINGS} ${K_OPTIONS})
  target_compile_definitions(${name} PRIVATE KOV_BUILDING_LIBRARY ${K_DEFINES}
    MAKER_USB_VENDOR_ID=${MAKER_USB_VENDOR_ID})
  target_include_directories(${name} PRIVATE ${K_INCLUDES})
  target_link_libraries(${name} PUBLIC ${K_LINKS})
  if(K_HEADERS)
    kit_public_headers(${name} "${K_HEADERS}" LINKS ${K_HEADER_LINKS})
  endif()
endfunction()

# kit_variant_library(<target> <output name> <dir> SOURCES ... [DEFINES ...] [LINKS ...])
# A test-only variant of a library, built under another target name into a folder of its own.
function(kit_variant_library target outname dir)
  cmake_parse_arguments(K "NO_PLATFORM" "" "SOURCES;LINKS;INCLUDES;DEFINES;OPTIONS" ${ARGN})
  set(extra)
  if(K_NO_PLATFORM)
    set(extra NO_PLATFORM)
  endif()
  kit_library(${target} ${extra} SOURCES ${K_SOURCES} LINKS ${K_LINKS} INCLUDES ${K_INCLUDES}
    DEFINES ${K_DEFINES} OPTIONS ${K_OPTIONS} OUTPUT_DIR "${dir}")
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${outname})
endfunction()

# kit_test_folder(<name> LIBS target...): a folder of its own, ${KIT_TEST_FOLDERS}/<name>, holding copies of
# the libraries of the given targets (the platform layer is always copied). A test process that loads its
# libraries from that folder by path sees exactly these libraries, since every one of them has RUNPATH $ORIGIN.
set(KIT_TEST_FOLDERS "${CMAKE_BINARY_DIR}/test_folders")
function(kit_test_folder name)
  cmake_parse_arguments(K "" "" "LIBS" ${ARGN})
  set(dir "${KIT_TEST_FOLDERS}/${name}")
  set(cmds COMMAND ${CMAKE_COMMAND} -E rm -rf "${dir}" COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}")
  foreach(t kov_platform ${K_LIBS})
    list(APPEND cmds COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${t}>" "${dir}/")
  endforeach()
  add_custom_target(test_folder_${name} ALL ${cmds} DEPENDS kov_platform ${K_LIBS} VERBATIM)
endfunction()

# kit_test(<name> SOURCES ... [LINKS ...] [ENV ...] [STANDALONE] [FOLDER <test folder>] [LABELS ...] [DEPENDS ...])
# A GoogleTest program run by ctest. By default it links the platform layer and finds the kit's libraries
# in the output folder. A STANDALONE test links nothing of the kit and has no run path: it loads its
# libraries by absolute path from a folder of kit_test_folder(), so it sees exactly what that folder holds.
# FOLDER names that folder: the test is standalone, built after the folder, and TEST_FOLDER holds its path.
function(kit_test name)
  cmake_parse_arguments(K "STANDALONE" "TIMEOUT;FOLDER" "SOURCES;LINKS;INCLUDES;DEFINES;ENV;LABELS;DEPENDS" ${ARGN})
  if(K_FOLDER)
    set(K_STANDALONE ON)
    list(APPEND K_DEFINES TEST_FOLDER="${KIT_TEST_FOLDERS}/${K_FOLDER}")
    list(APPEND K_DEPENDS test_folder_${K_FOLDER})
  endif()
  add_executable(${name} ${K_SOURCES})
  # GCC 12 at -O3 reports false array-bounds/overflow/overread/restrict warnings inside inlined std::vector and
  # std::string code of test helpers; the sanitizer build checks those accesses for real.
  target_compile_options(${name} PRIVATE ${KIT_WARNINGS}
    $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict>)
  target_compile_definitions(${name} PRIVATE KIT_OUTPUT_DIR="${KIT_OUTPUT_DIR}"
    KIT_TEST_FOLDERS="${KIT_TEST_FOLDERS}" MAKER_USB_VENDOR_ID=${MAKER_USB_VENDOR_ID} ${K_DEFINES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${K_INCLUDES})
  if(NOT K_STANDALONE)
    target_link_libraries(${name} PRIVATE kov_platform)
  endif()
  target_link_libraries(${name} PRIVATE ${K_LINKS} GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS} Threads::Threads)
  target_link_options(${name} PRIVATE -Wl,--enable-new-dtags)
  if(K_STANDALONE)
    set_target_properties(${name} PROPERTIES SKIP_BUILD_RPATH ON)
  else()
    set_target_properties(${name} PROPERTIES BUILD_RPATH "${KIT_OUTPUT_DIR}")
  endif()
  if(K_DEPENDS)
    add_dependencies(${name} ${K_DEPENDS})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT K_TIMEOUT)
    set(K_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${K_TIMEOUT} ENVIRONMENT "${K_ENV}")
  if(K_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${K_LABELS}")
  endif()
endfunction()
