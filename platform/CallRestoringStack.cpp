// SPDX-License-Identifier: Apache-2.0
// kv_call_restoring_stack (Platform.h) for 32-bit x86: copies the argument
// words to a 16-byte aligned stack, calls, and then sets the stack pointer
// back from the frame pointer. A __cdecl callee leaves its arguments for
// the caller, a __stdcall one removes them itself; either way the stack
// ends where it began. Nothing here on other processors.
#if defined(__i386__)
__asm__(
    ".text\n"
    ".globl kv_call_restoring_stack\n"
    "kv_call_restoring_stack:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  movl 16(%ebp), %ecx\n"  // count
    "  movl 12(%ebp), %edx\n"  // the argument words
    "  leal 0(,%ecx,4), %eax\n"
    "  subl %eax, %esp\n"
    "  andl $-16, %esp\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "1:\n"
    "  movl -4(%edx,%ecx,4), %eax\n"
    "  movl %eax, -4(%esp,%ecx,4)\n"
    "  decl %ecx\n"
    "  jnz 1b\n"
    "2:\n"
    "  call *8(%ebp)\n"
    "  movl %ebp, %esp\n"
    "  popl %ebp\n"
    "  ret\n");
#endif
