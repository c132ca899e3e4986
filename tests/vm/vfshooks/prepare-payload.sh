#!/bin/sh
# An empty ext4 file system for the guest to mount through a loop device.
set -e
mkfs.ext4 -q -F -b 1024 "$1/ext4.img" 8M
