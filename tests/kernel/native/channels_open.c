// The test port's file opening for the direct-read tests: a file opened
// inside the kernel with the credentials of the asking task, optionally
// without file-access notifications (the open flag form of the no-notify
// bit, as the driver's file-opening commands use it).
#include <linux/fs.h>
#include <linux/namei.h>
#include <linux/cred.h>
#include <linux/sched.h>
#include <linux/err.h>
#include <linux/path.h>

void *gazo_test_open_for_reading(struct task_struct *task, const char *name, int nonotify);

void *gazo_test_open_for_reading(struct task_struct *task, const char *name, int nonotify)
{
	struct path path;
	struct file *file;
	int error = kern_path(name, LOOKUP_FOLLOW, &path);

	if (error)
		return ERR_PTR(error);
	file = dentry_open(&path, O_RDONLY | O_LARGEFILE | (nonotify ? __FMODE_NONOTIFY : 0),
			   rcu_dereference_protected(task->cred, 1));
	path_put(&path);
	return file;
}
