/* A guest module laid out from address 0 with the module header first, so
   that its flat image ("objcopy -O binary") holds every byte at its offset
   from the module's base. */
SECTIONS
{
  . = 0;
  .module_header : { KEEP(*(.module_header)) }
  .text : { *(.text .text.*) }
  .plt : { *(.plt) *(.iplt) }
  . = ALIGN(0x1000);
  .rodata : { *(.rodata .rodata.*) }
  .module_mod0 : { KEEP(*(.module_mod0)) }
  .hash : { *(.hash) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .rela.dyn : { *(.rela.dyn) *(.rela.data*) *(.rela.got) }
  .rela.plt : { *(.rela.plt) }
  . = ALIGN(0x1000);
  .dynamic : { *(.dynamic) }
  .got : { *(.got) }
  .got.plt : { *(.got.plt) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) *(.gnu.hash) }
}
