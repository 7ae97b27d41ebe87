# The whole tree, the tests and their fixtures built under sanitizers:
#   -DOMBRIX_SANITIZE=address,undefined   or   -DOMBRIX_SANITIZE=thread
# Every report is fatal, so that a test that meets one fails.
set(OMBRIX_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined or thread)")
set(OMBRIX_SANITIZER_RUNTIME "")
if(OMBRIX_SANITIZE)
  if(OMBRIX_FUZZ)
    message(FATAL_ERROR "OMBRIX_FUZZ brings its own sanitizers: leave OMBRIX_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=${OMBRIX_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${OMBRIX_SANITIZE})
  # A report names functions, files and lines, which line tables alone give;
  # the full debug information of an instrumented file cost as much to make
  # as all the rest of its compile (74.6 against 39.8 CPU-seconds for one test).
  add_compile_options(-g1)
  # And -O1, as the sanitizers' own guides advise: it keeps the reports'
  # stacks whole and took a third off each file's compile (commands.cpp: 21.7
  # against 14.1 CPU-seconds under ASan and UBSan).
  add_compile_options(-O1)
  # The program's copies of inline functions (the standard library's among
  # them) stay out of its dynamic symbols. Otherwise a library with a copy of
  # its own is bound to the program's instrumented one: the web view's
  # JavaScript engine released its own shared_ptr control blocks through the
  # program's _M_release_last_use_cold, whose vptr check cannot see the
  # engine's hidden type information, called the vptr invalid and ended the
  # program in the middle of a test's request.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
  # Asio's handlers end in a memory fence, which TSan does not model; GCC
  # warns of each. The handoffs around them are made under the scheduler's
  # mutex, which TSan sees, so the warning says nothing about our code.
  if(OMBRIX_SANITIZE MATCHES "thread")
    add_compile_options(-Wno-tsan)
  endif()
  # ASan's instrumentation changes what GCC's flow analysis sees, and two of
  # its warnings then fire falsely inside Boost (Beast's optional content
  # length, Asio's coroutine frames); the ordinary build keeps them.
  if(OMBRIX_SANITIZE MATCHES "address")
    add_compile_options(-Wno-maybe-uninitialized $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
  endif()
  if(OMBRIX_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  # A library given to a program through LD_PRELOAD loads before the
  # program's own libraries, the sanitizer runtime among them; the runtime
  # must come first, so the tests preload it ahead of the simulated camera.
  if(OMBRIX_SANITIZE MATCHES "address")
    set(runtime libasan.so)
  elseif(OMBRIX_SANITIZE MATCHES "thread")
    set(runtime libtsan.so)
  endif()
  if(runtime)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
      OUTPUT_VARIABLE OMBRIX_SANITIZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(OMBRIX_SANITIZER_RUNTIME ${OMBRIX_SANITIZER_RUNTIME} REALPATH)
    if(NOT EXISTS ${OMBRIX_SANITIZER_RUNTIME})
      message(FATAL_ERROR "the compiler's ${runtime} was not found")
    endif()
  endif()
endif()
