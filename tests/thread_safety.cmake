# Every mutex is a base::Mutex whose members the thread-safety analysis
# knows, and these tests show the analysis holding each one: each compiles
# a copy of a source with one lock taken out, the first MutexLock after
# `anchor`, with the named target's include directories and definitions,
# and must be refused for touching guarded state without its mutex. The
# thread-safety build (clang) compiles the sources as they are, which shows
# the copies differ from them in that lock alone. Clang does not analyse
# constructors and destructors, so each anchor names another function.
function(lock_probe name target source anchor)
  set(path ${PROJECT_SOURCE_DIR}/${source})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(READ ${path} text)
  string(FIND "${text}" "${anchor}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "lock_probe ${name}: ${source} has no \"${anchor}\"")
  endif()
  string(SUBSTRING "${text}" ${at} -1 rest)
  string(REGEX MATCH "\n[^\n]*MutexLock [^\n]*" lock "${rest}")
  if(NOT lock)
    message(FATAL_ERROR "lock_probe ${name}: no MutexLock after \"${anchor}\" in ${source}")
  endif()
  string(SUBSTRING "${text}" 0 ${at} head)
  string(FIND "${rest}" "${lock}" lock_at)
  string(LENGTH "${lock}" lock_length)
  math(EXPR after "${lock_at} + ${lock_length}")
  string(SUBSTRING "${rest}" 0 ${lock_at} before_lock)
  string(SUBSTRING "${rest}" ${after} -1 after_lock)
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/lock_probes/${name}.cpp)
  file(WRITE ${probe} "${head}${before_lock}${after_lock}")

  get_filename_component(folder ${path} DIRECTORY)
  set(dirs "$<FILTER:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,INCLUDE,.>")
  set(defs "$<FILTER:$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>,INCLUDE,.>")
  add_test(NAME thread_safety.${name}
           COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -Wthread-safety
                   -Werror=thread-safety -iquote ${folder}
                   "$<$<BOOL:${dirs}>:-I$<JOIN:${dirs},;-I>>"
                   "$<$<BOOL:${defs}>:-D$<JOIN:${defs},;-D>>" ${probe}
           COMMAND_EXPAND_LISTS)
  set_tests_properties(thread_safety.${name} PROPERTIES PASS_REGULAR_EXPRESSION
                                                        "requires holding mutex")
endfunction()

# Only clang has the analysis; the thread-safety preset's build runs these.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  lock_probe(body_queue quillmere_web src/web/body.cpp "bool BodyQueue::consumer_closed()")
  lock_probe(session_store quillmere_web src/web/sessions.cpp "void SessionStore::forget(")
  lock_probe(exchange_worker quillmere_web src/web/server.cpp "void Exchange::start_worker()")
  lock_probe(diag_channel quillmere_web src/web/peer_owner.cpp "void prepare_peer_owner()")
  lock_probe(connection_registry quillmere_explorer src/explorer/registry.cpp
             "std::size_t ConnectionRegistry::size()")
  lock_probe(profile_store quillmere_explorer src/explorer/profile.cpp
             "ProfileStore::load_profiles()")
  lock_probe(secret_service_store quillmere_explorer
             src/explorer/credentials_secret_service.cpp "Outcome run(")
  lock_probe(memory_credentials quillmere_explorer src/explorer/credentials_memory.cpp
             "erase(const std::string& account) override")
  lock_probe(terminal_watcher quillmere_explorer src/explorer/terminal_view.cpp
             "void stop()")
  lock_probe(picked_files quillmere_explorer src/explorer/picked_files.cpp
             "std::shared_ptr<PickedFile> find(")
endif()
