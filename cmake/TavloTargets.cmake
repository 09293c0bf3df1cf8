# Helpers shared by every folder of the project.
#
# tavlo_warnings(<target>)      our warning set, errors in our own code
# tavlo_library(<target> DIRS <dir>... [INCLUDE_ROOT <dir>] [LIBS <lib>...] [PRIVATE_LIBS <lib>...])
#     A shared library from every .cpp/.h below the given folders (tests/ folders excluded).
#     INCLUDE_ROOT is the folder includes are written against (default: the parent of the
#     library's folder, so "#include \"core/Dispatch.h\"" or "#include \"Palettor/Classes/X.h\"").
# tavlo_test(<name> SOURCES <file>... LIBS <lib>... LABELS <label>... [ENV <k=v>...])
#     A QtTest executable registered with CTest under the given labels.

function(tavlo_warnings target)
  # The fuzz build uses another compiler, whose warnings differ: they are not errors there.
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<NOT:$<BOOL:${TAVLO_FUZZ}>>:-Werror>
                         -Wno-unused-parameter -Wno-missing-field-initializers)
endfunction()

function(tavlo_library target)
  cmake_parse_arguments(L "" "INCLUDE_ROOT" "DIRS;LIBS;PRIVATE_LIBS;EXCLUDE" ${ARGN})
  set(sources)
  foreach(d IN LISTS L_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c
         ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.qrc)
    list(FILTER found EXCLUDE REGEX "/tests/")
    list(APPEND sources ${found})
  endforeach()
  foreach(ex IN LISTS L_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ex}")
  endforeach()
  add_library(${target} SHARED ${sources})
  if(NOT L_INCLUDE_ROOT)
    get_filename_component(L_INCLUDE_ROOT ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  endif()
  target_include_directories(${target} PUBLIC ${L_INCLUDE_ROOT})
  target_link_libraries(${target} PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  set_target_properties(${target} PROPERTIES AUTORCC ON
                        INSTALL_RPATH "$ORIGIN")
  tavlo_warnings(${target})
  install(TARGETS ${target} LIBRARY DESTINATION ${TAVLO_INSTALL_LIBDIR})
endfunction()

function(tavlo_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE TestSupport Qt6::Test ${T_LIBS})
  tavlo_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  set(env "QT_QPA_PLATFORM=offscreen")
  if("x11" IN_LIST T_LABELS OR "e2e" IN_LIST T_LABELS)
    set(env "")
  endif()
  if("web" IN_LIST T_LABELS)
    list(APPEND env "QTWEBENGINE_DISABLE_SANDBOX=1"
         "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --no-sandbox")
  endif()
  list(APPEND env "TAVLO_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}" ${T_ENV})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "${env}"
                       TIMEOUT 300)
  # Tests on the shared X display (and the sound server beside it) draw, grab and move the
  # pointer: they take turns, while the others run in parallel.
  if("x11" IN_LIST T_LABELS OR "e2e" IN_LIST T_LABELS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK test_display)
  endif()
endfunction()
