# Warnings and sanitizers for the project's own targets only: a parent project
# that adds this one, and the prebuilt libraries we link, keep their flags.
#
#   veskari_target_options(<target>)
#
# VESKARI_SANITIZE ('address;undefined' or 'thread') instruments the target
# and links the sanitizer runtime into whatever runs its code.
if(VESKARI_SANITIZE)
  string(REPLACE ";" "," _veskari_sanitizers "${VESKARI_SANITIZE}")
endif()

function(veskari_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VESKARI_SANITIZE)
    target_compile_options(${target} PRIVATE
      -fsanitize=${_veskari_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    # A static library's code is linked into its users, so they need the
    # runtime too.
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      target_link_options(${target} INTERFACE -fsanitize=${_veskari_sanitizers})
    else()
      target_link_options(${target} PRIVATE -fsanitize=${_veskari_sanitizers})
    endif()
  endif()
endfunction()
