# SPDX-License-Identifier: MIT
# ravelto::build_flags: what every target of the project is built with, so that
# a target's flags can be read from the target. Warnings; the sanitizers asked
# for; hardening (stack protector and clash protection, control-flow protection,
# fortified libc calls, PIE, full RELRO with immediate binding); coverage
# feedback for the fuzzer; and the one include root, the source root.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)

add_library(ravelto_build_flags INTERFACE)
add_library(ravelto::build_flags ALIAS ravelto_build_flags)

target_include_directories(ravelto_build_flags INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(ravelto_build_flags INTERFACE -Wall -Wextra -Wpedantic)
set_property(TARGET ravelto_build_flags PROPERTY INTERFACE_POSITION_INDEPENDENT_CODE ON)

if(RAVELTO_SANITIZE)
  target_compile_options(ravelto_build_flags INTERFACE
                         -fsanitize=${RAVELTO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(ravelto_build_flags INTERFACE -fsanitize=${RAVELTO_SANITIZE})
endif()

foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "RAVELTO_HAS${flag}" var)
  check_cxx_compiler_flag(${flag} ${var})
  if(${var})
    target_compile_options(ravelto_build_flags INTERFACE ${flag})
  endif()
endforeach()

# Fortify needs optimisation, and under AddressSanitizer the checked libc
# variants it calls bypass some of ASan's interceptors, hiding the overflows
# ASan would report.
if(NOT RAVELTO_SANITIZE MATCHES "address")
  target_compile_options(ravelto_build_flags INTERFACE
                         $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                         $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()

target_link_options(ravelto_build_flags INTERFACE
                    LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)

# Coverage feedback from the code under test, not only from the fuzz targets.
if(RAVELTO_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "The fuzz targets need clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  target_compile_options(ravelto_build_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()
