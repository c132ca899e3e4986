#!/bin/sh
# An empty ext4 file system for the stressors, with inodes enough for the
# dentry and filename workers.
set -e
mkfs.ext4 -q -F -b 1024 -N 32768 "$1/ext4.img" 48M
