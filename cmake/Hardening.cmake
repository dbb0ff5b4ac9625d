# SPDX-License-Identifier: MIT
# Hardening for every build: stack protector and clash protection, control-flow
# protection, fortified libc calls, PIE, full RELRO with immediate binding.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

function(ravelto_enable_hardening)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON PARENT_SCOPE)

  foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "RAVELTO_HAS${flag}" var)
    check_cxx_compiler_flag(${flag} ${var})
    if(${var})
      add_compile_options(${flag})
    endif()
  endforeach()

  # Fortify needs optimisation, and under AddressSanitizer the checked libc
  # variants it calls bypass some of ASan's interceptors, hiding the overflows
  # ASan would report.
  if(NOT RAVELTO_SANITIZE MATCHES "address")
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()

  add_link_options(LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)
endfunction()
