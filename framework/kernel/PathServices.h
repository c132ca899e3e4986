// Names of files: the full path of a dentry through its mounts, the path
// below its file system's root, the mount of a superblock in a namespace, and
// the ownership check of every directory up to the root.
#pragma once
#include <string>

#include "KernelFields.h"
#include "TextSink.h"

namespace hobix {

// mount is a struct mount (not the vfsmount inside it). False for a NULL
// mount or dentry and when the walk fails.
bool GetPath(void* mount, void* dentry, std::string* out, u64* namespaceId = nullptr,
             u32* relativePartLength = nullptr);
bool GetPathFromPath(const KernelPath* path, std::string* out);
// The same path written into the sink: the walk starts in a buffer on the
// stack (kPathStackStorage bytes), so a path that fits costs no allocation
// of its own. Process context (the sink may sleep).
constexpr u32 kPathStackStorage = 256;
bool GetPathFromPath(const KernelPath* path, TextSink* out);
// The same for a path held by nobody's reference of ours: start(context,
// path) gives it inside an RCU read section that lasts for the whole walk
// (false: there is none, and the result is false).
bool GetPathFromUnreferenced(bool (*start)(void* context, KernelPath* path), void* context, TextSink* out);
// A referenced struct mount of sb in the current task's (true) or the initial
// task's (false) mount namespace, or NULL; drop it with PutMount.
void* FindMountOfSuperBlock(void** out, void* superBlock, bool currentNamespace);
void PutMount(void* mount);
bool GetPathBySuperBlock(void* superBlock, void* dentry, std::string* out);
bool GetPathBySuperBlockEx(void* superBlock, void* dentry, std::string* out, u64* namespaceId,
                           u32* relativePartLength);
bool TryGetPathBySuperBlock(void* superBlock, void* dentry, std::string* out);
bool GetRelativePath(void* superBlock, void* dentry, std::string* out, u64* namespaceId = nullptr);
bool GetRelativePathOfInode(void* inode, void* dentry, std::string* out, u64* namespaceId = nullptr);
// Every directory from the path up to the root owned by root and writable by
// neither others nor a group other than 0.
bool AccessCheckPath(const KernelPath* path);

}  // namespace hobix
