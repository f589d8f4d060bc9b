# SPDX-License-Identifier: MIT
# Project-wide compile settings: warnings, the C++ subset the library uses,
# and the optional sanitizers.
add_library(zeldtu_settings INTERFACE)
target_compile_options(zeldtu_settings INTERFACE
  -Wall -Wextra -Wconversion
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
  $<$<BOOL:${ZELDTU_WERROR}>:-Werror>)
if(ZELDTU_SANITIZE)
  target_compile_options(zeldtu_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(zeldtu_settings INTERFACE -fsanitize=address,undefined)
endif()
if(ZELDTU_FUZZ)
  target_compile_options(zeldtu_settings INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()
