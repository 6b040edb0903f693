// A payload whose unpacking blocks: "d" is a link to a directory outside the run directory that
// holds a FIFO, and the entry "d/pipe" is written through it, so opening it waits for a reader.
// Lets a test signal the launcher while it is certainly unpacking.
    .section .rodata,"a",%progbits
    .globl attached_payload_data
attached_payload_data:
    .ascii "KAX"
    .asciz "first"
    .byte 1
    .quad 4
    .ascii "abcd"
    .asciz "d"
    .byte 2
    .asciz "/tmp/ostrel-launcher-test-fifo"
    .asciz "d/pipe"
    .byte 0
    .quad 4
    .ascii "efgh"
    .byte 0
1:
    .quad 1b - attached_payload_data
    .section .note.GNU-stack,"",%progbits
