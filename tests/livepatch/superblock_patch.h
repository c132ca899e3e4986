/* A test live patch of the superblock and inode functions whose hooks the
 * live-patch helper moves: security_sb_kern_mount, security_sb_umount,
 * generic_shutdown_super and __destroy_inode. Each replacement counts its
 * calls (the module's "calls_*" parameters) and runs the kernel's own body,
 * entered right after its ftrace call site, so that the call neither comes
 * back into the patch nor changes what the kernel does.
 * GAZO_LP_REPLACE makes the patch an atomic replace of all earlier patches
 * (patch_registration.h). Each replacement checks its route first
 * (patch_route_check.h: "misrouted"). */
#include "patch_route_check.h"

enum { LP_KERN_MOUNT, LP_UMOUNT, LP_SHUTDOWN, LP_DESTROY_INODE };

static int lp_sb_kern_mount(struct super_block *sb);
static int lp_sb_umount(struct vfsmount *mnt, int flags);
static void lp_generic_shutdown_super(struct super_block *sb);
static void lp_destroy_inode(struct inode *inode);

static struct klp_func gazo_lp_funcs[] = {
	[LP_KERN_MOUNT] = { .old_name = "security_sb_kern_mount", .new_func = lp_sb_kern_mount },
	[LP_UMOUNT] = { .old_name = "security_sb_umount", .new_func = lp_sb_umount },
	[LP_SHUTDOWN] = { .old_name = "generic_shutdown_super", .new_func = lp_generic_shutdown_super },
	[LP_DESTROY_INODE] = { .old_name = "__destroy_inode", .new_func = lp_destroy_inode },
	{}
};

static int calls_kern_mount, calls_umount, calls_shutdown, calls_destroy_inode;
module_param(calls_kern_mount, int, 0400);
module_param(calls_umount, int, 0400);
module_param(calls_shutdown, int, 0400);
module_param(calls_destroy_inode, int, 0400);

/* The kernel's body: the instruction after the five-byte ftrace call site,
 * which an endbr64 precedes on kernels built with indirect-branch tracking
 * (or the four-byte no-operation the kernel seals an unused one into).
 * The call is an indirect one to a place without endbr64: fine where the
 * processor does not enforce the tracking (the tests' emulated one). */
static void *lp_body(int i, int *counter)
{
	const unsigned char *code = gazo_lp_funcs[i].old_func;
	const bool endbr = (code[0] == 0xf3 && code[1] == 0x0f && code[2] == 0x1e && code[3] == 0xfa) ||
			   (code[0] == 0x66 && code[1] == 0x0f && code[2] == 0x1f);

	__atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
	gazo_lp_check_route(&gazo_lp_funcs[i]);
	return (void *)(code + (endbr ? 9 : 5));
}

static int lp_sb_kern_mount(struct super_block *sb)
{
	int (*body)(struct super_block *) = lp_body(LP_KERN_MOUNT, &calls_kern_mount);
	return body(sb);
}

static int lp_sb_umount(struct vfsmount *mnt, int flags)
{
	int (*body)(struct vfsmount *, int) = lp_body(LP_UMOUNT, &calls_umount);
	return body(mnt, flags);
}

static void lp_generic_shutdown_super(struct super_block *sb)
{
	void (*body)(struct super_block *) = lp_body(LP_SHUTDOWN, &calls_shutdown);
	body(sb);
}

static void lp_destroy_inode(struct inode *inode)
{
	void (*body)(struct inode *) = lp_body(LP_DESTROY_INODE, &calls_destroy_inode);
	body(inode);
}

#include "patch_registration.h"
MODULE_DESCRIPTION("test live patch of the superblock and inode functions");
