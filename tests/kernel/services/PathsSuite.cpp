// Path services on files the VM test set up (tmpfs, second mounts, bind
// mounts, chroot, a private mount namespace, very deep directories). The
// module is loaded from inside those settings, so "current" is the task that
// sees them. Cases: "name:kind:path:expected".
#include <string>

#include "KernelTest.h"
#include "SuiteArgs.h"
#include "kernel/PathServices.h"
#include "runtime/CpuState.h"
#include "runtime/Imports.h"
#include "runtime/KernelWrappers.h"

namespace {

using hobix::KernelPath;

// Runs the path services on prepared files and compares each result with the case's expected text,
// number or verdict. LoadPaths first tries null arguments, then hands the cases to RunCase, which
// picks the service by kind. A path comes either from a lookup by name or, for the two cwd kinds,
// from the current task's working directory. Either way a successful fetch holds a reference that
// must go back through Release exactly once.
constexpr unsigned kLookupFollow = 1;

bool LookUp(const char* name, KernelPath* path) {
    typedef int (*KernPathFn)(const char*, unsigned, KernelPath*);
    return hobix::KernelFn<KernPathFn>(hobix::kKKernPath)(name, kLookupFollow, path) == 0;
}

void Release(KernelPath* path) { hobix::KernelFn<void (*)(KernelPath*)>(hobix::kKPathPut)(path); }

void* SuperBlockOf(const KernelPath& path) { return hobix::ReadField<void*>(path.dentry, KCONST(DentrySb)); }

bool EndsWith(const std::string& text, const char* suffix) {
    u64 n = 0;
    while (suffix[n]) ++n;
    // The size test must come first: the sizes are unsigned, so for "ab" and the suffix "/abc" 2 -
    // 4 would wrap to a huge position.
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

bool StartsWith(const std::string& text, const char* prefix) {
    u64 n = 0;
    while (prefix[n]) ++n;
    return text.size() >= n && text.compare(0, n, prefix) == 0;
}

// want "-": no path may be found.
void Expect(ktest::Report& report, const char* name, bool found, const std::string& text, const char* want) {
    if (ktest::TextEquals(want, "-"))
        report.Check(!found, name, "found <%s>", text.c_str());
    else
        report.Check(found && text == want, name, "found %d <%s>, want <%s>", found, text.c_str(), want);
}

// A "cwd" case carries the expected length, prefix and suffix in fields 0 to 2; "cwdfail" reads no
// field.
void RunCwdCase(const ktest::ArgCase& c, ktest::Report& report) {
    KernelPath pwd = {nullptr, nullptr};
    if (!report.Check(HobixGetTaskPwd(hobix::CurrentTask(), &pwd) != 0, c.name, "no working directory")) return;
    std::string text;
    const bool found = hobix::GetPathFromPath(&pwd, &text);
    // Released before the kinds part, so the early return below cannot leak the reference; the
    // checks need only the text.
    Release(&pwd);
    if (ktest::TextEquals(c.kind, "cwdfail")) {
        report.Check(!found, c.name, "a path of %zu bytes was returned", text.size());
        return;
    }
    const u64 length = ktest::ParseNumber(c.Field(0));
    // Compares the length and both ends instead of the whole name, so a case need not spell out a
    // very deep path. The middle is not compared.
    report.Check(found && text.size() == length && StartsWith(text, c.Field(1)) && EndsWith(text, c.Field(2)),
                 c.name, "found %d, %zu bytes, want %llu", found, text.size(), static_cast<unsigned long long>(length));
}

void RunCase(const ktest::ArgCase& c, void* context) {
    ktest::Report& report = *static_cast<ktest::Report*>(context);
    // Must come before the lookup, because field 0 of these kinds is not a path to open.
    if (ktest::TextEquals(c.kind, "cwd") || ktest::TextEquals(c.kind, "cwdfail")) {
        RunCwdCase(c, report);
        return;
    }
    KernelPath path;
    // A failed lookup leaves no reference behind, so this return skips Release.
    if (!report.Check(LookUp(c.Field(0), &path), c.name, "cannot look up %s", c.Field(0))) return;
    std::string text;
    const char* want = c.Field(1);
    if (ktest::TextEquals(c.kind, "full")) {
        const bool found = hobix::GetPathFromPath(&path, &text);
        Expect(report, c.name, found, text, want);
    } else if (ktest::TextEquals(c.kind, "rel")) {
        const bool found = hobix::GetRelativePath(SuperBlockOf(path), path.dentry, &text);
        Expect(report, c.name, found, text, want);
    } else if (ktest::TextEquals(c.kind, "relinode")) {
        void* inode = hobix::ReadField<void*>(path.dentry, KCONST(DentryInode));
        const bool found = hobix::GetRelativePathOfInode(inode, path.dentry, &text);
        Expect(report, c.name, found, text, want);
    } else if (ktest::TextEquals(c.kind, "bysb")) {
        const bool found = hobix::GetPathBySuperBlock(SuperBlockOf(path), path.dentry, &text);
        Expect(report, c.name, found, text, want);
    } else if (ktest::TextEquals(c.kind, "relen")) {
        // Preset so that a call that succeeds without storing a length fails against an expected
        // value such as 12.
        u32 relative = 0xFFFFFFFF;
        const bool found =
            hobix::GetPath(hobix::mount::FromVfsmount(path.mnt), path.dentry, &text, nullptr, &relative);
        const u64 n = ktest::ParseNumber(want);
        report.Check(found && relative == n, c.name, "found %d <%s>, part %u, want %llu", found, text.c_str(),
                     relative, static_cast<unsigned long long>(n));
    } else if (ktest::TextEquals(c.kind, "nsid")) {
        u64 ns = 0;
        const bool found = hobix::GetPath(hobix::mount::FromVfsmount(path.mnt), path.dentry, &text, &ns, nullptr);
        u64 relNs = 0;
        std::string relative;
        const bool relFound = hobix::GetRelativePath(SuperBlockOf(path), path.dentry, &relative, &relNs);
        const u64 n = ktest::ParseNumber(want);
        // Both services must report the same namespace id: with 5 expected, 5 from the full path
        // and 0 from the relative one fails.
        report.Check(found && ns == n && relFound && relNs == n, c.name,
                     "full %d id %llu, relative %d id %llu, want %llu", found, static_cast<unsigned long long>(ns),
                     relFound, static_cast<unsigned long long>(relNs), static_cast<unsigned long long>(n));
    } else if (ktest::TextEquals(c.kind, "access")) {
        const bool passed = hobix::AccessCheckPath(&path);
        // An expected 0 means the check must refuse the path; any other number means it must pass.
        report.Check(passed == (ktest::ParseNumber(want) != 0), c.name, "access check %s", passed ? "passed" : "refused");
    } else {
        report.Check(false, c.name, "unknown kind %s", c.kind);
    }
    // Every kind after the lookup ends here, the unknown one included. A return inside a branch
    // would keep the mount and dentry pinned, and a later plain unmount would find the file system
    // busy.
    Release(&path);
}

void LoadPaths(ktest::Report& report) {
    std::string text;
    // These run even when no case is given, and each call must return false for its null
    // arguments.
    report.Check(!hobix::GetPath(nullptr, nullptr, &text), "null_mount_refused");
    report.Check(!hobix::TryGetPathBySuperBlock(nullptr, nullptr, &text), "null_superblock_refused");
    report.Check(!hobix::GetRelativePathOfInode(nullptr, nullptr, &text), "null_inode_refused");
    ktest::ForEachArgCase("", RunCase, &report);
}

}  // namespace

GAZO_KTEST_SUITE("paths", LoadPaths, nullptr);
