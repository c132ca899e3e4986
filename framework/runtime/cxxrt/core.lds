/* Folds the C++ core and its runtime into one relocatable object for the
 * kernel's module loader: one text, rodata, data and bss section, the static
 * constructors in a section of their own (the kernel's module script treats
 * .init_array specially), and the unwind tables with bounds the unwinder reads. */
SECTIONS
{
	.text : {
		__gazo_text_start = .;
		*(.text.hot .text.hot.*)
		*(.text .text.*)
		*(.text.unlikely .text.unlikely.*)
		*(.text.startup .text.startup.*)
		*(.text.exit .text.exit.*)
	}
	.rodata : {
		*(.rodata .rodata.*)
	}
	.gcc_except_table : {
		*(.gcc_except_table .gcc_except_table.*)
	}
	.gazo_eh_frame : {
		__eh_frame_start = .;
		KEEP(*(.eh_frame))
		__eh_frame_end = .;
	}
	.gazo_ctors : {
		__gazo_ctors_start = .;
		KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
		KEEP(*(.init_array))
		__gazo_ctors_end = .;
	}
	.gazo_info : {
		KEEP(*(.gazo_info))
	}
	.data : {
		*(.data .data.*)
	}
	.bss : {
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(8);
		/* Room for the sorted unwind index built at start-up: one 8-byte
		 * entry per FDE, and no FDE is shorter than 16 bytes. */
		__eh_frame_hdr_start = .;
		. = . + 64 + SIZEOF(.gazo_eh_frame) / 2;
		__eh_frame_hdr_end = .;
	}
	/DISCARD/ : {
		*(.comment)
		*(.note.gnu.property)
		*(.fini_array .fini_array.*)
	}
}
