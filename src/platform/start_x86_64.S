/* The executable's entry point, ahead of the C library's _start.

   The C library's start-up relocates the static PIE: it writes a pointer in
   nearly every page from the first relocated section to the end of .data,
   each write a copy-on-write page fault of its own. One madvise
   (MADV_POPULATE_WRITE) makes those pages private and writable in one system
   call first; the relocation then writes without faulting. Nothing here may
   need a relocation itself: the addresses are relative to the code. A kernel
   without the advice (before Linux 5.14) refuses it, and start-up goes on as
   before. All registers _start reads are kept: the stack and rdx. */
#ifdef __CET__
#include <cet.h>
#else
#define _CET_ENDBR
#endif

	.text
	.globl	Wiki_start
	.type	Wiki_start, @function
Wiki_start:
	_CET_ENDBR
	mov	%rdx, %r8
	lea	__preinit_array_start(%rip), %rdi
	and	$-4096, %rdi
	lea	_edata(%rip), %rsi
	sub	%rdi, %rsi
	mov	$23, %edx		/* MADV_POPULATE_WRITE */
	mov	$28, %eax		/* SYS_madvise */
	syscall
	mov	%r8, %rdx
	jmp	_start
	.size	Wiki_start, .-Wiki_start

	.section	.note.GNU-stack, "", @progbits
