# Stops configuring with one line naming what is missing and the Debian
# package that brings it, instead of pkg-config's multi-line report or a
# component that silently drops out of the build.

# CMake wraps and decorates FATAL_ERROR text; scripts/build shows this file's
# single line instead.
function(nimbra_configure_error text)
  file(WRITE "${CMAKE_BINARY_DIR}/configure-error.txt" "${text}\n")
  message(FATAL_ERROR "${text}")
endfunction()

#   nimbra_require_modules(PREFIX "what needs it" module package [module package]...)
function(nimbra_require_modules prefix who)
  set(args ${ARGN})
  set(modules)
  set(missing)
  while(args)
    list(POP_FRONT args module package)
    list(APPEND modules ${module})
    pkg_check_modules(_nimbra_probe QUIET ${module})
    if(NOT _nimbra_probe_FOUND)
      list(APPEND missing "${module} (Debian package ${package})")
    endif()
    unset(_nimbra_probe_FOUND CACHE)
  endwhile()
  if(missing)
    list(JOIN missing ", " text)
    nimbra_configure_error("${who} cannot be built: missing ${text}; run scripts/install-deps or configure with -DNIMBRA_DESKTOP=OFF")
  endif()
  pkg_check_modules(${prefix} REQUIRED QUIET IMPORTED_TARGET ${modules})
endfunction()
