# Every target of the project is built with the same warnings, as errors.
function(tsc_strict_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
        -Wcast-qual -Wformat=2 -Wundef -Werror)
endfunction()
