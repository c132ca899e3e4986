/*
 * The BPF peer of the hook benchmark, run inside the VM: attaches a BPF
 * fentry program that adds one to a map counter on every call of FUNC, runs
 * N getppid system calls, and detaches.
 *   fentry_loop FUNC N  -> "ns_per_call <x>", "best_ns_per_call <x>" (the
 *                          fastest chunk of CHUNK calls) and "fentry_hits <count>"
 * The program is assembled here and loaded through the bpf() system call
 * itself; the target's type number comes from the kernel's own BTF
 * (/sys/kernel/btf/vmlinux), so the static guest needs no BPF tooling.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/btf.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define CHUNK 2000

static long long now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int bpf(int cmd, union bpf_attr *attr)
{
	return (int)syscall(SYS_bpf, cmd, attr, sizeof(*attr));
}

static void *read_file(const char *path, size_t *size)
{
	int fd = open(path, O_RDONLY);
	size_t used = 0, room = 1 << 20;
	char *data = malloc(room);
	ssize_t got;

	if (fd < 0 || !data)
		return NULL;
	while ((got = read(fd, data + used, room - used)) > 0) {
		used += (size_t)got;
		if (used == room) {
			room *= 2;
			data = realloc(data, room);
			if (!data)
				return NULL;
		}
	}
	close(fd);
	*size = used;
	return got < 0 ? NULL : data;
}

/* Bytes that follow a type record of this kind with vlen members. */
static long type_tail(unsigned kind, unsigned vlen)
{
	switch (kind) {
	case BTF_KIND_INT: return 4;
	case BTF_KIND_ARRAY: return sizeof(struct btf_array);
	case BTF_KIND_STRUCT:
	case BTF_KIND_UNION: return (long)vlen * sizeof(struct btf_member);
	case BTF_KIND_ENUM: return (long)vlen * sizeof(struct btf_enum);
	case BTF_KIND_FUNC_PROTO: return (long)vlen * sizeof(struct btf_param);
	case BTF_KIND_VAR: return sizeof(struct btf_var);
	case BTF_KIND_DATASEC: return (long)vlen * sizeof(struct btf_var_secinfo);
	case BTF_KIND_DECL_TAG: return 4;
	case 19 /* BTF_KIND_ENUM64 */: return (long)vlen * 12;
	case BTF_KIND_PTR: case BTF_KIND_FWD: case BTF_KIND_TYPEDEF: case BTF_KIND_VOLATILE:
	case BTF_KIND_CONST: case BTF_KIND_RESTRICT: case BTF_KIND_FUNC: case BTF_KIND_FLOAT:
	case BTF_KIND_TYPE_TAG: return 0;
	default: return -1;
	}
}

/* The type number of function name in the kernel's BTF, or -1. */
static long btf_function_id(const char *name)
{
	size_t size;
	const char *data = read_file("/sys/kernel/btf/vmlinux", &size);
	const struct btf_header *hdr = (const void *)data;
	const char *types, *end, *strings;
	long id = 1;

	if (!data || size < sizeof(*hdr) || hdr->magic != BTF_MAGIC)
		return -1;
	types = data + hdr->hdr_len + hdr->type_off;
	end = types + hdr->type_len;
	strings = data + hdr->hdr_len + hdr->str_off;
	while (types + sizeof(struct btf_type) <= end) {
		const struct btf_type *t = (const void *)types;
		long tail = type_tail(BTF_INFO_KIND(t->info), BTF_INFO_VLEN(t->info));
		if (tail < 0)
			return -1;
		if (BTF_INFO_KIND(t->info) == BTF_KIND_FUNC && !strcmp(strings + t->name_off, name))
			return id;
		types += sizeof(*t) + tail;
		id++;
	}
	return -1;
}

#define INSN(c, d, s, o, i) ((struct bpf_insn){.code = (c), .dst_reg = (d), .src_reg = (s), .off = (o), .imm = (i)})

int main(int argc, char **argv)
{
	static char log[65536];
	union bpf_attr attr;
	long btf_id, n, i;
	int map, prog, link;
	uint32_t key = 0;
	uint64_t hits = 0;
	long long start, end;
	double best = 0;

	if (argc != 3) {
		fprintf(stderr, "usage: fentry_loop FUNC N\n");
		return 2;
	}
	n = atol(argv[2]);
	btf_id = btf_function_id(argv[1]);
	if (btf_id < 0) {
		fprintf(stderr, "fentry_loop: %s not in the kernel's BTF\n", argv[1]);
		return 1;
	}

	memset(&attr, 0, sizeof(attr));
	attr.map_type = BPF_MAP_TYPE_ARRAY;
	attr.key_size = sizeof(key);
	attr.value_size = sizeof(hits);
	attr.max_entries = 1;
	map = bpf(BPF_MAP_CREATE, &attr);
	if (map < 0) {
		perror("fentry_loop: map create");
		return 1;
	}

	/* key = 0; value = lookup(map, &key); if (value) atomic *value += 1; return 0 */
	struct bpf_insn insns[] = {
		INSN(BPF_ST | BPF_MEM | BPF_W, BPF_REG_10, 0, -4, 0),
		INSN(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_2, BPF_REG_10, 0, 0),
		INSN(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_2, 0, 0, -4),
		INSN(BPF_LD | BPF_DW | BPF_IMM, BPF_REG_1, BPF_PSEUDO_MAP_FD, 0, map),
		INSN(0, 0, 0, 0, 0),
		INSN(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem),
		INSN(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 2, 0),
		INSN(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_1, 0, 0, 1),
		INSN(BPF_STX | BPF_DW | BPF_ATOMIC, BPF_REG_0, BPF_REG_1, 0, BPF_ADD),
		INSN(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0),
		INSN(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
	};
	memset(&attr, 0, sizeof(attr));
	attr.prog_type = BPF_PROG_TYPE_TRACING;
	attr.expected_attach_type = BPF_TRACE_FENTRY;
	attr.attach_btf_id = (uint32_t)btf_id;
	attr.insns = (uintptr_t)insns;
	attr.insn_cnt = sizeof(insns) / sizeof(insns[0]);
	attr.license = (uintptr_t) "GPL";
	attr.log_buf = (uintptr_t)log;
	attr.log_size = sizeof(log);
	attr.log_level = 1;
	prog = bpf(BPF_PROG_LOAD, &attr);
	if (prog < 0) {
		fprintf(stderr, "fentry_loop: program load: %s\n%s\n", strerror(errno), log);
		return 1;
	}

	memset(&attr, 0, sizeof(attr));
	attr.raw_tracepoint.prog_fd = (uint32_t)prog;
	link = bpf(BPF_RAW_TRACEPOINT_OPEN, &attr);
	if (link < 0) {
		perror("fentry_loop: attach");
		return 1;
	}

	start = now_ns();
	for (i = 0; i < n; i += CHUNK) {
		long long chunk_start = now_ns();
		long stop = i + CHUNK < n ? i + CHUNK : n, j;
		double per_call;
		for (j = i; j < stop; j++)
			syscall(SYS_getppid);
		per_call = (double)(now_ns() - chunk_start) / (stop - i);
		if (!i || per_call < best)
			best = per_call;
	}
	end = now_ns();
	close(link);

	memset(&attr, 0, sizeof(attr));
	attr.map_fd = (uint32_t)map;
	attr.key = (uintptr_t)&key;
	attr.value = (uintptr_t)&hits;
	if (bpf(BPF_MAP_LOOKUP_ELEM, &attr) < 0) {
		perror("fentry_loop: map lookup");
		return 1;
	}
	printf("ns_per_call %.1f\n", (double)(end - start) / n);
	printf("best_ns_per_call %.1f\n", best);
	printf("fentry_hits %llu\n", (unsigned long long)hits);
	return 0;
}
