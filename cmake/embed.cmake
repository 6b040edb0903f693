# Places a file's bytes in read-only data under a symbol, through an assembler stub with .incbin,
# so that a large file costs no compile time. The symbol is global and the end is SYMBOL_end.
function(ostrel_embed_file out_var symbol file)
  set(stub "${CMAKE_CURRENT_BINARY_DIR}/${symbol}.S")
  file(WRITE "${stub}.in"
"    .section .rodata.${symbol},\"a\",@progbits
    .globl ${symbol}
    .globl ${symbol}_end
    .type ${symbol}, @object
    .balign 16
${symbol}:
    .incbin \"${file}\"
${symbol}_end:
    .byte 0
    .size ${symbol}, . - ${symbol}
    .section .note.GNU-stack,\"\",@progbits
")
  configure_file("${stub}.in" "${stub}" COPYONLY)
  set_source_files_properties("${stub}" PROPERTIES OBJECT_DEPENDS "${file}")
  set(${out_var} "${stub}" PARENT_SCOPE)
endfunction()
