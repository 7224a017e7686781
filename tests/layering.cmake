# The include roots hold the layering, and these tests show the compiler
# doing it: each compiles a one-line source that includes one header, with
# exactly the include directories and definitions the named target's own
# sources get. A header the target may not use must be refused as not found;
# a header it may use must compile, so that a refusal means the root is
# missing, not that the probe itself is broken.
function(layering_probe target outcome header)
  string(MAKE_C_IDENTIFIER "${header}" id)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/layering/${target}_${id}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "#include \"@header@\"\n" @ONLY)
  # Without the empty items that conditional usage requirements leave.
  set(dirs "$<FILTER:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,INCLUDE,.>")
  set(defs "$<FILTER:$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>,INCLUDE,.>")
  set(name layering.${target}.${outcome}.${id})
  add_test(NAME ${name}
           COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only
                   "$<$<BOOL:${dirs}>:-I$<JOIN:${dirs},;-I>>"
                   "$<$<BOOL:${defs}>:-D$<JOIN:${defs},;-D>>" ${source}
           COMMAND_EXPAND_LISTS)
  if(outcome STREQUAL "refuses")
    string(REPLACE "." "\\." pattern "${header}")
    # gcc: "x.hpp: No such file or directory"; clang: "'x.hpp' file not found".
    set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION
                                            "${pattern}(: No such file|' file not found)")
  elseif(NOT outcome STREQUAL "accepts")
    message(FATAL_ERROR "layering_probe: accepts or refuses, not ${outcome}")
  endif()
endfunction()

# Dependencies point one way: app -> web, explorer; explorer -> web, ssh;
# every area -> base. internal/ is its area's, its tests' and its fuzz
# targets' alone.
layering_probe(quillmere_base refuses web/http.hpp)
layering_probe(quillmere_web accepts base/result.hpp)
layering_probe(quillmere_web refuses explorer/apps.hpp)
layering_probe(quillmere_web refuses ssh/connection.hpp)
layering_probe(quillmere_web accepts internal/pipeline.hpp)
layering_probe(quillmere_ssh accepts internal/session_loop.hpp)
layering_probe(quillmere_ssh refuses web/http.hpp)
layering_probe(quillmere_ssh refuses explorer/apps.hpp)
layering_probe(quillmere_explorer accepts ssh/connection.hpp)
layering_probe(quillmere_explorer accepts web/server.hpp)
layering_probe(quillmere_explorer accepts explorer/version.hpp)
layering_probe(quillmere_explorer refuses internal/session_loop.hpp)
layering_probe(quillmere_explorer refuses ssh/internal/session_loop.hpp)
layering_probe(quillmere_explorer refuses internal/pipeline.hpp)
layering_probe(quillmere_explorer refuses web/internal/pipeline.hpp)
layering_probe(quillmere_explorer refuses app/window.hpp)
layering_probe(quillmere_explorer accepts internal/registry.hpp)
layering_probe(quillmere_app accepts explorer/apps.hpp)
layering_probe(quillmere_app refuses ssh/connection.hpp)
layering_probe(quillmere_app refuses internal/registry.hpp)
layering_probe(quillmere_app refuses internal/session_loop.hpp)
layering_probe(quillmere_app refuses internal/security.hpp)
if(TARGET ssh_tests AND TARGET explorer_tests)
  layering_probe(ssh_tests accepts internal/sftp_codec.hpp)
  layering_probe(explorer_tests refuses internal/sftp_codec.hpp)
  layering_probe(explorer_tests accepts internal/registry.hpp)
endif()
if(TARGET web_tests AND TARGET explorer_tests)
  layering_probe(web_tests accepts internal/anti_forgery.hpp)
  layering_probe(explorer_tests refuses internal/anti_forgery.hpp)
endif()
