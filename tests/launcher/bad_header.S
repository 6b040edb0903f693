// A payload whose header is wrong in its third byte: the launcher must refuse it.
    .section .rodata,"a",%progbits
    .globl attached_payload_data
attached_payload_data:
    .ascii "KAY"
    .byte 0
    .quad 4
    .section .note.GNU-stack,"",%progbits
