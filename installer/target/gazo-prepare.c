/*
 * The installer's on-target step, run just before the module is loaded:
 * writes into gazo.ko the values that only the running kernel knows.
 *  - cSymAddressOffset (in ".gazo_info"): the kernel's symbol-lookup routine
 *    minus kfree, which stays the same under address randomisation;
 *  - every absolute symbol "__gazo_abs_<name>": the address of <name>.
 * The image's layout is framework/runtime/ImageLayout.h.
 * usage: gazo-prepare MODULE.ko   (reads /proc/kallsyms; needs root)
 */
#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/ImageLayout.h"

static int fail(const char *what, const char *detail)
{
	fprintf(stderr, "gazo-prepare: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
	return 1;
}

/* Address of a kernel symbol from /proc/kallsyms, 0 when absent. */
static unsigned long long kallsyms(const char *wanted)
{
	FILE *f = fopen("/proc/kallsyms", "r");
	char line[512], name[256], type;
	unsigned long long address, found = 0;

	if (!f)
		return 0;
	while (fgets(line, sizeof(line), f)) {
		/* Module symbols carry a "[module]" column; only the kernel's count. */
		if (strchr(line, '['))
			continue;
		if (sscanf(line, "%llx %c %255s", &address, &type, name) == 3 && !strcmp(name, wanted)) {
			found = address;
			break;
		}
	}
	fclose(f);
	return found;
}

/* Relocations of the image against symbol SYMBOL of symbol table TABLE. */
static unsigned long long relocations_against(const unsigned char *image, const Elf64_Shdr *sh, int count, int table,
					      unsigned long long symbol)
{
	unsigned long long found = 0;

	for (int i = 0; i < count; i++) {
		if (sh[i].sh_type != SHT_RELA || (int)sh[i].sh_link != table)
			continue;
		const Elf64_Rela *rela = (const Elf64_Rela *)(image + sh[i].sh_offset);
		for (unsigned long long j = 0; j < sh[i].sh_size / sizeof(*rela); j++)
			found += ELF64_R_SYM(rela[j].r_info) == symbol;
	}
	return found;
}

int main(int argc, char **argv)
{
	if (argc != 2)
		return fail("usage: gazo-prepare MODULE.ko", NULL);

	int fd = open(argv[1], O_RDWR);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) < 0)
		return fail("cannot open", argv[1]);
	unsigned char *image = mmap(NULL, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (image == MAP_FAILED)
		return fail("cannot map", argv[1]);

	Elf64_Ehdr *eh = (Elf64_Ehdr *)image;
	if (st.st_size < (off_t)sizeof(*eh) || memcmp(eh->e_ident, ELFMAG, SELFMAG) || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
	    eh->e_shoff + (unsigned long long)eh->e_shnum * sizeof(Elf64_Shdr) > (unsigned long long)st.st_size)
		return fail("not a 64-bit ELF module", argv[1]);
	Elf64_Shdr *sh = (Elf64_Shdr *)(image + eh->e_shoff);
	const char *shstr = (const char *)image + sh[eh->e_shstrndx].sh_offset;

	unsigned long long kfree_at = kallsyms("kfree");
	unsigned long long lookup_at = kallsyms("kallsyms_lookup_name");
	if (!kfree_at || !lookup_at)
		return fail("kfree or kallsyms_lookup_name not in /proc/kallsyms (not root?)", NULL);

	int info_done = 0, missing = 0, patched = 0;
	for (int i = 0; i < eh->e_shnum; i++) {
		const char *name = shstr + sh[i].sh_name;
		if (!strcmp(name, GAZO_INFO_SECTION) && sh[i].sh_size >= GAZO_INFO_SIZE) {
			unsigned long long offset = lookup_at - kfree_at;
			memcpy(image + sh[i].sh_offset + GAZO_INFO_SYM_ADDRESS_OFFSET, &offset, sizeof(offset));
			info_done = 1;
		}
		if (sh[i].sh_type != SHT_SYMTAB)
			continue;
		Elf64_Sym *sym = (Elf64_Sym *)(image + sh[i].sh_offset);
		const char *str = (const char *)image + sh[sh[i].sh_link].sh_offset;
		for (unsigned long long j = 0; j < sh[i].sh_size / sizeof(*sym); j++) {
			const char *sname = str + sym[j].st_name;
			if (sym[j].st_shndx != SHN_ABS || strncmp(sname, GAZO_ABS_PREFIX, strlen(GAZO_ABS_PREFIX)))
				continue;
			/* Written into a symbol nothing refers to, the address would
			 * change nothing and the wrappers would touch the wrong data. */
			if (!relocations_against(image, sh, eh->e_shnum, i, j)) {
				fprintf(stderr, "gazo-prepare: no relocation refers to %s any more (the image was rewritten after the installer)\n",
					sname);
				missing++;
				continue;
			}
			unsigned long long value = kallsyms(sname + strlen(GAZO_ABS_PREFIX));
			if (!value) {
				fprintf(stderr, "gazo-prepare: kernel symbol %s not found\n", sname + strlen(GAZO_ABS_PREFIX));
				missing++;
			}
			sym[j].st_value = value;
			patched++;
		}
	}
	msync(image, st.st_size, MS_SYNC);
	munmap(image, st.st_size);
	close(fd);
	if (!info_done)
		return fail("no " GAZO_INFO_SECTION " section in", argv[1]);
	if (missing)
		return 1;
	printf("gazo-prepare: symbol lookup offset set, %d kernel addresses written\n", patched);
	return 0;
}
