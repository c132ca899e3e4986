// Compiles only against headers whose vfs_rename takes one struct renamedata:
// every kernel from 5.12 on, and stable kernels before it that carry the
// change (bullseye's 5.10), so the kernel's version number cannot decide.
#include <linux/fs.h>

_Static_assert(__builtin_types_compatible_p(typeof(vfs_rename), int(struct renamedata *)),
	       "vfs_rename takes separate arguments");

int gazo_probe_renamedata_flags(struct renamedata *data)
{
	return data->flags;
}
