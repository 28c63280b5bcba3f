# Debian's hardening flags, as dpkg-buildflags gives them to a package build with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all: _FORTIFY_SOURCE=2, -fstack-protector-strong,
# -Wformat -Werror=format-security, -Wl,-z,relro,-z,now, and position-independent executables.
# Only the hardening part is taken: the optimisation and debug flags stay the build type's, and
# _FORTIFY_SOURCE (which needs an optimised build) is left out of Debug builds. The sanitizer and
# fuzzing presets turn ORVO_HARDENING off. Where dpkg-buildflags is missing the same flags are used.

include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

set(_orvo_cppflags "-D_FORTIFY_SOURCE=2")
set(_orvo_cxxflags "-fstack-protector-strong -Wformat -Werror=format-security")
set(_orvo_ldflags "-Wl,-z,relro -Wl,-z,now")
find_program(ORVO_DPKG_BUILDFLAGS dpkg-buildflags)
if(ORVO_DPKG_BUILDFLAGS)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${ORVO_DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _status)
    if(_status EQUAL 0)
      string(TOLOWER ${kind} _name)
      set(_orvo_${_name} "${_flags}")
    endif()
  endforeach()
endif()

separate_arguments(_orvo_cppflags UNIX_COMMAND "${_orvo_cppflags}")
separate_arguments(_orvo_cxxflags UNIX_COMMAND "${_orvo_cxxflags}")
separate_arguments(_orvo_ldflags UNIX_COMMAND "${_orvo_ldflags}")
foreach(flag IN LISTS _orvo_cppflags _orvo_cxxflags)
  if(flag MATCHES "^-D_FORTIFY_SOURCE")
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
  elseif(flag MATCHES "^-(O|g|ffile-prefix-map|fdebug-prefix-map|Wdate-time)")
    # the build type's, or about reproducible package builds only
  else()
    add_compile_options(${flag})
  endif()
endforeach()
foreach(flag IN LISTS _orvo_ldflags)
  if(NOT flag MATCHES "^-(O|g)")
    add_link_options(${flag})
  endif()
endforeach()
