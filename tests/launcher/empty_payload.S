// A well-formed payload without entries: there is no main program to start.
    .section .rodata,"a",%progbits
    .globl attached_payload_data
attached_payload_data:
    .ascii "KAX"
    .byte 0
    .quad 4
    .section .note.GNU-stack,"",%progbits
