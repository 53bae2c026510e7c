# AddressSanitizer and UndefinedBehaviorSanitizer, on the targets that ask
# for them, when the build is configured with TSC_SANITIZE (the sanitize
# preset is). Any finding ends the process, so that no test passes over it.
option(TSC_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

function(tsc_sanitizers target)
    if(TSC_SANITIZE)
        target_compile_options(${target} PRIVATE
            -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
        target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    endif()
endfunction()
