# Shared build rules: warnings, sanitizers, the version stamp and test registration.

# Build types: Debug (ASan+UBSan, the test default), Tsan (ThreadSanitizer), Release (demo, benchmarks,
# embedders), Fuzz (clang with libFuzzer's coverage on every library, ASan+UBSan). A misspelt type would
# build with no flags at all, so only these and CMake's own are taken.
set(KESTREL_BUILD_TYPES Debug Tsan Release Fuzz RelWithDebInfo MinSizeRel)
set_property(CACHE CMAKE_BUILD_TYPE PROPERTY STRINGS ${KESTREL_BUILD_TYPES})
if(NOT CMAKE_BUILD_TYPE IN_LIST KESTREL_BUILD_TYPES)
    message(FATAL_ERROR "CMAKE_BUILD_TYPE '${CMAKE_BUILD_TYPE}' is none of: ${KESTREL_BUILD_TYPES}")
endif()
# The fuzz targets and the Fuzz build type's coverage flags only make sense together (cmake --preset fuzz).
if(KESTREL_FUZZ AND NOT CMAKE_BUILD_TYPE STREQUAL "Fuzz")
    message(FATAL_ERROR "KESTREL_FUZZ needs the Fuzz build type (cmake --preset fuzz)")
elseif(CMAKE_BUILD_TYPE STREQUAL "Fuzz" AND NOT KESTREL_FUZZ)
    message(FATAL_ERROR "The Fuzz build type is for the fuzz targets: configure with KESTREL_FUZZ=ON (cmake --preset fuzz)")
endif()

set(KESTREL_SANITIZE "" CACHE STRING "address (ASan+UBSan), thread (TSan) or none; empty picks by build type")
if(KESTREL_SANITIZE STREQUAL "")
    if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR CMAKE_BUILD_TYPE STREQUAL "Fuzz")
        set(KESTREL_SANITIZE address)
    elseif(CMAKE_BUILD_TYPE STREQUAL "Tsan")
        set(KESTREL_SANITIZE thread)
    else()
        set(KESTREL_SANITIZE none)
    endif()
endif()

set(CMAKE_CXX_FLAGS_TSAN "-O1 -g" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_TSAN "-O1 -g" CACHE STRING "" FORCE)
# -O1 keeps fuzz runs fast while the sanitizers still see every access; assertions stay on.
set(CMAKE_CXX_FLAGS_FUZZ "-O1 -g -fsanitize=fuzzer-no-link" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_FUZZ "-O1 -g -fsanitize=fuzzer-no-link" CACHE STRING "" FORCE)

add_compile_options(-Wall -Wextra)
# GCC 12 reports impossible overlaps inside std::string's inlined copies at -O2 and above
# (-Wrestrict on plain "text" + std::string); the checker was fixed in GCC 13.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
if(KESTREL_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(KESTREL_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

# A shared library shows only what its export macro marks (`<target>_EXPORTS` is defined while it is
# compiled); everything else, static libraries compiled into it included, stays inside.
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

# Install rules that name no component install the product itself (see KestrelPackaging.cmake).
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME runtime)

set(KESTREL_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version_note.S.in ${CMAKE_BINARY_DIR}/kestrel_version_note.S @ONLY)

# kestrel_target(<target> [PLAIN_FILE]): the house rules for a library or program we ship. Shared
# libraries and programs carry the product version as an ELF note. A shared library is named for the
# product's major version (SONAME libX.so.1), must resolve every symbol it uses when it is linked, and
# keeps the linker's own section markers out of its exports. Its file is libX.so.<full version>, with
# libX.so.1 and libX.so as links; with PLAIN_FILE the file is libX.so itself and libX.so.1 links to it,
# for the libraries of the Skein folder, which the tool's self-update replaces by their plain names.
function(kestrel_target target)
    cmake_parse_arguments(K "PLAIN_FILE" "" "" ${ARGN})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "EXECUTABLE" OR type STREQUAL "MODULE_LIBRARY")
        target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/kestrel_version_note.S)
    endif()
    if(type STREQUAL "SHARED_LIBRARY")
        if(K_PLAIN_FILE)
            set(soname lib${target}.so.${PROJECT_VERSION_MAJOR})
            set_target_properties(${target} PROPERTIES NO_SONAME ON)
            target_link_options(${target} PRIVATE LINKER:-soname,${soname})
            add_custom_command(TARGET ${target} POST_BUILD
                COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE_NAME:${target}> $<TARGET_FILE_DIR:${target}>/${soname})
        else()
            set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
        endif()
        target_link_options(${target} PRIVATE LINKER:--version-script=${KESTREL_SOURCE_DIR}/cmake/exports.map)
        # A fuzz build's libraries call into libFuzzer and clang's sanitizer runtimes, which only the
        # fuzz program carries.
        if(NOT KESTREL_FUZZ)
            target_link_options(${target} PRIVATE LINKER:--no-undefined)
        endif()
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${KESTREL_SOURCE_DIR}/cmake/exports.map)
    endif()
endfunction()

# Test labels: the road a test checks and its kind. `ctest -L update` runs the update road's tests,
# `ctest -L unit` every unit test. Tests of what all roads share (the OS layer, the reference server)
# carry only their kind. `tsan` (from the TSAN flag) marks the ThreadSanitizer run.
set(KESTREL_TEST_ROADS collection update statistics selfupdate)
set(KESTREL_TEST_KINDS unit e2e faults kills packaging)

# kestrel_test_labels(<out-var> <labels...>): checks that every label is a road or a kind and adds the
# kind `unit` when none is given, so a misspelt label fails the configuration instead of hiding a test.
function(kestrel_test_labels out)
    set(kind "")
    foreach(label IN LISTS ARGN)
        if(label IN_LIST KESTREL_TEST_KINDS)
            list(APPEND kind ${label})
        elseif(NOT label IN_LIST KESTREL_TEST_ROADS)
            message(FATAL_ERROR "Test label '${label}' is neither a road (${KESTREL_TEST_ROADS}) "
                "nor a kind (${KESTREL_TEST_KINDS})")
        endif()
    endforeach()
    set(labels ${ARGN})
    if(NOT kind)
        list(APPEND labels unit)
    endif()
    set(${out} ${labels} PARENT_SCOPE)
endfunction()

# kestrel_add_test(<name> SOURCES ... [LIBS ...] [TSAN] [LABELS road|kind ...] [TIMEOUT s]
#                  [ENVIRONMENT ...])
# Builds one googletest program and registers it with CTest. TSAN marks it for the ThreadSanitizer run;
# LABELS names its roads and kind (default kind `unit`).
function(kestrel_add_test name)
    cmake_parse_arguments(T "TSAN" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
    if(T_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "kestrel_add_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    kestrel_target(${name})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    kestrel_test_labels(labels ${T_LABELS})
    if(T_TSAN)
        list(APPEND labels tsan)
        set_property(GLOBAL APPEND PROPERTY KESTREL_TSAN_TESTS ${name})
    endif()
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${T_TIMEOUT}
        LABELS "${labels}"
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KESTREL_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/tests/data;LSAN_OPTIONS=suppressions=${KESTREL_SOURCE_DIR}/tests/sanitizer/lsan.supp:print_suppressions=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${KESTREL_SOURCE_DIR}/tests/sanitizer/tsan.supp;${T_ENVIRONMENT}")
endfunction()

# kestrel_add_unit_tests(UNITS <Unit>... [SUPPORT <source>...] [LIBS ...] [INCLUDES <dir>...]
#                        [DEFINITIONS ...] [DEPENDS <target>...] [TSAN | TSAN_UNITS <Unit>...]
#                        [LABELS ...] [TIMEOUT s] [ENVIRONMENT ...])
# One test program <folder>_<Unit> per <Unit>_test.cpp in the folder's tests/ (or in the current folder
# when it is a tests/ folder itself), <folder> being the last part of the deliverable's folder
# (platform/os -> os_LocalSocket). The units are named, not globbed, so a renamed or missing test file
# fails the build. SUPPORT sources are compiled into every program; TSAN marks every program for the
# ThreadSanitizer run, TSAN_UNITS only those named; the other arguments apply to every program as in
# kestrel_add_test.
function(kestrel_add_unit_tests)
    cmake_parse_arguments(U "TSAN" "TIMEOUT"
        "UNITS;SUPPORT;LIBS;INCLUDES;DEFINITIONS;DEPENDS;TSAN_UNITS;LABELS;ENVIRONMENT" ${ARGN})
    if(U_UNPARSED_ARGUMENTS OR NOT U_UNITS)
        message(FATAL_ERROR "kestrel_add_unit_tests: needs UNITS; unknown arguments: ${U_UNPARSED_ARGUMENTS}")
    endif()
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(test_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    if(folder STREQUAL "tests")
        get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
        get_filename_component(folder ${folder} NAME)
        set(test_dir ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    foreach(unit IN LISTS U_TSAN_UNITS)
        if(NOT unit IN_LIST U_UNITS)
            message(FATAL_ERROR "kestrel_add_unit_tests: TSAN_UNITS names ${unit}, which is not among UNITS")
        endif()
    endforeach()
    foreach(unit IN LISTS U_UNITS)
        set(name ${folder}_${unit})
        set(tsan_flag)
        if(U_TSAN OR unit IN_LIST U_TSAN_UNITS)
            set(tsan_flag TSAN)
        endif()
        set(timeout)
        if(U_TIMEOUT)
            set(timeout TIMEOUT ${U_TIMEOUT})
        endif()
        kestrel_add_test(${name} SOURCES ${test_dir}/${unit}_test.cpp ${U_SUPPORT} LIBS ${U_LIBS}
            LABELS ${U_LABELS} ENVIRONMENT "${U_ENVIRONMENT}" ${tsan_flag} ${timeout})
        if(U_INCLUDES)
            target_include_directories(${name} PRIVATE ${U_INCLUDES})
        endif()
        if(U_DEFINITIONS)
            target_compile_definitions(${name} PRIVATE ${U_DEFINITIONS})
        endif()
        if(U_DEPENDS)
            add_dependencies(${name} ${U_DEPENDS})
        endif()
    endforeach()
endfunction()

# The target `tsan-tests` builds only the test programs marked TSAN, so the ThreadSanitizer run
# compiles what it checks and nothing else.
function(kestrel_finish_test_targets)
    get_property(tests GLOBAL PROPERTY KESTREL_TSAN_TESTS)
    add_custom_target(tsan-tests)
    if(tests)
        add_dependencies(tsan-tests ${tests})
    endif()
endfunction()
