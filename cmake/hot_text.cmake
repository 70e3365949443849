# The code the proxy runs on each request and the program runs at start, placed side by side at
# the start of the text. The kernel maps a program's code 64 KiB around each page it runs; spread
# through the whole text (each unit's functions in source order), those few thousand functions
# kept most of the benchmarks' and the program's text resident. cmake/hot-text.order lists them
# (scripts/hot-text-order.sh writes it from callgrind's record of the proxy benchmark's road and
# the program's start); lld places the listed functions first, in that order, within each output
# section. Names the code no longer has are ignored, so a stale list costs only locality.
# Measured with the list: bench_proxy's resident text at the 200 KB / 32 connection peak 5.4 ->
# 2.3 MiB, the program's after start and a proxied request 16 -> 5 MiB.
set(TALLOWBY_HOT_TEXT_ORDER ${PROJECT_SOURCE_DIR}/cmake/hot-text.order)
function(tallowby_order_hot_text)
  if(NOT TALLOWBY_LINKER_LLD OR NOT EXISTS ${TALLOWBY_HOT_TEXT_ORDER})
    return()
  endif()
  foreach(_target IN LISTS ARGN)
    get_target_property(_type ${_target} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      target_link_options(${_target} PRIVATE
                          -Wl,--symbol-ordering-file=${TALLOWBY_HOT_TEXT_ORDER}
                          -Wl,--no-warn-symbol-ordering)
      set_property(TARGET ${_target} APPEND PROPERTY LINK_DEPENDS ${TALLOWBY_HOT_TEXT_ORDER})
    endif()
  endforeach()
endfunction()
