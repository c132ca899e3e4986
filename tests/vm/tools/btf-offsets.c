/*
 * Prints byte offsets of structure members from a BTF blob (for example
 * /sys/kernel/btf/vmlinux): an oracle for layouts the module finds itself.
 * usage: btf-offsets FILE STRUCT.MEMBER[.MEMBER...]...  -> "STRUCT.MEMBER N"
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Loads a whole BTF file into memory, indexes its type records by id and prints the byte offset of
   each dotted member path given as an argument. load fills the shared blob, string and type
   tables, which must be ready before any lookup. main finds the outermost struct by name, then
   walks the path one member at a time and adds up the offsets. A path that isn't found sets exit
   status 1 but doesn't stop the others. */
struct btf_header {
	uint16_t magic;
	uint8_t version, flags;
	uint32_t hdr_len, type_off, type_len, str_off, str_len;
};

static unsigned char *blob;
static const char *strings;
static const uint32_t **types; /* by id, from 1 */
static uint32_t type_count;

static uint32_t kind_of(const uint32_t *t) { return (t[1] >> 24) & 0x1f; }
static uint32_t vlen_of(const uint32_t *t) { return t[1] & 0xffff; }

/* Size of what follows a type's common 12 bytes, which load needs to find the next record: a
   struct with three members takes 12 + 36 = 48 bytes. */
static size_t extra_size(const uint32_t *t)
{
	switch (kind_of(t)) {
	case 1: case 14: case 17: return 4;               /* INT, VAR, DECL_TAG */
	case 3: return 12;                                  /* ARRAY */
	case 4: case 5: return 12 * (size_t)vlen_of(t);     /* STRUCT, UNION */
	case 6: case 13: return 8 * (size_t)vlen_of(t);     /* ENUM, FUNC_PROTO */
	case 15: case 19: return 12 * (size_t)vlen_of(t);   /* DATASEC, ENUM64 */
	default: return 0;
	}
}

static int load(const char *file)
{
	FILE *f = fopen(file, "rb");
	if (!f) return -1;
	size_t cap = 1 << 20, len = 0, n;
	blob = malloc(cap);
	while ((n = fread(blob + len, 1, cap - len, f)) > 0) {
		len += n;
		/* Grows as soon as the buffer is full; otherwise the next fread would ask for 0 bytes and
		   its 0 would look like end of file. */
		if (len == cap) blob = realloc(blob, cap *= 2);
	}
	fclose(f);
	struct btf_header *h = (struct btf_header *)blob;
	if (len < sizeof(*h) || h->magic != 0xeB9F) return -1;
	unsigned char *tp = blob + h->hdr_len + h->type_off, *end = tp + h->type_len;
	strings = (const char *)blob + h->hdr_len + h->str_off;
	size_t cap_types = 1024;
	types = malloc(cap_types * sizeof(*types));
	type_count = 0;
	while (tp < end) {
		if (type_count + 2 >= cap_types) types = realloc(types, (cap_types *= 2) * sizeof(*types));
		/* The increment comes first, so the first record gets id 1 and 0 is free to mean no type. */
		types[++type_count] = (const uint32_t *)tp;
		tp += 12 + extra_size((const uint32_t *)tp);
	}
	return 0;
}

/* Skips typedefs and qualifiers. */
static uint32_t resolve(uint32_t id)
{
	while (id && id <= type_count) {
		uint32_t k = kind_of(types[id]);
		if (k != 8 && k != 9 && k != 10 && k != 11 && k != 18) break;
		id = types[id][2];
	}
	return id;
}

static long member_offset(uint32_t id, const char *name, uint32_t *member_type)
{
	const uint32_t *t = types[id];
	const uint32_t *m = t + 3;
	int bitfields = t[1] >> 31;
	for (uint32_t i = 0; i < vlen_of(t); i++, m += 3) {
		/* With the kind flag set, the top eight bits hold a bitfield's width and only the low 24
		   its offset. */
		uint32_t bits = bitfields ? (m[2] & 0xffffff) : m[2];
		if (m[0] == 0) { /* anonymous struct or union: look inside */
			uint32_t inner = resolve(m[1]);
			long off = member_offset(inner, name, member_type);
			if (off >= 0) return bits / 8 + off;
			continue;
		}
		if (strcmp(strings + m[0], name) == 0) {
			*member_type = resolve(m[1]);
			/* Rounds a bitfield down to its byte: bit 13 gives 1. */
			return bits / 8;
		}
	}
	return -1;
}

int main(int argc, char **argv)
{
	if (argc < 3 || load(argv[1]) != 0) {
		fprintf(stderr, "usage: btf-offsets FILE STRUCT.MEMBER...\n");
		return 2;
	}
	int status = 0;
	for (int a = 2; a < argc; a++) {
		char query[256];
		snprintf(query, sizeof(query), "%s", argv[a]);
		char *part = strtok(query, ".");
		uint32_t id = 0;
		for (uint32_t i = 1; i <= type_count; i++) {
			/* Skips structs without members, so the name matches the first definition that has
			   some. */
			if (kind_of(types[i]) == 4 && vlen_of(types[i]) && strcmp(strings + types[i][0], part) == 0) {
				id = i;
				break;
			}
		}
		long total = id ? 0 : -1;
		while (id && (part = strtok(NULL, "."))) {
			uint32_t next = 0;
			long off = member_offset(id, part, &next);
			if (off < 0) { total = -1; break; }
			total += off;
			id = next;
		}
		if (total < 0) { fprintf(stderr, "btf-offsets: %s not found\n", argv[a]); status = 1; continue; }
		printf("%s %ld\n", argv[a], total);
	}
	return status;
}
